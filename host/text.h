// Plain text helpers: blanks around a text, a decimal integer in a text, a
// path normalised by its text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// `text` without the blanks (space, tab, line breaks) around it.
std::string_view trim_blanks(std::string_view text);

// `text` read as a decimal integer, blanks around it and one sign allowed;
// none for any other text. A number past the 64-bit range comes back as the
// range's end on its side.
std::optional<std::int64_t> decimal_integer(std::string_view text);

// Lexical path normalisation (POSIX form): repeated separators and "." parts
// collapse, ".." removes the part before it; two leading slashes are kept,
// three or more become one. The file system is not consulted.
std::string normalize_path(const std::string& path);

}  // namespace host
