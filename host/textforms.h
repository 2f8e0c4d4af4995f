// The text forms of values as the console lines, telemetry lines and the
// session CSV must show them. Every number goes through std::to_chars, so no
// locale can change a decimal point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/value.h"

namespace host {

// Shortest text that reads back to the same double, laid out the script
// way: 750.0, 0.1, 1e-09, 1e+16, nan, inf, -inf.
std::string real_repr(double x);

// Fixed-point with exactly `decimals` digits after the point, correctly
// rounded (ties to even on the exact binary value); NaN is "nan", never
// "-nan"; infinities are "inf" and "-inf".
std::string fixed(double x, int decimals);

// x * 100 with one decimal and a percent sign: 0.1234 -> "12.3%".
std::string percent(double fraction);

// Rounds half to even at `ndigits` decimals (2.5 -> 2, 3.5 -> 4), as the
// console texts round.
double round_half_even(double x, int ndigits = 0);

// "True" / "False".
std::string bool_text(bool b);

// A text in quotes, as the console shows it: 'C:\\x', with single quotes
// unless the text holds a single quote and no double quote, backslashes
// doubled.
std::string quote(std::string_view s);

// repr(): None, True, 3, 0.5, 'text', (1280, 720), (5,), [0, 12, 40],
// {'a': 1}; a state prints by its name; an image as <image RxCxN>.
std::string repr(const Value& v);

// str(): a text unchanged, everything else as repr().
std::string str(const Value& v);

// Local time of `t` (seconds since the epoch) formatted with strftime
// directives plus %f (six-digit microseconds).
std::string format_local_time(double t, std::string_view format);

// "%Y-%m-%d %H:%M:%S.%f" with the last three digits cut (not rounded):
// 2024-05-06 07:08:09.123
std::string timestamp_ms(double t);

}  // namespace host
