/*
 * Trims blanks, reads signed decimal integers and tidies paths, working on the characters alone
 * with no shared state. The integer reader trims first, takes off one sign, parses the rest as an
 * unsigned magnitude and then puts the sign back. The path function splits at slashes, keeps the
 * parts on a stack and joins what is left.
 */
#include "host/text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace host {

std::string_view trim_blanks(std::string_view text) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> decimal_integer(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Unsigned, so that a second sign is refused like any other non-digit.
    std::uint64_t magnitude = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, magnitude);
    // An overflow still leaves stop after the last digit, so trailing junk is refused before the
    // clamp below. A lone sign or an empty text ends here too.
    if (error == std::errc::invalid_argument || stop != end) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // With a minus sign, 9223372036854775808 lands here, and the clamp is then its exact value.
    if (error == std::errc::result_out_of_range || magnitude > kMax)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::string normalize_path(const std::string& path) {
    if (path.empty()) return ".";
    int initial_slashes = 0;
    if (path[0] == '/') initial_slashes = (path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) ? 2 : 1;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".") continue;
        // A ".." stays only where nothing can cancel it: "a/../.." gives "..", while "/../a" gives
        // "/a" because the root has no parent.
        if (comp != ".." || (initial_slashes == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
            parts.push_back(comp);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string out(static_cast<std::size_t>(initial_slashes), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

}  // namespace host
