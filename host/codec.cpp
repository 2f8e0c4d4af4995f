/*
 * Turns a tree of values into one flat run of tagged bytes and back. Encoding walks the tree
 * twice: encoded_size() refuses what cannot be encoded and finds the exact length, then
 * write_value() fills a string or raw memory without checks of its own. The two walks must
 * therefore agree byte for byte, and a new kind has to be added to both and to read_value().
 * Decoding moves a Reader along the input, recursing once per contained value and checking sizes
 * before the bytes are used.
 */
#include "host/codec.h"

#include <bit>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace host {

// Layout: one tag byte per value, then
//   int, real       8 bytes, little-endian (a real as its bit pattern)
//   text, state     u64 length, the bytes
//   list, tuple     u64 count, the items
//   dict            u64 count, then per entry: u64 key length, key, value
//   image           u8 depth, u8 channels, u32 rows, u32 cols, the pixel
//                   rows one after the other
// Image pixels are copied as they lie in memory, which is why only
// little-endian machines are supported.
static_assert(std::endian::native == std::endian::little, "the byte form assumes little-endian");

namespace {

// These numbers are part of the byte form, so changing one makes writer and reader disagree. A
// bool has a tag for each of its two values and needs no payload.
enum Tag : unsigned char {
    kNone = 0,
    kFalse = 1,
    kTrue = 2,
    kInt = 3,
    kReal = 4,
    kText = 5,
    kState = 6,
    kList = 7,
    kTuple = 8,
    kDict = 9,
    kImage = 10,
};

// Shared by both directions, so what encodes also decodes, and it bounds the recursion. The
// outermost value is at depth 0, so 64 containers may be nested; a plain value inside the
// innermost is still accepted, a 65th container is not.
constexpr int kMaxDepth = 64;
constexpr std::size_t kImageHeader = 1 + 1 + 4 + 4;

// Pixel bytes without any row padding: 480 rows of 640 three-byte pixels give 921600. The casts
// come before the multiplication so that it is not done in int.
std::size_t image_bytes(const cv::Mat& m) {
    return static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols) * m.elemSize();
}

// cv::Mat sets rows and cols to -1 when it has more than two dimensions, so the size computed from
// them would be meaningless. The channel range is the one read_image() accepts.
void check_image(const cv::Mat& m) {
    if (m.dims > 2) throw std::invalid_argument("cannot encode an image of more than two dimensions");
    if (m.channels() < 1 || m.channels() > 4)
        throw std::invalid_argument("cannot encode an image of " + std::to_string(m.channels()) +
                                    " channels");
}

[[noreturn]] void too_deep() {
    throw std::invalid_argument("cannot encode a value nested deeper than " +
                                std::to_string(kMaxDepth) + " levels");
}

// The length write_value() will produce for v. The 9 is the tag plus eight bytes of number, length
// or count, so a list of the integer 7 and the text "ab" takes 9 + 9 + 11 = 29 bytes.
std::size_t encoded_size(const Value& v, int depth) {
    switch (v.kind()) {
        case Value::Kind::None:
        case Value::Kind::Bool: return 1;
        case Value::Kind::Int:
        case Value::Kind::Real: return 9;
        case Value::Kind::Text: return 9 + v.as_text().size();
        case Value::Kind::State: return 9 + v.as_state().name.size();
        case Value::Kind::List:
        case Value::Kind::Tuple: {
            if (depth >= kMaxDepth) too_deep();
            std::size_t n = 9;
            for (const Value& item : v.items()) n += encoded_size(item, depth + 1);
            return n;
        }
        case Value::Kind::Dict: {
            if (depth >= kMaxDepth) too_deep();
            std::size_t n = 9;
            // A key has a length but no tag, because it can only be text: an entry with key "a"
            // and value none takes 8 + 1 + 1 = 10 bytes.
            for (const auto& e : v.as_dict().entries())
                n += 8 + e.key.size() + encoded_size(e.value, depth + 1);
            return n;
        }
        case Value::Kind::Image: {
            const cv::Mat& m = v.as_image();
            check_image(m);
            return 1 + kImageHeader + image_bytes(m);
        }
    }
    return 0;
}

// Writes bytes one after the other from `at`, which has room for them all:
// what a std::string offers for appending, for memory that is already there.
class ByteWriter {
public:
    // Holds no end pointer and checks nothing; the caller must have sized the memory with
    // encoded_size().
    explicit ByteWriter(unsigned char* at) : at_(at) {}
    ByteWriter& operator+=(char c) {
        *at_++ = static_cast<unsigned char>(c);
        return *this;
    }
    void append(const char* bytes, std::size_t n) {
        std::memcpy(at_, bytes, n);
        at_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }

private:
    unsigned char* at_;
};

// Appends x little-endian, in T's width.
template <typename Out, typename T>
void put_uint(Out& out, T x) {
    char b[sizeof(T)];
    // The lowest byte goes first: the 32-bit value 0x01020304 is written as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((x >> (8 * i)) & 0xff);
    out.append(b, sizeof(T));
}
template <typename Out>
void put_u64(Out& out, std::uint64_t x) {
    put_uint(out, x);
}
template <typename Out>
void put_u32(Out& out, std::uint32_t x) {
    put_uint(out, x);
}

template <typename Out>
void put_bytes(Out& out, std::string_view s) {
    put_u64(out, s.size());
    out.append(s);
}

// A template so that std::string and ByteWriter share one description of the layout.
template <typename Out>
void write_value(const Value& v, Out& out) {
    switch (v.kind()) {
        case Value::Kind::None: out += static_cast<char>(kNone); break;
        case Value::Kind::Bool: out += static_cast<char>(v.as_bool() ? kTrue : kFalse); break;
        case Value::Kind::Int:
            out += static_cast<char>(kInt);
            // A negative number travels as its two's complement, -1 as eight 0xff bytes, and
            // read_value() casts it back.
            put_u64(out, static_cast<std::uint64_t>(v.as_int()));
            break;
        case Value::Kind::Real:
            out += static_cast<char>(kReal);
            put_u64(out, std::bit_cast<std::uint64_t>(v.as_real()));
            break;
        case Value::Kind::Text:
            out += static_cast<char>(kText);
            put_bytes(out, v.as_text());
            break;
        case Value::Kind::State:
            out += static_cast<char>(kState);
            put_bytes(out, v.as_state().name);
            break;
        case Value::Kind::List:
        case Value::Kind::Tuple:
            out += static_cast<char>(v.is_list() ? kList : kTuple);
            put_u64(out, v.items().size());
            for (const Value& item : v.items()) write_value(item, out);
            break;
        case Value::Kind::Dict:
            out += static_cast<char>(kDict);
            put_u64(out, v.as_dict().size());
            for (const auto& e : v.as_dict().entries()) {
                put_bytes(out, e.key);
                write_value(e.value, out);
            }
            break;
        case Value::Kind::Image: {
            const cv::Mat& m = v.as_image();
            out += static_cast<char>(kImage);
            out += static_cast<char>(m.depth());
            out += static_cast<char>(m.channels());
            put_u32(out, static_cast<std::uint32_t>(m.rows));
            put_u32(out, static_cast<std::uint32_t>(m.cols));
            // An image without pixels still has its header written, so its shape and type survive
            // the trip.
            if (m.rows == 0 || m.cols == 0) break;
            if (m.isContinuous()) {
                out.append(reinterpret_cast<const char*>(m.data), image_bytes(m));
            } else {
                const std::size_t row = static_cast<std::size_t>(m.cols) * m.elemSize();
                // Rows of a view into a larger image have gaps between them. Copying row by row
                // leaves the gaps out, which keeps the length equal to image_bytes().
                for (int r = 0; r < m.rows; ++r) out.append(reinterpret_cast<const char*>(m.ptr(r)), row);
            }
            break;
        }
    }
}

// A cursor over the input that does not own it. The sized reads check before they move; take()
// relies on its caller having checked.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    void need(std::size_t n, const char* what) const {
        // Compared with what is left rather than by adding n to the pointer, which could run past
        // the end for a huge n.
        if (n > left())
            throw DecodeError(std::string("truncated item: ") + what + " needs " + std::to_string(n) +
                              " bytes, " + std::to_string(left()) + " left");
    }

    unsigned char u8(const char* what) {
        need(1, what);
        return *p_++;
    }

    // A little-endian unsigned integer of T's width.
    template <typename T>
    T uint(const char* what) {
        need(sizeof(T), what);
        T x = 0;
        // The byte is widened to T before the shift, since shifting an int by up to 56 bits would
        // be undefined.
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(static_cast<T>(p_[i]) << (8 * i));
        p_ += sizeof(T);
        return x;
    }
    std::uint32_t u32(const char* what) { return uint<std::uint32_t>(what); }
    std::uint64_t u64(const char* what) { return uint<std::uint64_t>(what); }

    // Returns a view into the input, not a copy, so it is valid only while that buffer is;
    // read_value() copies what it keeps.
    std::string_view bytes(const char* what) {
        const std::uint64_t n = u64(what);
        need_count(n, 1, what);
        std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        return s;
    }

    // A count of entries, each at least `min_bytes` long, must fit in what
    // is left (this also bounds any allocation made for them).
    void need_count(std::uint64_t count, std::size_t min_bytes, const char* what) const {
        // Dividing avoids the overflow that count * min_bytes could have with a damaged count.
        // With 100 bytes left and 9 per entry, 11 entries pass and 12 do not.
        if (count > left() / min_bytes)
            throw DecodeError(std::string("damaged item: ") + what + " of " + std::to_string(count) +
                              (min_bytes == 1 ? " bytes" : " entries") + " with only " +
                              std::to_string(left()) + " bytes left");
    }

    const unsigned char* take(std::size_t n) {
        const unsigned char* at = p_;
        p_ += n;
        return at;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

Value read_value(Reader& in, int depth);

cv::Mat read_image(Reader& in) {
    const unsigned depth = in.u8("image depth");
    const unsigned channels = in.u8("image channels");
    const std::uint32_t rows = in.u32("image rows");
    const std::uint32_t cols = in.u32("image columns");
    if (depth > CV_16F) throw DecodeError("damaged item: unknown image depth " + std::to_string(depth));
    if (channels < 1 || channels > 4)
        throw DecodeError("damaged item: image of " + std::to_string(channels) + " channels");
    if (rows > static_cast<std::uint32_t>(INT_MAX) || cols > static_cast<std::uint32_t>(INT_MAX))
        throw DecodeError("damaged item: image of " + std::to_string(rows) + "x" + std::to_string(cols));
    const int type = CV_MAKETYPE(static_cast<int>(depth), static_cast<int>(channels));
    const std::size_t elem = CV_ELEM_SIZE(type);
    // rows and cols are below 2^31 and elem at most 32, so the product of
    // rows and cols cannot overflow; the last factor is checked by division.
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * cols;
    // Comes before the cv::Mat is created, so a damaged header cannot ask for a huge allocation. A
    // 1000x1000 image of three-byte pixels needs 3000000 bytes; with 2999999 left the division
    // gives 999999, fewer than its pixels, and it is refused.
    if (pixels > in.left() / elem)
        throw DecodeError("damaged item: image of " + std::to_string(rows) + "x" + std::to_string(cols) +
                          "x" + std::to_string(channels) + " with only " + std::to_string(in.left()) +
                          " bytes left");
    cv::Mat m(static_cast<int>(rows), static_cast<int>(cols), type);
    const std::size_t n = static_cast<std::size_t>(pixels) * elem;
    // A newly allocated cv::Mat has no gaps between rows, so one copy fills it. With no pixels
    // there may be no buffer either, and the copy is skipped.
    if (n > 0) std::memcpy(m.data, in.take(n), n);
    return m;
}

// Plain values return from the switch; the three containers leave it to share the depth check and
// the count below.
Value read_value(Reader& in, int depth) {
    const unsigned char tag = in.u8("value tag");
    switch (tag) {
        case kNone: return Value();
        case kFalse: return Value(false);
        case kTrue: return Value(true);
        case kInt: return Value(static_cast<long long>(in.u64("integer")));
        case kReal: return Value(std::bit_cast<double>(in.u64("real")));
        case kText: return Value(std::string(in.bytes("text")));
        case kState: return Value(State{std::string(in.bytes("state name"))});
        case kImage: return Value(read_image(in));
        case kList:
        case kTuple:
        case kDict: break;
        default: throw DecodeError("damaged item: unknown value tag " + std::to_string(tag));
    }
    if (depth >= kMaxDepth)
        throw DecodeError("damaged item: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::uint64_t count = in.u64("entry count");
    if (tag == kDict) {
        // The shortest entry is an empty key's eight length bytes and a one-byte value, so 26
        // bytes left allow at most two entries.
        in.need_count(count, 9, "map");
        Dict d;
        auto& entries = d.entries();
        entries.reserve(static_cast<std::size_t>(count));
        std::unordered_set<std::string_view> seen;
        // Up to 16 entries the dict itself is asked about each key. Above that a hash set keeps
        // the cost per key roughly constant; its views stay valid as entries grows because they
        // point into the input.
        const bool large = count > 16;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string_view key = in.bytes("map key");
            const bool duplicate = large ? !seen.insert(key).second : d.contains(key);
            if (duplicate) throw DecodeError("damaged item: map key '" + std::string(key) + "' repeated");
            entries.push_back(DictEntry{std::string(key), read_value(in, depth + 1)});
        }
        return Value(std::move(d));
    }
    // The shortest item is a lone tag byte, so the count cannot exceed the bytes left.
    in.need_count(count, 1, tag == kList ? "list" : "tuple");
    List items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(read_value(in, depth + 1));
    if (tag == kList) return Value(std::move(items));
    return Value(Tuple{std::move(items)});
}

}  // namespace

void encode_into(const Value& v, std::string& out) {
    // Sizing first means a value that cannot be encoded throws before out has gained a byte, and
    // the appends that follow need no reallocation.
    out.reserve(out.size() + encoded_size(v, 0));
    write_value(v, out);
}

std::size_t encoded_size(const Value& v) { return encoded_size(v, 0); }

// The value must be unchanged since its encoded_size() was taken, or the writes could pass the end
// of dst.
void encode_to(const Value& v, void* dst) {
    ByteWriter out(static_cast<unsigned char*>(dst));
    write_value(v, out);
}

std::string encode(const Value& v) {
    std::string out;
    encode_into(v, out);
    return out;
}

Value decode(const void* data, std::size_t size) {
    if (size == 0) throw DecodeError("empty item");
    Reader in(static_cast<const unsigned char*>(data), size);
    Value v = read_value(in, 0);
    // Leftover bytes mean that the size given and the content disagree, so the value is refused
    // even though it was read without error.
    if (in.left() != 0)
        throw DecodeError("damaged item: " + std::to_string(in.left()) + " bytes after the value");
    return v;
}

}  // namespace host
