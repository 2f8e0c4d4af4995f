// A settings file is checked before any of its values applies: each value
// for its kind and range, the pairs that must stay in order, and how deep
// the file nests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/constants.h"
#include "settings/options.h"
#include "settings/setting_rules.h"

namespace fs = std::filesystem;
using settings::Constants;

namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Constants::reset_defaults();
        dir_ = fs::temp_directory_path() / ("corvane-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        Constants::reset_defaults();
        fs::remove_all(dir_);
    }

    std::string write(const std::string& text) {
        const fs::path path = dir_ / "settings.json";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The message load_file refuses the file with; "" when it is accepted.
    std::string refusal(const std::string& text) {
        const std::string path = write(text);
        try {
            Constants::load_file(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    }

    fs::path dir_;
};

TEST_F(SettingsFileTest, BadValuesAreRefusedNamingSettingValueAndRange) {
    struct Case {
        const char* file;
        const char* message;  // what follows "settings file '...': "
    };
    const std::vector<Case> cases = {
        {R"({"CAM_FPS": 1e9})", "CAM_FPS is 1000000000.0, allowed: a whole number from 1 to 240"},
        {R"({"CAM_FPS": 0})", "CAM_FPS is 0, allowed: a whole number from 1 to 240"},
        {R"({"CAM_FPS": 29.5})", "CAM_FPS is 29.5, allowed: a whole number from 1 to 240"},
        {R"({"CAM_FPS": "30"})", "CAM_FPS is '30', allowed: a whole number from 1 to 240"},
        {R"({"CAM_FPS": true})", "CAM_FPS is True, allowed: a whole number from 1 to 240"},
        // Beyond what 64 bits hold: kept as its size, not wrapped round.
        {R"({"CAM_FPS": 18446744073709551615})",
         "CAM_FPS is 1.8446744073709552e+19, allowed: a whole number from 1 to 240"},
        {R"({"ANALYSIS_DOWNSCALE_FACTOR": 9})", "ANALYSIS_DOWNSCALE_FACTOR is 9, allowed: a whole number from 0 to 8"},
        {R"({"ANALYSIS_DOWNSCALE_FACTOR": -1})",
         "ANALYSIS_DOWNSCALE_FACTOR is -1, allowed: a whole number from 0 to 8"},
        {R"({"IBI_WINDOW_SEC": 1e12})", "IBI_WINDOW_SEC is 1000000000000.0, allowed: a number from 2 to 60"},
        {R"({"HR_MIN_BPM": 190})", "HR_MIN_BPM is 190, allowed: below HR_MAX_BPM (180.0)"},
        {R"({"HR_MIN_BPM": 90, "HR_MAX_BPM": 90})", "HR_MIN_BPM is 90, allowed: below HR_MAX_BPM (90)"},
        {R"({"CAM_FPS": 4})", "HR_MAX_BPM is 180.0, allowed: at most 108 at CAM_FPS 4"},
        {R"({"DYNAMIC_BASELINE_MIN_SEC": 200})",
         "DYNAMIC_BASELINE_MIN_SEC is 200, allowed: at most DYNAMIC_BASELINE_WINDOW_SEC (120.0)"},
        {R"({"VIRTUAL_CAM_WIDTH": 8192})", "VIRTUAL_CAM_WIDTH is 8192, allowed: an even whole number from 320 to 1920"},
        {R"({"VIRTUAL_CAM_HEIGHT": 1e12})",
         "VIRTUAL_CAM_HEIGHT is 1000000000000.0, allowed: an even whole number from 240 to 1080"},
        {R"({"VIRTUAL_CAM_WIDTH": 641})", "VIRTUAL_CAM_WIDTH is 641, allowed: an even whole number from 320 to 1920"},
        {R"({"VIRTUAL_CAM_FPS": 0})", "VIRTUAL_CAM_FPS is 0, allowed: a whole number from 1 to 60"},
        {R"({"RUNTIME_TELEMETRY_INTERVAL_SEC": 0})",
         "RUNTIME_TELEMETRY_INTERVAL_SEC is 0, allowed: a number from 0.1 to 3600"},
        {R"({"ENABLE_SESSION_LOGGING": "no"})", "ENABLE_SESSION_LOGGING is 'no', allowed: true or false"},
        {R"({"PULSE_QUALITY_PROFILE": "fast"})",
         R"(PULSE_QUALITY_PROFILE is 'fast', allowed: one of "balanced", "strict", "lenient")"},
        {R"({"SESSION_UPLOAD_URL": 5})", "SESSION_UPLOAD_URL is 5, allowed: a text or null"},
        {R"({"CAMERA_PROFILES": []})", "CAMERA_PROFILES is [], allowed: an object of names and values"},
        // Every bad value is named, not only the first.
        {R"({"CAM_FPS": 0, "VIRTUAL_CAM_FPS": 0})",
         "CAM_FPS is 0, allowed: a whole number from 1 to 240; "
         "VIRTUAL_CAM_FPS is 0, allowed: a whole number from 1 to 60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = write(c.file);
        EXPECT_EQ(refusal(c.file), "settings file '" + path + "': " + c.message);
    }
}

TEST_F(SettingsFileTest, RefusedFileAppliesNothing) {
    EXPECT_NE(refusal(R"({"VIRTUAL_CAM_FPS": 25, "CAM_FPS": 1e9})"), "");
    EXPECT_EQ(Constants::integer("VIRTUAL_CAM_FPS"), 30);
    EXPECT_EQ(Constants::integer("CAM_FPS"), 30);
}

TEST_F(SettingsFileTest, ValuesAtTheEdgesOfTheirRangesApply) {
    const std::string file = R"({"CAM_FPS": 240.0, "ANALYSIS_DOWNSCALE_FACTOR": 0, "HR_MIN_BPM": 20,
        "HR_MAX_BPM": 250, "IBI_WINDOW_SEC": 60, "VIRTUAL_CAM_WIDTH": 1920, "VIRTUAL_CAM_HEIGHT": 1080,
        "RSA_BASELINE_LOWER": 50, "RSA_BASELINE_UPPER": 50, "PULSE_QUALITY_PROFILE": "strict",
        "SESSION_UPLOAD_URL": null, "SOME_SETTING_OF_ANOTHER_VERSION": {"a": [1, 2]}})";
    ASSERT_EQ(refusal(file), "");
    EXPECT_EQ(Constants::integer("CAM_FPS"), 240);
    EXPECT_EQ(Constants::integer("ANALYSIS_DOWNSCALE_FACTOR"), 0);
    EXPECT_EQ(Constants::integer("VIRTUAL_CAM_WIDTH"), 1920);
    EXPECT_EQ(Constants::text("PULSE_QUALITY_PROFILE"), "strict");
}

TEST_F(SettingsFileTest, BuiltInDefaultsKeepEveryRule) {
    EXPECT_EQ(settings::setting_problems(Constants::snapshot().as_dict()), std::vector<std::string>{});
}

// Nesting is refused before anything is built from the file: a file nested
// 200,000 deep had crashed the application.
TEST_F(SettingsFileTest, DeeplyNestedFileIsRefusedWithAMessage) {
    const auto nested = [](std::size_t levels) {
        return R"({"X": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    struct Case {
        std::string file;
        bool refused;
    };
    const std::vector<Case> cases = {
        {nested(63), false},  // with the object around it: 64 levels
        {nested(64), true},
        {nested(200'000), true},
        {std::string(200'000, '[') + std::string(200'000, ']'), true},
        {std::string(200'000, '['), true},  // unfinished as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.size());
        const std::string path = write(c.file);
        EXPECT_EQ(refusal(c.file), c.refused ? "settings file '" + path + "' nests values deeper than 64 levels" : "");
    }
}

// Text that is not JSON is refused in one line: the file, the line and
// column where the parser stopped (columns count characters) and what it
// found there, not the parser's own error number or the text it had read.
TEST_F(SettingsFileTest, MalformedFileIsRefusedInOneLineWithLineAndColumn) {
    struct Case {
        std::string file;
        const char* where;  // what follows "is not valid JSON: "
    };
    const std::vector<Case> cases = {
        {R"({"CAM_FPS": })", "line 1, column 13: unexpected '}'; expected '[', '{', or a literal"},
        // Found at the line's end: just past its last character.
        {"{\n  \"CAM_FPS\": 30,\n  \"IS_MACOS\": tru\n}", "line 3, column 18: invalid literal"},
        {"{\"R\u00e9GLAGE\": 1,\n \"b\" 2}", "line 2, column 6: unexpected number literal; expected ':'"},
        {"{\r\n\"CAM_FPS\": }", "line 2, column 12: unexpected '}'; expected '[', '{', or a literal"},
        {"", "line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
        {R"({"CAM_FPS": 30,})", "line 1, column 16: unexpected '}'; expected string literal"},
        {R"({"CAM_FPS": 30} x)", "line 1, column 17: invalid literal"},
        {R"({"WEBSITE_URL": ")" + std::string(5000, 'x'), "line 1, column 5018: invalid string: missing closing quote"},
        {"{\"WEBSITE_URL\": \"a\nb\"}", "line 1, column 19: invalid string: control character U+000A (LF) must be "
                                          "escaped to \\u000A or \\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 60));
        const std::string path = write(c.file);
        EXPECT_EQ(refusal(c.file), "settings file '" + path + "' is not valid JSON: " + c.where);
    }
}

// A name that is no setting (mistyped, or from another version) does not
// stop the application: one warning each, naming the setting it is nearest
// to, and the rest of the file applies.
TEST_F(SettingsFileTest, UnknownNamesAreWarnedAboutWithTheNearestSetting) {
    struct Case {
        const char* file;
        std::vector<std::string> unknown;  // name, then the nearest setting; by name
    };
    const std::vector<Case> cases = {
        {R"({"HR_MIN_BPM_TYPO": 30, "VIRTUAL_CAM_FPS": 25})", {"HR_MIN_BPM_TYPO", "HR_MIN_BPM"}},
        {R"({"cam_fps": 25, "VIRTUAL_CAM_FPS": 25})", {"cam_fps", "CAM_FPS"}},
        {R"({"VIRTUAL_CAM_FPS": 25, "CAM_PFS": 25})", {"CAM_PFS", "CAM_FPS"}},
        {R"({"RSA_WINDOW": 60, "VIRTUAL_CAM_FPS": 25, "PULSE_QUALTY_ENABLED": false})",
         {"PULSE_QUALTY_ENABLED", "PULSE_QUALITY_ENABLED", "RSA_WINDOW", "RSA_WINDOW_SEC"}},
        // A name that is no setting stays on the warning's one line.
        {"{\"VIRTUAL_CAM_FPS\": 25, \"CAM\\nFPS\": 25}", {"CAM FPS", "CAM_FPS"}},
        // Settings without a built-in default are known too.
        {R"({"VIRTUAL_CAM_FPS": 25, "WINDOWS_GAIN_CAP": 8, "WINDOWS_FIXED_GAIN": null})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Constants::reset_defaults();
        const std::string path = write(c.file);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i + 1 < c.unknown.size(); i += 2)
            expected.push_back("settings file '" + path + "': unknown setting " + c.unknown[i] +
                               " has no effect; the nearest known setting is " + c.unknown[i + 1]);
        EXPECT_EQ(Constants::load_file(path), expected);
        EXPECT_EQ(Constants::integer("VIRTUAL_CAM_FPS"), 25);
        EXPECT_EQ(Constants::real("HR_MIN_BPM"), 40.0);
        EXPECT_EQ(Constants::integer("CAM_FPS"), 30);
    }
    // A bad value is still refused beside an unknown name.
    EXPECT_EQ(refusal(R"({"HR_MIN_BPM_TYPO": 30, "CAM_FPS": 0})"),
              "settings file '" + write("") + "': CAM_FPS is 0, allowed: a whole number from 1 to 240");
}

TEST_F(SettingsFileTest, UnreadableOrMalformedFileIsRefused) {
    EXPECT_EQ(refusal("{\"CAM_FPS\": }").rfind("settings file '" + write("") + "' is not valid JSON: ", 0), 0u);
    EXPECT_EQ(refusal("[1, 2]"), "settings file '" + write("") + "' must hold one JSON object");
    const std::string missing = (dir_ / "absent.json").string();
    EXPECT_THROW(Constants::load_file(missing), std::runtime_error);
}

// ---------------------------------------------------------------- stage options

// Converts to any member's type: an aggregate takes as many of these as it
// has members.
struct AnyMember {
    template <typename T>
    operator T() const;
};

template <typename T, typename... Given>
constexpr std::size_t member_count() {
    if constexpr (requires { T{Given{}..., AnyMember{}}; })
        return member_count<T, Given..., AnyMember>();
    else
        return sizeof...(Given);
}

template <typename T>
std::size_t fields_listed() {
    T o{};
    std::size_t n = 0;
    T::fields(o, [&n](const char*, const auto&) { ++n; });
    return n;
}

// The stages' options travel to the worker processes as the fields their
// fields() lists: a member left out there would silently keep its default
// in the worker.
TEST(StageOptions, ListEveryMemberAsAFieldThatTravelsToTheWorkers) {
    EXPECT_EQ(fields_listed<settings::TelemetryOptions>(), member_count<settings::TelemetryOptions>());
    EXPECT_EQ(fields_listed<settings::CaptureOptions>(), member_count<settings::CaptureOptions>());
    EXPECT_EQ(fields_listed<settings::FaceOptions>(), member_count<settings::FaceOptions>());
    EXPECT_EQ(fields_listed<settings::PulseOptions>(), member_count<settings::PulseOptions>());
    EXPECT_EQ(fields_listed<settings::GateOptions>(), member_count<settings::GateOptions>());
}

}  // namespace
