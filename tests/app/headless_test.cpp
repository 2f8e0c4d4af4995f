// The headless entry in this process: sources that cannot feed a session are
// refused before any session starts, each with one line on standard error
// (and nothing from the video libraries beside it).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/headless.h"
#include "host/clock.h"
#include "settings/constants.h"
#include "synthetic/synthetic_video.h"
#include "tests/processes/face_stage_harness.h"

namespace {

namespace fs = std::filesystem;

// A clock on which every monotonic and processor-time reading is `step`
// seconds after the last: whatever is timed with it seems to take that long.
class SlowClock final : public host::Clock {
public:
    explicit SlowClock(double step) : step_(step) {}
    double time() override { return 1'700'000'000.0; }
    double monotonic() override { return now_ += step_; }
    double process_cpu() override { return cpu_ += step_; }
    void sleep(double seconds) override { now_ += seconds > 0 ? seconds : 0; }

private:
    double step_;
    double now_ = 1000.0;
    double cpu_ = 0.0;
};

class HeadlessEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("corvane-headless-entry-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        synth::PulseVideoOptions o;
        o.width = 160;
        o.height = 120;
        o.seconds = 3.0;
        video_ = synth::write_pulse_video(synth::PulseVideo(o), (dir_ / "clip.mkv").string());
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }

    static inline fs::path dir_;
    static inline std::string video_;
};

TEST_F(HeadlessEntry, ASourceThatCannotFeedASessionIsRefusedInOneLine) {
    std::ofstream(dir_ / "notes.txt") << "these are notes, not a video\n";
    std::ofstream(dir_ / "empty.mkv").flush();
    std::ofstream(dir_ / "broken.mkv") << std::string(4096, '\x1a');
    fs::create_directories(dir_ / "videos");
    struct Case {
        std::string source;
        std::string line;
    };
    const Case cases[] = {
        {(dir_ / "videos").string(), (dir_ / "videos").string() + " is a directory, not a video file"},
        {(dir_ / "notes.txt").string(), "cannot read video " + (dir_ / "notes.txt").string()},
        {(dir_ / "empty.mkv").string(), "cannot read video " + (dir_ / "empty.mkv").string()},
        {(dir_ / "broken.mkv").string(), "cannot read video " + (dir_ / "broken.mkv").string()},
        {(dir_ / "missing.mkv").string(), "the video file " + (dir_ / "missing.mkv").string() + " does not exist"},
        {"57", "there is no camera with index 57 (no /dev/video57)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        face_test::FdCapture err(2);
        const int code = app::run_headless({k.source, 5.0});
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err.text(), "corvane: " + k.line + "\n");
    }
}

TEST_F(HeadlessEntry, AVideoThatCannotBeDecodedInRealTimeIsRefusedWithItsSpeed) {
    // Each frame seems to take 0.1 s to decode: a third of the 30 fps it plays at.
    SlowClock slow(0.1);
    host::ScopedClock scoped(slow);
    face_test::FdCapture err(2);
    EXPECT_EQ(app::run_headless({video_, 5.0}), 1);
    EXPECT_EQ(err.text(), "corvane: the video cannot be decoded in real time on this machine: 0.3x\n");
}

}  // namespace
