// Byte form of a Value for crossing a process boundary.
//
// encode() writes a self-describing byte string; decode() rebuilds the value
// and checks every length, count and image size against the bytes actually
// there, so a truncated or damaged item is refused with DecodeError instead
// of being read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/value.h"

namespace host {

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends the byte form of v to out.
void encode_into(const Value& v, std::string& out);
std::string encode(const Value& v);
// The length of v's byte form; throws std::invalid_argument for a value
// that cannot be encoded, as encode() does.
std::size_t encoded_size(const Value& v);
// Writes v's byte form at dst, which has room for encoded_size(v) bytes;
// for a value whose encoded_size() succeeded it cannot fail.
void encode_to(const Value& v, void* dst);

// Rebuilds a value from exactly `size` bytes (all of them must be used).
Value decode(const void* data, std::size_t size);
inline Value decode(const std::string& bytes) { return decode(bytes.data(), bytes.size()); }

}  // namespace host
