// Debug printer: dprint() writes a "[DEBUG] " line while `verbose` is set.
#pragma once

#include <atomic>
#include <string_view>

namespace settings {

struct DebugTools {
    static std::atomic<bool> verbose;
    static void dprint(std::string_view text);
};

}  // namespace settings
