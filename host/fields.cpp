/*
 * Converts a Count to and from its travelling forms, with NaN standing for an unset count.
 */
#include "host/fields.h"

#include <cmath>

namespace host {

double Count::to_real() const { return n_ ? static_cast<double>(*n_) : std::nan(""); }

Value Count::to_value() const { return n_ ? Value(*n_) : Value(std::nan("")); }

Count Count::from_value(const Value& v) {
    if (v.is_int()) return Count(v.as_int());
    // A real such as 3.0 is refused.
    if (v.is_real() && std::isnan(v.as_real())) return Count();
    throw WrongKind("a count is an integer or NaN, got " + v.kind_name());
}

}  // namespace host
