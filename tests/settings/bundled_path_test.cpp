// Where the shipped resources are found: the environment's folder first,
// then the source tree, then the executable's folder, then a system copy.
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "settings/bundled_path.h"

namespace fs = std::filesystem;

namespace {

// Sets or clears CORVANE_RESOURCE_DIR for one test and puts it back.
class ResourceDirEnv {
public:
    // No value removes the variable, while an empty string sets it to empty; the tests need both
    // states.
    explicit ResourceDirEnv(const std::optional<std::string>& value) {
        // The old value is copied before the change, because the pointer from getenv may not
        // survive a setenv.
        if (const char* old = std::getenv(kName)) saved_ = old;
        if (value)
            ::setenv(kName, value->c_str(), 1);
        else
            ::unsetenv(kName);
    }
    // Runs on every way out of the scope, including a fatal assertion, so later tests see the
    // environment as it was.
    ~ResourceDirEnv() {
        if (saved_)
            ::setenv(kName, saved_->c_str(), 1);
        else
            ::unsetenv(kName);
    }

private:
    static constexpr const char* kName = "CORVANE_RESOURCE_DIR";
    // Empty means the variable was not set, which differs from set to an empty text.
    std::optional<std::string> saved_;
};

struct TempDir {
    TempDir() {
        // A writable array, because mkdtemp puts the name it chose into it.
        char pattern[] = "/tmp/corvane-resources-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void touch(const std::string& relative) const {
        // Writing a file does not create its folders, so they are made first.
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << "x";
    }
    fs::path path;
};

const fs::path kSourceRoot = CORVANE_SOURCE_DIR;
const std::string kModel = "corvane/shape_predictor_68_face_landmarks.dat";
const fs::path kSystemModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Uses the Linux link to the running program, so the result does not depend on the working
// directory.
fs::path executable_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

TEST(BundledPath, SearchesEnvironmentThenSourceTreeThenExecutableFolder) {
    TempDir env;
    env.touch("gui/only_in_env.png");
    // This name exists in the source tree too, so finding the copy here proves precedence; the
    // file above exists only here.
    env.touch("gui/4.png");
    env.touch(kModel);
    TempDir empty;
    const struct {
        const char* label;
        std::optional<std::string> env;
        std::string relative;
        fs::path expected;
    } cases[] = {
        {"in the environment's folder", env.path.string(), "gui/only_in_env.png", env.path / "gui/only_in_env.png"},
        {"the environment's folder wins over the source tree", env.path.string(), "gui/4.png", env.path / "gui/4.png"},
        {"the environment's copy of the model wins", env.path.string(), kModel, env.path / kModel},
        {"not in the environment's folder: source tree", empty.path.string(), "gui/4.png", kSourceRoot / "gui/4.png"},
        {"a folder", empty.path.string(), "gui", kSourceRoot / "gui"},
        {"an empty variable is no folder", std::string(), "gui/4.png", kSourceRoot / "gui/4.png"},
        {"no variable", std::nullopt, "gui/4.png", kSourceRoot / "gui/4.png"},
        {"found nowhere: the path under the first root", empty.path.string(), "gui/none.png", empty.path / "gui/none.png"},
        {"found nowhere, no variable: under the source tree", std::nullopt, "gui/none.png", kSourceRoot / "gui/none.png"},
        {"model found nowhere else: the system copy", empty.path.string(), kModel, kSystemModel},
    };
    // Checked first, so that a missing package is reported as such and not as a wrong search
    // result.
    ASSERT_TRUE(fs::exists(kSystemModel)) << "libdlib-data is part of the project's packages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so the variable is restored before the next one sets its own.
        ResourceDirEnv guard(c.env);
        EXPECT_EQ(settings::get_bundled_path(c.relative), c.expected.string());
    }
}

TEST(BundledPath, FindsFilesBesideTheExecutable) {
    // The distinctive name should exist in no earlier root, so the search has to go on to the
    // executable's folder.
    const fs::path probe = executable_folder() / "corvane_bundled_path_probe.txt";
    std::ofstream(probe) << "x";
    ResourceDirEnv guard(std::nullopt);
    EXPECT_EQ(settings::get_bundled_path("corvane_bundled_path_probe.txt"), probe.string());
    fs::remove(probe);
}

TEST(BundledPath, RootsInSearchOrder) {
    TempDir env;
    {
        ResourceDirEnv guard(env.path.string());
        EXPECT_EQ(settings::resource_roots(), (std::vector<fs::path>{env.path, kSourceRoot, executable_folder()}));
    }
    // The first guard has ended with its block. The same process now gets a shorter list, so the
    // variable is read on each call and not remembered.
    ResourceDirEnv guard(std::nullopt);
    EXPECT_EQ(settings::resource_roots(), (std::vector<fs::path>{kSourceRoot, executable_folder()}));
}
