/*
 * Turns numbers, texts, times and whole values into strings. For a value, one recursive writer
 * appends to a single output string and hands reals and texts to their own formatters. Reals are
 * first split into shortest digits and an exponent, then laid out in plain or scientific notation.
 * Rounding also goes through decimal text: the value is printed, rounded as digits and parsed
 * back. Times are split into seconds and microseconds, with the latter written into the format
 * before strftime sees it.
 */
#include "host/textforms.h"

#include <locale.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace host {

namespace {

// Digits of x in shortest round-trip scientific form: "125" and exponent -1
// for 0.125. x must be finite; the sign is left to the caller.
void shortest_digits(double x, std::string& digits, int& exponent) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    digits.clear();
    // The point is dropped, so 1.25e-01 yields the digits 125. The exponent still counts from a
    // point after the first digit.
    for (std::size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over while "-01" is read
    // whole as -1.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
}

// Null means that x is finite and the caller may go on to lay out digits. A NaN loses its sign
// here.
const char* non_finite(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    return nullptr;
}

void append_int(std::string& out, std::int64_t i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

// Rounds the decimal digits of a non-negative integer half to even at the
// digit `places` from the right; `sticky` tells that a non-zero fraction
// followed the digits. Returns the rounded integer as digits (with a
// leading zero).
std::string round_integer_digits(const std::string& digits, int places, bool sticky) {
    const int n = static_cast<int>(digits.size());
    if (places > n) return "0";  // below half of 10^places, even when all nines
    // This is 0 when places equals the number of digits: 7 rounded to tens keeps nothing, goes up,
    // and the leading zero becomes the 1 of 10.
    const int keep = n - places;
    const char first_dropped = places > 0 ? digits[keep] : '0';
    bool rest_nonzero = sticky;
    for (int i = keep + 1; i < n; ++i) rest_nonzero = rest_nonzero || digits[i] != '0';
    const int last_kept = keep > 0 ? digits[keep - 1] - '0' : 0;
    // An exact half goes to the even neighbour: 25 to tens gives 020 and 35 gives 040. With sticky
    // set, as for 25.5, the dropped part is over half and the result is 030.
    const bool up = first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || last_kept % 2 == 1));
    // The leading zero takes a carry out of the top digit.
    std::string kept(1, '0');
    kept.append(digits, 0, static_cast<std::size_t>(keep));
    if (up) {
        // For 995 to tens, 099 becomes 100 through the carry and the appended zero makes 1000. The
        // loop stops at the leading zero at the latest, since that is not a nine.
        std::size_t i = kept.size() - 1;
        while (kept[i] == '9') kept[i--] = '0';
        ++kept[i];
    }
    return kept + std::string(static_cast<std::size_t>(places), '0');
}

double parse_rounded(const std::string& text) {
    double out = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    // Rounding up can leave the range of a double: the largest one, about 1.8e308, rounded at
    // ndigits -308 becomes 2 followed by 308 zeros.
    if (res.ec == std::errc::result_out_of_range)
        throw std::overflow_error("rounded value too large to represent");
    return out;
}

// Only the low eight bits are written, so value must be at most 0xff.
void append_escaped_byte(std::string& out, unsigned value) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[(value >> 4) & 0xf];
    out += hex[value & 0xf];
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0
// when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned min;
    // The lead bytes c0 and c1 could only start overlong forms, and f5 upwards would pass
    // U+10FFFF, so they fall through to 0 together with stray continuation bytes.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: c3 a9 starts with 3 and ends as 3 * 64 + 0x29 =
        // 0xe9.
        cp = (cp << 6) | (b & 0x3f);
    }
    // The minimum catches overlong forms that the lead byte alone does not reveal, such as e0 80
    // 80. UTF-8 does not allow surrogates either.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

void append_repr(std::string& out, const Value& v);

void append_items(std::string& out, const List& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_repr(out, items[i]);
    }
}

// Containers recurse through this function, so a text inside one is quoted at any depth, while a
// state's name is written bare.
void append_repr(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None: out += "None"; break;
        case Value::Kind::Bool: out += bool_text(v.as_bool()); break;
        case Value::Kind::Int: append_int(out, v.as_int()); break;
        case Value::Kind::Real: out += real_repr(v.as_real()); break;
        case Value::Kind::Text: out += quote(v.as_text()); break;
        case Value::Kind::State: out += v.as_state().name; break;
        case Value::Kind::List:
            out += '[';
            append_items(out, v.as_list());
            out += ']';
            break;
        case Value::Kind::Tuple: {
            const List& items = v.as_tuple().items;
            out += '(';
            append_items(out, items);
            // Without the comma a one-item tuple would look like a plain value in parentheses.
            if (items.size() == 1) out += ',';
            out += ')';
            break;
        }
        case Value::Kind::Dict: {
            out += '{';
            bool first = true;
            for (const auto& e : v.as_dict().entries()) {
                if (!first) out += ", ";
                first = false;
                out += quote(e.key);
                out += ": ";
                append_repr(out, e.value);
            }
            out += '}';
            break;
        }
        case Value::Kind::Image: {
            const cv::Mat& m = v.as_image();
            out += "<image ";
            append_int(out, m.rows);
            out += 'x';
            append_int(out, m.cols);
            out += 'x';
            append_int(out, m.channels());
            out += '>';
            break;
        }
    }
}

locale_t c_locale() {
    // Created on the first call and kept until the process ends. It fixes the day and month names
    // that strftime_l writes, whatever locale the process has set.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::string real_repr(double x) {
    if (const char* s = non_finite(x)) return s;
    std::string digits;
    int exp = 0;
    shortest_digits(x, digits, exp);
    std::string out;
    // Unlike x < 0, signbit also holds for negative zero, which therefore prints as -0.0.
    if (std::signbit(x)) out += '-';
    // Exponents from -4 to 15 use plain notation: 0.0001 stays as it is, while 0.00001 becomes
    // 1e-05, its exponent padded to two digits.
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) out += '0';
        append_int(out, mag);
    } else if (exp < 0) {
        out += "0.";
        // 0.00125 has the digits 125 and exponent -3, so two zeros go between the point and the
        // digits.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else {
        // 750 has the digits 75 and exponent 2, so three integer places are filled with one zero
        // and ".0" follows. 12.5 has the digits 125 and exponent 1, so the point goes after the
        // second digit.
        const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    }
    return out;
}

std::string fixed(double x, int decimals) {
    if (decimals < 0) throw std::invalid_argument("fixed: negative number of decimals");
    // Caught before to_chars, which may put a sign on a NaN.
    if (const char* s = non_finite(x)) return s;
    // Up to 309 integer digits, a sign and a point before the decimals.
    std::vector<char> buf(static_cast<std::size_t>(decimals) + 320);
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    return std::string(buf.data(), res.ptr);
}

// The product is what gets rounded; a NaN fraction gives "nan%".
std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

double round_half_even(double x, int ndigits) {
    // Returning zero as it came keeps its sign.
    if (!std::isfinite(x) || x == 0.0) return x;
    // Beyond these the value has no digit left to round, or none left at all.
    if (ndigits > 323) return x;
    // At -309 the step is 10^309, and even the largest double is below half of that, so only a
    // zero with the sign of x remains.
    if (ndigits < -308) return std::copysign(0.0, x);
    // The exact binary value is rounded in decimal: 2.675 at two decimals gives 2.67, because the
    // stored double lies just below the tie. Multiplying by 100 first could round that difference
    // away.
    if (ndigits >= 0) return parse_rounded(fixed(x, ndigits));
    // Rounding to tens, hundreds, ...: the integer part's exact digits plus
    // whether a fraction followed them decide the rounding.
    const double whole = std::trunc(x);
    const std::string digits = fixed(std::fabs(whole), 0);
    std::string rounded = round_integer_digits(digits, -ndigits, whole != x);
    // The minus also goes back onto a result of zero: -3 to tens becomes "-00", which parses as
    // -0.0.
    if (std::signbit(x)) rounded.insert(rounded.begin(), '-');
    return parse_rounded(rounded);
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // When both kinds of quote occur, single quotes are used and those inside the text get a
    // backslash below. Double quotes are chosen only when the text has none, so they never need
    // one.
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += q;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c == static_cast<unsigned char>(q))
                        (out += '\\') += static_cast<char>(c);
                    else if (c < 0x20 || c == 0x7f)
                        append_escaped_byte(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {
            // A byte that is not part of a UTF-8 character.
            append_escaped_byte(out, c);
            // Just one byte is passed over, so the next is tried afresh: c3 followed by A gives
            // \xc3 and then a plain A.
            ++i;
        } else if (cp < 0xa1 || cp == 0xad) {
            // Latin-1 control characters, the no-break space and the soft
            // hyphen do not show as themselves.
            append_escaped_byte(out, cp);
            // The whole character gives one escape made from its code point, not from its bytes:
            // c2 a0 becomes \xa0. The code points let in here all fit two hex digits.
            i += len;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out += q;
    return out;
}

std::string repr(const Value& v) {
    std::string out;
    append_repr(out, v);
    return out;
}

// Only a text at the top level comes out bare; texts inside a list, tuple or map go through repr
// and keep their quotes.
std::string str(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

std::string format_local_time(double t, std::string_view format) {
    if (!std::isfinite(t) || std::fabs(t) > 1e15)
        throw std::out_of_range("time stamp out of range");
    // Flooring keeps the fraction non-negative before the epoch: -0.25 is second -1 plus 750000
    // microseconds.
    double secs = std::floor(t);
    // Microseconds rounded half to even, carrying into the seconds.
    double micros = std::nearbyint((t - secs) * 1e6);
    // A fraction of 0.9999996 rounds to 1000000, which six digits cannot hold, so it becomes one
    // more second and 0 microseconds.
    if (micros >= 1e6) {
        secs += 1;
        micros -= 1e6;
    }
    const time_t whole = static_cast<time_t>(secs);
    struct tm parts {};
    if (!localtime_r(&whole, &parts)) throw std::out_of_range("time stamp out of range");

    char us[8];
    const auto us_value = static_cast<int>(micros);
    // Filled from the right so that leading zeros stay: 4200 gives 004200. No terminator is
    // written, so the append below passes the length.
    for (int i = 5, v = us_value; i >= 0; --i, v /= 10) us[i] = static_cast<char>('0' + v % 10);
    std::string fmt;
    fmt.reserve(format.size() + 8);
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign is consumed together with the character after it, so "%%f" stays a
        // literal percent sign and an f. A lone percent sign at the end is copied as it is.
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'f') {
                fmt.append(us, 6);
            } else {
                fmt += '%';
                fmt += format[i + 1];
            }
            ++i;
        } else {
            fmt += format[i];
        }
    }
    if (fmt.empty()) return {};
    // strftime answers 0 both for "no room" and for an empty result, so a
    // generous buffer that still gives 0 means the result is empty.
    std::vector<char> buf(fmt.size() * 4 + 64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::size_t n = strftime_l(buf.data(), buf.size(), fmt.c_str(), &parts, c_locale());
        if (n > 0) return std::string(buf.data(), n);
        buf.resize(buf.size() * 4);
    }
    return {};
}

std::string timestamp_ms(double t) {
    std::string s = format_local_time(t, "%Y-%m-%d %H:%M:%S.%f");
    // The format ends in %f, so the cut leaves three of its six digits. Rounding to microseconds
    // has already happened: a fraction of .9999996 shows as .000 of the next second.
    s.resize(s.size() - 3);
    return s;
}

}  // namespace host
