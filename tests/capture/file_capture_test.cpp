// The video-file capture's pacing: a constant-rate file at its frame rate, a
// file with variable frame timing (dropped frames, jitter) at its frames' own
// container times, and the pacing on monotonic time, not the wall clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "capture/camera_capture.h"
#include "host/clock.h"
#include "synthetic/synthetic_video.h"
#include "tests/processes/capture_stage_support.h"

namespace {

using capture_test::TempDir;

// Numbered frames, lossless, at a constant rate.
void write_numbered_mkv(const std::string& path, int count, double fps) {
    const cv::Size size(320, 240);
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps, size);
    ASSERT_TRUE(writer.isOpened()) << path;
    for (int i = 0; i < count; ++i) writer.write(capture_test::numbered_frame(i, size));
}

struct Delivery {
    std::vector<int> numbers;
    std::vector<double> times;  // monotonic seconds after the first read
};

Delivery read_all(capture::FileCapture& cap, host::FakeClock& clock, int most) {
    Delivery d;
    const double start = clock.monotonic();
    cv::Mat f;
    for (int i = 0; i < most && cap.read(f); ++i) {
        d.numbers.push_back(capture_test::frame_number(f));
        d.times.push_back(clock.monotonic() - start);
    }
    return d;
}

class FilePacing : public ::testing::Test {
protected:
    TempDir dir;
    host::FakeClock clock{1'700'000'000.0};
    host::ScopedClock scoped{clock};
};

TEST_F(FilePacing, AFileWithVariableTimingComesAtItsFramesOwnTimes) {
    const std::string constant = (dir.path() / "constant.mkv").string();
    const std::string variable = (dir.path() / "variable.mkv").string();
    write_numbered_mkv(constant, 7, 10.0);
    // Frame 2 late and 3 early (jitter), one frame missing before 4 and two
    // before 5 (dropped), and 6 right after 5.
    const std::vector<double> times = {0.0, 0.1, 0.208, 0.293, 0.5, 0.8, 0.813};
    synth::retime_video(constant, times, variable);

    struct Case {
        std::string path;
        bool variable;
        std::vector<double> times;
    };
    const std::vector<Case> cases = {
        {constant, false, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}},
        {variable, true, times},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        capture::FileCapture cap(c.path, false);
        ASSERT_TRUE(cap.isOpened());
        const Delivery d = read_all(cap, clock, 10);
        EXPECT_EQ(d.numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        ASSERT_EQ(d.times.size(), c.times.size());
        for (std::size_t i = 0; i < d.times.size(); ++i) EXPECT_NEAR(d.times[i], c.times[i], 1e-6) << "frame " << i;
        EXPECT_EQ(cap.variable_timing(), c.variable);
    }

    // Looping: every round keeps the frames' own spacing.
    capture::FileCapture loop(variable, true);
    const Delivery d = read_all(loop, clock, 14);
    ASSERT_EQ(d.numbers.size(), 14u);
    for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(d.numbers[i], static_cast<int>(i % 7));
    for (std::size_t i = 8; i < 14; ++i)
        EXPECT_NEAR(d.times[i] - d.times[i - 1], times[i - 7] - times[i - 8], 1e-6) << "frame " << i;
}

TEST_F(FilePacing, AWallClockSetBackNeitherStallsNorRushesTheReader) {
    const std::string clip = (dir.path() / "clip.mkv").string();
    write_numbered_mkv(clip, 4, 10.0);
    capture::FileCapture cap(clip, false);
    cv::Mat f;
    ASSERT_TRUE(cap.read(f));
    for (const double step : {-3600.0, +3600.0}) {
        SCOPED_TRACE(step);
        clock.set_time(clock.time() + step);
        const double before = clock.monotonic();
        ASSERT_TRUE(cap.read(f));
        EXPECT_NEAR(clock.monotonic() - before, 0.1, 1e-6);
    }
}

}  // namespace
