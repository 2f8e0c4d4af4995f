/*
 * Checks the byte form of host values in both directions. What encode writes has to decode to an
 * identical value, and cut, extended or damaged bytes have to end in DecodeError. One sample
 * record feeds both the round trip and the truncation test, while the damaged items are put
 * together by hand from a tag byte taken from real output and little-endian counts. Values that
 * encode itself turns down, for their nesting or their image shape, end in std::invalid_argument
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "host/codec.h"
#include "host/textforms.h"

namespace {

using host::DecodeError;
using host::Value;

// Pixels come from OpenCV's default random generator, in [0, 200), so a second call gives other
// pixels. A test has to keep the record it encoded and compare with that one.
cv::Mat random_image(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(200));
    return m;
}

// A record with every kind of value, including the ones that a careless
// byte form loses: NaN, -0.0, an integer next to an equal real, text with a
// zero byte, empty containers and images of several element types.
Value sample_record(bool big_images) {
    const int side = big_images ? 64 : 3;
    cv::Mat floats = random_image(side, side + 1, CV_32FC4);
    // NaN is unequal to itself, so a comparison of pixels by plain == would report a difference
    // even after a perfect round trip.
    floats.at<cv::Vec4f>(0, 0)[0] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat halves;
    random_image(side, side, CV_32FC1).convertTo(halves, CV_16F);
    cv::Mat wide = random_image(side + 4, side + 5, CV_16UC1);
    // With side 3, a row of the window holds 6 bytes but the rows start 16 bytes apart in the
    // wider image. Copying one block from the first pixel would pick up pixels outside the window.
    cv::Mat window = wide(cv::Rect(1, 2, side, side));  // rows not contiguous

    host::Dict images{{"bgr", random_image(side, side + 2, CV_8UC3)},
                      {"floats", floats},
                      {"halves", halves},
                      {"doubles", random_image(side, 2, CV_64FC2)},
                      {"signed", random_image(side, side, CV_8SC1)},
                      {"window", window},
                      {"no_rows", cv::Mat(0, 5, CV_8UC3)},
                      {"empty", cv::Mat()}};
    // The text is built with an explicit length of 4, because from the literal alone the string
    // would stop at the zero byte and hold just "a".
    return host::Dict{
        {"frame_index", 12},
        {"same_but_real", 12.0},
        {"nan", host::nan()},
        {"minus_zero", -0.0},
        {"inf", -std::numeric_limits<double>::infinity()},
        {"lowest", static_cast<long long>(std::numeric_limits<std::int64_t>::min())},
        {"yes", true},
        {"no", false},
        {"nothing", Value()},
        {"text", std::string("a\0b\xff", 4)},
        {"", "empty key"},
        {"state", host::State{"RSAState.WARMING_UP"}},
        {"size", host::tuple(1280, 720)},
        {"one", host::tuple(5)},
        {"none_of", host::Tuple{}},
        {"list", host::List{0, 12.5, host::List{}, host::Dict{}, host::List{host::tuple("x")}}},
        {"images", images},
    };
}

TEST(Codec, RoundTripKeepsEveryKindAndBit) {
    for (bool big : {false, true}) {
        const Value v = sample_record(big);
        const std::string bytes = host::encode(v);
        const Value back = host::decode(bytes);
        EXPECT_TRUE(identical(back, v)) << host::repr(back);
        // Asked directly, so that telling 12 from 12.0 does not rest on identical alone.
        EXPECT_TRUE(back.as_dict().at("frame_index").is_int());
        EXPECT_TRUE(back.as_dict().at("same_but_real").is_real());
        // The window went in with gaps between its rows and comes back packed, so equality of
        // images must not depend on their row step.
        EXPECT_TRUE(back.as_dict().at("images").as_dict().at("window").as_image().isContinuous());

        // encode_into appends behind what is already there.
        std::string framed = "head";
        host::encode_into(v, framed);
        ASSERT_EQ(framed.substr(4), bytes);
    }
    for (const Value& v : {Value(), Value(true), Value(-1), Value(""), Value(host::List{})})
        EXPECT_TRUE(identical(host::decode(host::encode(v)), v)) << host::repr(v);
}

TEST(Codec, EveryTruncationIsRefused) {
    const std::string bytes = host::encode(sample_record(false));
    ASSERT_GT(bytes.size(), 300u);
    // Starts at no bytes at all and stops one short of the full length, which would decode.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_THROW(host::decode(bytes.data(), n), DecodeError) << "prefix of " << n << " bytes";
}

TEST(Codec, TrailingBytesAreRefused) {
    const std::string bytes = host::encode(host::List{1, "two"});
    EXPECT_THROW(host::decode(bytes + '\0'), DecodeError);
    EXPECT_THROW(host::decode(bytes + bytes), DecodeError);
}

// Least significant byte first: u64(4) is a 4 followed by seven zero bytes. That order is also
// what lets u32 take the first four bytes as the low half.
std::string u64(std::uint64_t x) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += static_cast<char>((x >> (8 * i)) & 0xff);
    return s;
}
std::string u32(std::uint32_t x) { return u64(x).substr(0, 4); }
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

// Damaged items built from the outer form of the values they imitate, so
// each one is refused for the field it damages.
TEST(Codec, DamagedLengthsAreRefused) {
    const std::string none = host::encode(Value());
    // An empty container's first byte is its tag. Taking it from encode keeps the cases valid if
    // the tag numbers change.
    const std::string list_tag = host::encode(host::List{}).substr(0, 1);
    const std::string dict_tag = host::encode(host::Dict{}).substr(0, 1);
    const std::string text_tag = host::encode(Value("")).substr(0, 1);
    const std::string image_tag = host::encode(cv::Mat()).substr(0, 1);
    // Lays out an image as tag, depth, channels, rows, columns and pixels. The default of 64 pixel
    // bytes is too few for the 5 by 5 image of three channels, which needs 75.
    auto image = [&](int depth, int channels, std::uint32_t rows, std::uint32_t cols,
                     std::size_t pixel_bytes = 64) {
        return image_tag + byte(depth) + byte(channels) + u32(rows) + u32(cols) +
               std::string(pixel_bytes, '\0');
    };
    // The counts are chosen to defeat unchecked arithmetic. Four CV_64F channels take 32 bytes a
    // pixel, so 2^30 rows by 2^29 columns make 2^64 bytes, which is 0 in 64 bits and would match
    // the absent pixels. A list count of all ones becomes 0 once 1 is added.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"huge list count", list_tag + u64(std::uint64_t{1} << 62) + none},
        {"list count wrapping to zero", list_tag + u64(~std::uint64_t{0}) + none},
        {"huge map count", dict_tag + u64(std::uint64_t{1} << 40)},
        {"huge text length", text_tag + u64(~std::uint64_t{0}) + "abc"},
        {"text one byte too long", text_tag + u64(4) + "abc"},
        {"huge map key", dict_tag + u64(1) + u64(std::uint64_t{1} << 63) + none},
        {"repeated map key", dict_tag + u64(2) + u64(1) + "k" + none + u64(1) + "k" + none},
        {"image rows times columns overflows", image(CV_64F, 4, 0x7fffffff, 0x7fffffff)},
        {"image byte count wrapping to zero", image(CV_64F, 4, 1u << 30, 1u << 29, 0)},
        {"image rows above int", image(CV_8U, 1, 0x80000000u, 1)},
        {"image larger than the bytes", image(CV_8U, 3, 5, 5)},
        {"image of five channels", image(CV_8U, 5, 1, 1)},
        {"image of no channel", image(CV_8U, 0, 1, 1)},
        {"image of unknown depth", image(CV_16F + 1, 1, 1, 1)},
        {"unknown tag", byte(0xee)},
        {"empty", ""},
    };
    // Another exception type fails the case too, such as std::bad_alloc from reserving room for a
    // huge count.
    for (const auto& c : cases) EXPECT_THROW(host::decode(c.bytes), DecodeError) << c.what;
}

TEST(Codec, NestingIsLimited) {
    auto nested = [](int levels) {
        Value v;
        for (int i = 0; i < levels; ++i) v = host::List{v};
        return v;
    };
    const Value deepest = nested(64);
    EXPECT_TRUE(identical(host::decode(host::encode(deepest)), deepest));
    EXPECT_THROW(host::encode(nested(65)), std::invalid_argument);

    // The same refusal on the reading side, for bytes from elsewhere.
    const std::string one_level = host::encode(host::List{Value()});
    // Dropping the last byte removes the null inside and leaves the opening of a one-item list.
    // Repeated 65 times and closed with a null, it forms complete bytes whose one fault is the
    // depth.
    const std::string prefix = one_level.substr(0, one_level.size() - 1);
    std::string too_deep;
    for (int i = 0; i < 65; ++i) too_deep += prefix;
    too_deep += host::encode(Value());
    EXPECT_THROW(host::decode(too_deep), DecodeError);
    std::string very_deep;
    // Left without a closing item on purpose: a recursive reader with no depth limit could exhaust
    // the stack before it found the end of the bytes.
    for (int i = 0; i < 100000; ++i) very_deep += prefix;
    EXPECT_THROW(host::decode(very_deep), DecodeError);
}

TEST(Codec, ImagesItCannotCarryAreRefusedAtEncode) {
    // Three dimensions do not fit a form that stores just rows and columns.
    const int dims[] = {2, 2, 2};
    EXPECT_THROW(host::encode(cv::Mat(3, dims, CV_8UC1)), std::invalid_argument);
    EXPECT_THROW(host::encode(cv::Mat(2, 2, CV_8UC(5))), std::invalid_argument);
}

}  // namespace
