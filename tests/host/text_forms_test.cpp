/*
 * Checks how numbers, strings, nested values and time stamps are turned into text, down to the
 * exact characters, and how doubles are rounded. Most tests run a table of inputs and expected
 * results through one function and name the failing case in the message. The expected forms follow
 * Python's conventions, such as None, True and (5,). The time stamp test first fixes the process's
 * time zone, since the results depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <time.h>

#include <opencv2/core.hpp>

#include "host/textforms.h"

namespace {

using host::Value;

const double kInf = std::numeric_limits<double>::infinity();
// Negating this flips its sign bit, which lets the tables check that a NaN prints without a sign.
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(TextForms, RealRepr) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {750.0, "750.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-09, "1e-09"},
        {1.5e-05, "1.5e-05"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {kNan, "nan"},
        {-kNan, "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::real_repr(c.x), c.text) << c.text;
}

// A negative value that rounds to zero keeps its sign, so -0.001 gives "-0.00", whereas a NaN
// loses its own.
TEST(TextForms, FixedAndPercent) {
    const struct {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {0.125, 2, "0.12"},   // exact tie: to even
        {0.375, 2, "0.38"},   // exact tie: to even
        {2.675, 2, "2.67"},   // the double lies below 2.675
        {29.976, 2, "29.98"},
        {30.0, 2, "30.00"},
        {-0.001, 2, "-0.00"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {1e20, 0, "100000000000000000000"},
        {1.0 / 3.0, 3, "0.333"},
        {-kNan, 2, "nan"},
        {kNan, 3, "nan"},
        {kInf, 2, "inf"},
        {-kInf, 3, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::fixed(c.x, c.decimals), c.text) << c.text;
    // Negative decimals are refused here, while round_half_even accepts them.
    EXPECT_THROW(host::fixed(1.0, -1), std::invalid_argument);

    // The ratio is scaled by 100 and kept to one decimal: 0.1234 becomes 12.34, then "12.3%".
    EXPECT_EQ(host::percent(0.1234), "12.3%");
    EXPECT_EQ(host::percent(0.5), "50.0%");
    EXPECT_EQ(host::percent(1.0), "100.0%");
    EXPECT_EQ(host::percent(kNan), "nan%");
}

// Negative ndigits round to the left of the point: 25.0 at -1 is a tie between 20 and 30 and goes
// to the even ten, 20, but 25.5 is past the tie and gives 30. Extreme ndigits leave the value
// unchanged (400) or give zero (-400).
TEST(TextForms, RoundHalfEven) {
    const struct {
        double x;
        int ndigits;
        double expected;
    } cases[] = {
        {2.5, 0, 2.0},     {0.5, 0, 0.0},         {1.5, 0, 2.0},       {-2.5, 0, -2.0},
        {-0.4, 0, -0.0},   {2.675, 2, 2.67},      {0.125, 2, 0.12},    {0.375, 2, 0.38},
        {0.1 + 0.2, 1, 0.3}, {25.0, -1, 20.0},    {35.0, -1, 40.0},    {25.5, -1, 30.0},
        {1234.5, -2, 1200.0}, {-150.0, -2, -200.0}, {50.0, -2, 0.0},   {49.0, -2, 0.0},
        {999.0, -1, 1000.0}, {-5.0, -2, -0.0},    {1e300, 2, 1e300},   {123.0, 400, 123.0},
        {123.0, -400, 0.0}, {kInf, 2, kInf},
    };
    for (const auto& c : cases) {
        const double r = host::round_half_even(c.x, c.ndigits);
        EXPECT_EQ(r, c.expected) << c.x << " at " << c.ndigits;
        // 0.0 and -0.0 compare equal, so the sign needs its own check: -0.4 must round to -0.0.
        EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.x << " at " << c.ndigits;
    }
    // NaN equals nothing, itself included, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(host::round_half_even(kNan, 2)));
    // The largest double, about 1.8e308, would round up to 2e308, which no double can hold.
    EXPECT_THROW(host::round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}

// Single quotes are the default; double quotes are used only when the text holds a single quote
// and no double one. With both present, the inner single quotes are escaped.
TEST(TextForms, Quote) {
    // The no-break space literal is split before "b" because a C++ hex escape takes in every hex
    // digit that follows, and b is one.
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"C:\\x\\y", "'C:\\\\x\\\\y'"},
        {"a\nb\tc\r", "'a\\nb\\tc\\r'"},
        {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},    // printable letters stay as they are
        {"a\xc2\xa0" "b", "'a\\xa0b'"},      // no-break space
        {"\xc2\x85", "'\\x85'"},             // a Latin-1 control character
        {"x\xff" "y", "'x\\xffy'"},          // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(host::quote(c.text), c.quoted) << c.text;
}

TEST(TextForms, ReprAndStr) {
    host::Dict d{{"a", 1}, {"b", Value()}};
    const struct {
        Value v;
        const char* text;
    } cases[] = {
        {Value(), "None"},
        {true, "True"},
        {false, "False"},
        {0, "0"},
        {static_cast<long long>(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {0.5, "0.5"},
        {30.0, "30.0"},
        {"it's", "\"it's\""},
        {host::State{"RSAState.OK"}, "RSAState.OK"},
        {host::tuple(1280, 720), "(1280, 720)"},
        {host::tuple(5), "(5,)"},
        {host::Tuple{}, "()"},
        {host::List{0, 12, 40}, "[0, 12, 40]"},
        {host::List{}, "[]"},
        {d, "{'a': 1, 'b': None}"},
        {host::Dict{}, "{}"},
        {host::List{"x", host::tuple(1.0, host::nan()), host::Dict{{"k", host::List{true}}}},
         "['x', (1.0, nan), {'k': [True]}]"},
        {cv::Mat(480, 640, CV_8UC3), "<image 480x640x3>"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::repr(c.v), c.text) << c.text;

    // A bare string comes out as it is, without quotes or escapes, but inside a list it still
    // takes its quoted form.
    EXPECT_EQ(host::str(Value("a'b\n")), "a'b\n");
    EXPECT_EQ(host::str(host::List{"a"}), "['a']");
    EXPECT_EQ(host::str(2.0), "2.0");
}

// Sets TZ for the life of the scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // Copied into a string because setenv may invalidate the pointer that getenv returned. If
        // TZ was not set, old_ stays empty and the destructor removes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read the restored TZ again.
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(TextForms, TimeStamps) {
    ScopedTimeZone utc("UTC");
    const double noon = 1714996800.0;  // 2024-05-06 12:00:00 UTC

    // Milliseconds are cut, never rounded.
    EXPECT_EQ(host::timestamp_ms(noon + 0.999999), "2024-05-06 12:00:00.999");
    EXPECT_EQ(host::timestamp_ms(1714979289.123456), "2024-05-06 07:08:09.123");
    EXPECT_EQ(host::timestamp_ms(noon), "2024-05-06 12:00:00.000");
    // Rounding would carry this into the next year, 2024; cutting keeps it in 2023.
    EXPECT_EQ(host::timestamp_ms(1704067199.9995), "2023-12-31 23:59:59.999");

    // %f gives six digits of microseconds, padded with zeros on the left.
    EXPECT_EQ(host::format_local_time(noon + 0.999999, "%H:%M:%S.%f"), "12:00:00.999999");
    EXPECT_EQ(host::format_local_time(noon + 0.000042, "%f"), "000042");
    // A fraction that rounds to a whole second carries into the seconds.
    EXPECT_EQ(host::format_local_time(noon + 0.9999996, "%S.%f"), "01.000000");
    // "%%" is consumed as a pair, so the f after it is plain text and not a fraction.
    EXPECT_EQ(host::format_local_time(noon, "100%% at %%f %a %b"), "100% at %f Mon May");
    EXPECT_EQ(host::format_local_time(noon, ""), "");

    {
        // POSIX zone offsets count westwards, so -2 means two hours ahead of UTC and noon shows as
        // 14:00. Leaving the block brings UTC back.
        ScopedTimeZone two_ahead("XYZ-2");
        EXPECT_EQ(host::timestamp_ms(noon + 0.5), "2024-05-06 14:00:00.500");
    }
    EXPECT_THROW(host::timestamp_ms(kNan), std::out_of_range);
}

}  // namespace
