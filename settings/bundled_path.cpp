/*
 * Finds a shipped resource by trying it under each root in turn, then among the system copies. The
 * root list is rebuilt on every call, so a changed environment variable counts at the next lookup.
 * The list is never empty, which the final fallback to its first entry relies on.
 */
#include "settings/bundled_path.h"

#include <cstdlib>
#include <system_error>

namespace settings {

namespace fs = std::filesystem;

namespace {

// Resources that a Debian package installs for us.
struct SystemCopy {
    std::string_view relative;
    std::string_view path;
};
constexpr SystemCopy kSystemCopies[] = {
    {"corvane/shape_predictor_68_face_landmarks.dat",
     "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"},
};

bool present(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, so the
    // search goes on to the next place.
    return fs::exists(p, ec);
}

// Empty where /proc/self/exe cannot be read; resource_roots() then leaves this root out.
fs::path executable_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

}  // namespace

std::vector<fs::path> resource_roots() {
    std::vector<fs::path> roots;
    if (const char* env = std::getenv("CORVANE_RESOURCE_DIR"); env && *env) roots.emplace_back(env);
#ifdef CORVANE_RESOURCE_SOURCE_ROOT
    roots.emplace_back(CORVANE_RESOURCE_SOURCE_ROOT);
#endif
    if (fs::path exe = executable_folder(); !exe.empty()) roots.push_back(std::move(exe));
    if (roots.empty()) {
        std::error_code ec;
        roots.push_back(fs::current_path(ec));
    }
    return roots;
}

std::string get_bundled_path(std::string_view relative) {
    const fs::path rel{std::string(relative)};
    const std::vector<fs::path> roots = resource_roots();
    for (const fs::path& root : roots) {
        fs::path candidate = root / rel;
        if (present(candidate)) return candidate.string();
    }
    for (const SystemCopy& copy : kSystemCopies) {
        // The name must match the table's spelling exactly.
        if (copy.relative == relative && present(fs::path(copy.path))) return std::string(copy.path);
    }
    return (roots.front() / rel).string();
}

}  // namespace settings
