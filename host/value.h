// The dynamic value model shared by every process of a session.
//
// Records and messages travel between the stages as values of this small
// variant: none, flag, integer, real, text, an opaque state, lists, tuples,
// insertion-ordered maps and images. A field whose kind changes over a
// session (NaN at first, later an integer) keeps that history exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace host {

class Value;
struct DictEntry;

// Thrown when a value is used as a kind it does not hold.
struct WrongKind : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown when a map has no entry of the asked name.
struct MissingEntry : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An opaque state of an outside module: compared only for equality and
// printed by its name.
struct State {
    std::string name;
    bool operator==(const State&) const = default;
};

using List = std::vector<Value>;

struct Tuple {
    List items;
};

// A map from text keys to values that keeps insertion order.
class Dict {
public:
    // The special members are defined below DictEntry: std::vector needs the
    // complete type for them (clang instantiates them where they are declared).
    Dict();
    Dict(std::initializer_list<DictEntry> entries);
    Dict(const Dict&);
    Dict(Dict&&) noexcept;
    Dict& operator=(const Dict&);
    Dict& operator=(Dict&&) noexcept;
    ~Dict();

    // Entry of that name; inserted as none at the end when absent.
    Value& operator[](std::string_view key);
    // Entry of that name; MissingEntry when absent.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Sets or appends; returns the stored value.
    Value& set(std::string_view key, Value v);
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const;
    const std::vector<DictEntry>& entries() const { return entries_; }
    std::vector<DictEntry>& entries() { return entries_; }
    std::vector<std::string> keys() const;

private:
    std::vector<DictEntry> entries_;
};

class Value {
public:
    // g++ takes the scoped enumerator List for a shadow of host::List
    // (-Wshadow), although it can only be named as Kind::List.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { None, Bool, Int, Real, Text, State, List, Tuple, Dict, Image };
#pragma GCC diagnostic pop

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(State s) : v_(std::move(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Tuple t) : v_(std::move(t)) {}
    Value(Dict d) : v_(std::move(d)) {}
    Value(cv::Mat m) : v_(std::move(m)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_number() const { return is_int() || is_real() || is_bool(); }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_state() const { return kind() == Kind::State; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_tuple() const { return kind() == Kind::Tuple; }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_image() const { return kind() == Kind::Image; }

    // Exact accessors: WrongKind unless the value holds that kind.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_real() const;
    const std::string& as_text() const;
    const State& as_state() const;
    const List& as_list() const;
    List& as_list();
    const Tuple& as_tuple() const;
    Tuple& as_tuple();
    const Dict& as_dict() const;
    Dict& as_dict();
    const cv::Mat& as_image() const;

    // Numeric view of a flag, integer or real; WrongKind otherwise.
    double to_real() const;
    // Items of a list or a tuple; WrongKind otherwise.
    const List& items() const;

    // Truth of a value: none, false, 0, 0.0, empty text and empty
    // containers are false; everything else (NaN and images too) is true.
    bool truthy() const;

    // Equality of values: numbers by value whatever their kind (1 == 1.0 ==
    // true), NaN differs from itself; images compare by content.
    friend bool operator==(const Value& a, const Value& b);
    // Bit-exact identity: same kinds everywhere, NaN equals NaN, images
    // equal in size, type and bytes.
    friend bool identical(const Value& a, const Value& b);

    const std::string kind_name() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, State, List, Tuple, Dict,
                 cv::Mat>
        v_;
};

struct DictEntry {
    std::string key;
    Value value;
};

inline Dict::Dict() = default;
inline Dict::Dict(const Dict&) = default;
inline Dict::Dict(Dict&&) noexcept = default;
inline Dict& Dict::operator=(const Dict&) = default;
inline Dict& Dict::operator=(Dict&&) noexcept = default;
inline Dict::~Dict() = default;
inline std::size_t Dict::size() const { return entries_.size(); }
inline bool Dict::empty() const { return entries_.empty(); }

bool operator==(const Value& a, const Value& b);
bool identical(const Value& a, const Value& b);

// Makes a tuple from the given values.
template <typename... Ts>
Value tuple(Ts&&... xs) {
    return Value(Tuple{List{Value(std::forward<Ts>(xs))...}});
}

double nan();

}  // namespace host
