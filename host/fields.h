// A type whose fields are listed once, in a static member template (and,
// optionally, whose name for failures is `static constexpr const char*
// kind`)
//
//     template <typename Self, typename Visit>
//     static void fields(Self& self, Visit&& visit) {
//         visit("time", self.time);
//         visit("fps", self.fps);
//     }
//
// gets from that list its form on a queue (a tuple of its fields' values, in
// their order: no field names travel), its decoding with a clear failure that
// names the type and the field, its field names and their count.
//
// A field is a number, a flag, a text, a state, an image, a list of reals, an
// array of whole numbers, an optional one of these, a type with its own
// fields, or a type with its own to_value() and static from_value().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/value.h"

namespace host {

// A whole number that is NaN until it is set: it travels as an integer once
// set, as a NaN real before, and is written as text as "255" or "nan".
class Count {
public:
    Count() = default;
    Count(std::int64_t n) : n_(n) {}
    bool known() const { return n_.has_value(); }
    std::int64_t value() const { return n_.value(); }
    double to_real() const;
    Value to_value() const;
    // A NaN real or an integer; WrongKind otherwise.
    static Count from_value(const Value& v);
    bool operator==(const Count&) const = default;

private:
    std::optional<std::int64_t> n_;
};

// The failure of decoding a value that is not the type it was taken for:
// "<type>: field <name>: <what was wrong>".
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace fields_detail {

struct NameOnly {
    template <typename T>
    void operator()(const char*, const T&) {}
};

template <typename T>
concept HasFields = requires(T& t) {
    T::fields(t, NameOnly{});
};

template <typename T>
concept HasOwnValue = requires(const T& t, const Value& v) {
    { t.to_value() } -> std::convertible_to<Value>;
    { T::from_value(v) } -> std::convertible_to<T>;
};

template <typename T>
concept HasKind = requires {
    T::kind;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

}  // namespace fields_detail

template <typename T>
Value to_value(const T& field);
template <typename T>
void from_value(const Value& v, T& field);
template <typename T>
T decode(const Value& v);

// The fields of `record` as a tuple, in their order.
template <typename Record>
requires fields_detail::HasFields<Record> Value record_to_value(const Record& record) {
    List items;
    Record::fields(record, [&items](const char*, const auto& field) { items.push_back(to_value(field)); });
    return Value(Tuple{std::move(items)});
}

// The names of a type's fields, in their order.
template <typename Record>
requires fields_detail::HasFields<Record>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        Record probe = Record();
        Record::fields(probe, [&out](const char* name, const auto&) { out.emplace_back(name); });
        return out;
    }();
    return names;
}

template <typename Record>
requires fields_detail::HasFields<Record> std::size_t field_count() { return field_names<Record>().size(); }

// A record from the tuple of its fields. `kind` names the type in a failure:
// a value that is no tuple, a tuple of another length, a field of the wrong
// kind (DecodeError naming the field).
template <typename Record>
requires fields_detail::HasFields<Record>
void record_from_value(const Value& v, Record& record, const char* kind) {
    const std::size_t count = field_count<Record>();
    if (!v.is_tuple())
        throw DecodeError(std::string(kind) + ": expected a tuple of " + std::to_string(count) + " fields, got " +
                          v.kind_name());
    const List& items = v.as_tuple().items;
    if (items.size() != count)
        throw DecodeError(std::string(kind) + ": expected " + std::to_string(count) + " fields, got " +
                          std::to_string(items.size()));
    std::size_t i = 0;
    Record::fields(record, [&](const char* name, auto& field) {
        try {
            from_value(items[i++], field);
        } catch (const WrongKind& e) {
            throw DecodeError(std::string(kind) + ": field " + name + ": " + e.what());
        }
    });
}

namespace fields_detail {

// The alternative whose kind the value names, from its fields.
template <typename... Ts>
void variant_from_value(const Value& v, std::variant<Ts...>& out) {
    if (!v.is_tuple() || v.as_tuple().items.size() != 2 || !v.as_tuple().items[0].is_text())
        throw DecodeError("expected a tuple of a kind and its fields, got " + v.kind_name());
    const std::string& kind = v.as_tuple().items[0].as_text();
    const Value& body = v.as_tuple().items[1];
    const bool found = ((kind == Ts::kind ? (out = decode<Ts>(body), true) : false) || ...);
    if (!found) throw DecodeError("no message of the kind " + kind);
}

}  // namespace fields_detail

// A message or record as the tuple of its fields, and back. `decode` names
// the type (its `kind`) in a failure.
template <typename T>
Value encode(const T& message) {
    return to_value(message);
}

template <typename T>
T decode(const Value& v) {
    T message = T();
    from_value(v, message);
    return message;
}

// The fields by name, in their order: the form written as text.
template <typename Record>
requires fields_detail::HasFields<Record> Dict fields_to_dict(const Record& record) {
    Dict d;
    Record::fields(record, [&d](const char* name, const auto& field) { d.set(name, to_value(field)); });
    return d;
}

// ------------------------------------------------ one field to and from its value

template <typename T>
Value to_value(const T& field) {
    using fields_detail::HasFields;
    using fields_detail::HasOwnValue;
    if constexpr (HasOwnValue<T>) {
        return field.to_value();
    } else if constexpr (HasFields<T>) {
        return record_to_value(field);
    } else if constexpr (fields_detail::IsVariant<T>::value) {
        // One of several kinds of record: its kind, then its fields.
        return std::visit(
            [](const auto& alternative) {
                using A = std::decay_t<decltype(alternative)>;
                return Value(Tuple{List{Value(A::kind), record_to_value(alternative)}});
            },
            field);
    } else if constexpr (fields_detail::IsOptional<T>::value) {
        return field ? to_value(*field) : Value();
    } else if constexpr (fields_detail::IsArray<T>::value) {
        List items;
        for (const auto& x : field) items.push_back(to_value(x));
        return Value(Tuple{std::move(items)});
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        List items;
        items.reserve(field.size());
        for (double x : field) items.emplace_back(x);
        return Value(std::move(items));
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, int>) {
        return Value(static_cast<std::int64_t>(field));
    } else {
        return Value(field);
    }
}

template <typename T>
void from_value(const Value& v, T& field) {
    using fields_detail::HasFields;
    using fields_detail::HasOwnValue;
    if constexpr (HasOwnValue<T>) {
        field = T::from_value(v);
    } else if constexpr (HasFields<T>) {
        if constexpr (fields_detail::HasKind<T>) {
            record_from_value(v, field, T::kind);
        } else {
            record_from_value(v, field, "record");
        }
    } else if constexpr (fields_detail::IsVariant<T>::value) {
        fields_detail::variant_from_value(v, field);
    } else if constexpr (fields_detail::IsOptional<T>::value) {
        if (v.is_none()) {
            field.reset();
        } else {
            auto inner = typename T::value_type();
            from_value(v, inner);
            field = std::move(inner);
        }
    } else if constexpr (fields_detail::IsArray<T>::value) {
        const List& items = v.items();
        if (items.size() != field.size())
            throw WrongKind("expected " + std::to_string(field.size()) + " values, got " +
                            std::to_string(items.size()));
        for (std::size_t i = 0; i < field.size(); ++i) from_value(items[i], field[i]);
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        const List& items = v.items();
        field.clear();
        field.reserve(items.size());
        for (const Value& x : items) field.push_back(x.to_real());
    } else if constexpr (std::is_same_v<T, Value>) {
        field = v;
    } else if constexpr (std::is_same_v<T, double>) {
        field = v.as_real();
    } else if constexpr (std::is_same_v<T, bool>) {
        field = v.as_bool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        field = v.as_int();
    } else if constexpr (std::is_same_v<T, int>) {
        field = static_cast<int>(v.as_int());
    } else if constexpr (std::is_same_v<T, std::string>) {
        field = v.as_text();
    } else if constexpr (std::is_same_v<T, State>) {
        field = v.as_state();
    } else if constexpr (std::is_same_v<T, cv::Mat>) {
        field = v.as_image();
    } else {
        static_assert(sizeof(T) == 0, "a field of a kind the value model does not carry");
    }
}

}  // namespace host
