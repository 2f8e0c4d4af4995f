/*
 * Implements a map that keeps insertion order and a variant value that can hold such maps, lists
 * and tuples of further values. Map access rests on one linear search by key, and writing goes
 * through an operation that appends only when the key is absent. Value accessors test the held
 * alternative and throw when it is another one. Two comparisons walk nested values through the
 * same helpers: one goes by numeric value and ignores map order, the other demands equal kinds,
 * bits and order.
 */
#include "host/value.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace host {

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

Dict::Dict(std::initializer_list<DictEntry> entries) {
    // Going through set means that a repeated key keeps its first position and takes its last
    // value.
    for (const auto& e : entries) set(e.key, e.value);
}

// Returns the first match, or null when there is none. The pointer leads into the vector, so
// inserting or erasing entries can leave it dangling.
Value* Dict::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

const Value* Dict::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

// Searching before appending keeps the keys unique. An append may move the entries, so references
// taken earlier must not be used after it.
Value& Dict::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    entries_.push_back(DictEntry{std::string(key), Value()});
    return entries_.back().value;
}

const Value& Dict::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw MissingEntry("no entry '" + std::string(key) + "'");
}

Value& Dict::at(std::string_view key) {
    if (Value* v = find(key)) return *v;
    throw MissingEntry("no entry '" + std::string(key) + "'");
}

// The value is taken by copy or move before the slot is looked up, so an argument copied from this
// same map is unaffected when the vector grows.
Value& Dict::set(std::string_view key, Value v) {
    Value& slot = (*this)[key];
    slot = std::move(v);
    return slot;
}

bool Dict::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key == key) {
            // Later entries move down and keep their order. The iterator is no longer valid after
            // this, so the loop must not go on.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> Dict::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
}

const std::string Value::kind_name() const {
    // Indexed by the variant's position: this list, Kind and the alternatives of v_ must all keep
    // the same order, or messages and kind() would report the wrong kind.
    static const char* names[] = {"None", "bool", "int",   "float", "str",
                                  "state", "list", "tuple", "dict",  "image"};
    return names[v_.index()];
}

namespace {
// It never returns, which lets the accessors below end with this call and no return value.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw WrongKind(std::string("expected ") + wanted + ", got " + v.kind_name());
}
}  // namespace

// This accessor and the others up to as_image convert nothing: as_int on a flag throws "expected
// int, got bool". References they return point into this value and must not be used once it is
// destroyed or given another kind.
bool Value::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrong_kind(*this, "bool");
}
std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    wrong_kind(*this, "int");
}
double Value::as_real() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    wrong_kind(*this, "float");
}
const std::string& Value::as_text() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(*this, "str");
}
const State& Value::as_state() const {
    if (auto p = std::get_if<State>(&v_)) return *p;
    wrong_kind(*this, "state");
}
const List& Value::as_list() const {
    if (auto p = std::get_if<List>(&v_)) return *p;
    wrong_kind(*this, "list");
}
List& Value::as_list() {
    if (auto p = std::get_if<List>(&v_)) return *p;
    wrong_kind(*this, "list");
}
const Tuple& Value::as_tuple() const {
    if (auto p = std::get_if<Tuple>(&v_)) return *p;
    wrong_kind(*this, "tuple");
}
Tuple& Value::as_tuple() {
    if (auto p = std::get_if<Tuple>(&v_)) return *p;
    wrong_kind(*this, "tuple");
}
const Dict& Value::as_dict() const {
    if (auto p = std::get_if<Dict>(&v_)) return *p;
    wrong_kind(*this, "dict");
}
Dict& Value::as_dict() {
    if (auto p = std::get_if<Dict>(&v_)) return *p;
    wrong_kind(*this, "dict");
}
const cv::Mat& Value::as_image() const {
    if (auto p = std::get_if<cv::Mat>(&v_)) return *p;
    wrong_kind(*this, "image");
}

// The one accessor that converts: true gives 1.0, and an integer beyond 2^53 may be rounded to a
// nearby double.
double Value::to_real() const {
    switch (kind()) {
        case Kind::Bool: return as_bool() ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(as_int());
        case Kind::Real: return as_real();
        default: wrong_kind(*this, "number");
    }
}

// Lets callers read a list and a tuple alike; the reference points at the stored items, not at a
// copy.
const List& Value::items() const {
    if (auto p = std::get_if<List>(&v_)) return *p;
    if (auto p = std::get_if<Tuple>(&v_)) return p->items;
    wrong_kind(*this, "list or tuple");
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::None: return false;
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        // Negative zero equals 0.0 and so counts as false, while NaN compares unequal to it and
        // counts as true.
        case Kind::Real: return as_real() != 0.0;
        case Kind::Text: return !as_text().empty();
        case Kind::State: return true;
        case Kind::List: return !as_list().empty();
        case Kind::Tuple: return !as_tuple().items.empty();
        case Kind::Dict: return !as_dict().empty();
        case Kind::Image: return true;
    }
    return false;
}

namespace {
bool same_image(const cv::Mat& a, const cv::Mat& b) {
    // Two images without elements are equal even if their types differ.
    if (a.empty() && b.empty()) return true;
    if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type() || a.dims != b.dims) return false;
    // Rows are compared one at a time because a view into a larger image has foreign bytes between
    // its rows. The element size covers all channels: 1280 columns of three 8-bit channels make
    // 3840 bytes.
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), row_bytes) != 0) return false;
    return true;
}

// The caller's eq decides how items compare, so both kinds of comparison can share this walk.
// Differing lengths end it before any item is read.
template <typename Eq>
bool same_sequence(const List& a, const List& b, Eq eq) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!eq(a[i], b[i])) return false;
    return true;
}

// With ordered set, entries must match position by position; otherwise each key of a is looked up
// in b. Equal sizes and unique keys then mean that b has no entry left over.
template <typename Eq>
bool same_dict(const Dict& a, const Dict& b, Eq eq, bool ordered) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& ea = a.entries()[i];
        if (ordered) {
            const auto& eb = b.entries()[i];
            if (ea.key != eb.key || !eq(ea.value, eb.value)) return false;
        } else {
            const Value* vb = b.find(ea.key);
            if (!vb || !eq(ea.value, *vb)) return false;
        }
    }
    return true;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
    // This must come before the kind check, or 1, 1.0 and true could not be equal. A list and a
    // tuple with the same items do fail that check.
    if (a.is_number() && b.is_number()) return a.to_real() == b.to_real();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::None: return true;
        case Value::Kind::Text: return a.as_text() == b.as_text();
        case Value::Kind::State: return a.as_state() == b.as_state();
        case Value::Kind::List:
            // The lambda comes back to this operator for each item, so [1] equals [1.0], and a
            // list holding NaN differs from itself.
            return same_sequence(a.as_list(), b.as_list(), [](auto& x, auto& y) { return x == y; });
        case Value::Kind::Tuple:
            return same_sequence(a.as_tuple().items, b.as_tuple().items,
                                 [](auto& x, auto& y) { return x == y; });
        case Value::Kind::Dict:
            return same_dict(a.as_dict(), b.as_dict(), [](auto& x, auto& y) { return x == y; }, false);
        case Value::Kind::Image: return same_image(a.as_image(), b.as_image());
        default: return false;
    }
}

bool identical(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::None: return true;
        case Value::Kind::Bool: return a.as_bool() == b.as_bool();
        case Value::Kind::Int: return a.as_int() == b.as_int();
        case Value::Kind::Real: {
            double x = a.as_real(), y = b.as_real();
            // Comparing the bytes tells 0.0 from -0.0 and lets a NaN match another with the same
            // bits; == would do neither.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Kind::Text: return a.as_text() == b.as_text();
        case Value::Kind::State: return a.as_state() == b.as_state();
        case Value::Kind::List: return same_sequence(a.as_list(), b.as_list(), identical);
        case Value::Kind::Tuple: return same_sequence(a.as_tuple().items, b.as_tuple().items, identical);
        // Order counts here: {'a': 1, 'b': 2} and {'b': 2, 'a': 1} are equal under == but not
        // identical.
        case Value::Kind::Dict: return same_dict(a.as_dict(), b.as_dict(), identical, true);
        case Value::Kind::Image: return same_image(a.as_image(), b.as_image());
    }
    return false;
}

}  // namespace host
