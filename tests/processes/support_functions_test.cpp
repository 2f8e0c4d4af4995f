// Detector confidence, configuration snapshot and the calibration debug views.
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "settings/constants.h"
#include "processes/debug_views.h"
#include "face/face_util.h"
#include "tests/processes/support.h"

namespace {

namespace fs = std::filesystem;
using processes_test::PipelineTest;
using processes_test::StdoutCapture;
using processes_test::TempDir;

// Checks each function by what it leaves outside itself: a returned number and the floating-point
// flags, standard output and the file on disk, or the calls made on a recording window object. The
// environment variable, the settings and the window hook belong to the whole process, so the
// fixtures set them before a test and put them back after it. Pictures are compared exactly with
// same_pixels, which tests size and type first because comparing unlike matrices would throw, and
// flattens the channels because countNonZero takes only one. An unreadable file gives an empty
// matrix and so fails on size.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           cv::countNonZero(cv::Mat(a.reshape(1) != b.reshape(1))) == 0;
}

// ---------------------------------------------------------------- confidence

TEST(DetectorConfidence, LogisticOfTheScoreWithoutOverflow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> score;
        double expected;  // NaN: must be NaN
    };
    // The pair 2 and -2 must give values that add up to 1. At 800 and -800 the result must settle
    // at 1 and 0 although e^800 is beyond the range of a double. Infinite scores are not taken to
    // those limits: like NaN and a missing score they must give NaN.
    const std::vector<Case> cases = {
        {0.0, 0.5},       {-0.0, 0.5},          {2.0, 0.8807970779778823},
        {-2.0, 0.11920292202211755}, {800.0, 1.0}, {-800.0, 0.0},
        {nan, nan},       {inf, nan},           {-inf, nan},
        {std::nullopt, nan},
    };
    for (const Case& c : cases) {
        // The flag is sticky: without this, one overflow would also fail every later row.
        std::feclearexcept(FE_OVERFLOW);
        const double got = face::detector_score_to_confidence(c.score);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW)) << (c.score ? *c.score : -1);
        // NaN equals nothing, itself included, so those rows need their own check.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << (c.score ? *c.score : -1);
        } else {
            // The score can be read without a check here, because the row without one expects NaN
            // and takes the other branch.
            EXPECT_DOUBLE_EQ(got, c.expected) << *c.score;
        }
    }
}

// ---------------------------------------------------------------- snapshot

class SnapshotTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        const char* v = std::getenv("CORVANE_SNAPSHOT_DIR");
        // Copied into a string, since the pointer from getenv may not survive the setenv calls of
        // a test. An unset variable leaves saved_ empty, which TearDown must tell apart from a
        // variable set to nothing.
        if (v) saved_ = v;
    }
    void TearDown() override {
        if (saved_) {
            setenv("CORVANE_SNAPSHOT_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("CORVANE_SNAPSHOT_DIR");
        }
        PipelineTest::TearDown();
    }
    // Runs one snapshot and returns exactly what it printed. If the call throws, the destructor of
    // the capture still gives standard output back.
    std::string save(const cv::Mat* frame) {
        StdoutCapture out;
        processes::save_config_snapshot(frame);
        return out.text();
    }

    TempDir tmp_;
    cv::Mat frame_{48, 64, CV_8UC3, cv::Scalar(10, 20, 30)};
    std::optional<std::string> saved_;
};

TEST_F(SnapshotTest, DoesNothingWithoutAFolderOrWithoutAFrame) {
    // Unset, empty and blank must all count as no folder, so the value has to be trimmed before it
    // is tested.
    const std::vector<std::optional<std::string>> settings = {std::nullopt, "", "  \t\n "};
    for (const auto& s : settings) {
        if (s) {
            setenv("CORVANE_SNAPSHOT_DIR", s->c_str(), 1);
        } else {
            unsetenv("CORVANE_SNAPSHOT_DIR");
        }
        EXPECT_EQ(save(&frame_), "");
        EXPECT_FALSE(fs::exists("config_snapshot.png"));
    }
    // Here the folder setting is good and only the frame is missing. The folder must not appear
    // either, so the frame has to be checked before anything is created.
    const fs::path dir = tmp_.path() / "never";
    setenv("CORVANE_SNAPSHOT_DIR", dir.c_str(), 1);
    EXPECT_EQ(save(nullptr), "");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SnapshotTest, CreatesTheFolderAndReplacesTheSnapshot) {
    // Two levels are missing, so the whole chain must be created. The space inside "trial 7" must
    // survive while the blanks around the path are trimmed.
    const fs::path dir = tmp_.path() / "trial 7" / "run";
    const std::string out_path = (dir / "config_snapshot.png").string();
    setenv("CORVANE_SNAPSHOT_DIR", ("  " + dir.string() + "\t").c_str(), 1);

    EXPECT_EQ(save(&frame_), "_save_config_snapshot() - Saved post-config frame -> " + out_path + "\n");
    // PNG is lossless and IMREAD_UNCHANGED keeps the stored type, so the comparison can be exact.
    EXPECT_TRUE(same_pixels(cv::imread(out_path, cv::IMREAD_UNCHANGED), frame_));

    cv::Mat second(48, 64, CV_8UC3);
    // Random pixels differ from the plain first frame, so a file that was not replaced would be
    // noticed.
    cv::randu(second, 0, 256);
    EXPECT_EQ(save(&second), "_save_config_snapshot() - Saved post-config frame -> " + out_path + "\n");
    EXPECT_TRUE(same_pixels(cv::imread(out_path, cv::IMREAD_UNCHANGED), second));
}

TEST_F(SnapshotTest, ReportsFailuresWithoutPassingThemOn) {
    // The folder is an existing file.
    const fs::path file = tmp_.path() / "plain-file";
    // The temporary stream closes at the end of this statement, so the file exists in full before
    // the snapshot is tried.
    std::ofstream(file) << "x";
    setenv("CORVANE_SNAPSHOT_DIR", file.c_str(), 1);
    std::string text;
    EXPECT_NO_THROW(text = save(&frame_));
    const std::string head = "_save_config_snapshot() - exception while saving snapshot:\n";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // The extra 1 stands for the closing newline: some text must follow the heading.
    EXPECT_GT(text.size(), head.size() + 1) << "the failure itself is reported";

    // The writer refuses: the file name is taken by a folder.
    const fs::path dir = tmp_.path() / "taken";
    // A folder with the snapshot's own name lets the directory step succeed and makes the write
    // fail, which leads to the warning line and not to the exception heading.
    fs::create_directories(dir / "config_snapshot.png");
    setenv("CORVANE_SNAPSHOT_DIR", dir.c_str(), 1);
    EXPECT_EQ(save(&frame_), "_save_config_snapshot() - WARNING: cv2.imwrite failed for " +
                                 (dir / "config_snapshot.png").string() + "\n");
}

// ---------------------------------------------------------------- debug views

class RecordingWindows final : public processes::DebugWindows {
public:
    struct Shown {
        std::string name;
        cv::Mat image;
    };
    void show(const std::string& name, const cv::Mat& image) override {
        // A cv::Mat copy shares its pixels, so only a clone keeps the picture as it was at the
        // time of the call.
        shown.push_back({name, image.clone()});
        events.push_back("show");
    }
    int wait_key(int ms) override {
        events.push_back("wait " + std::to_string(ms));
        // Minus one is what the image library returns when no key was pressed.
        return -1;
    }
    std::vector<Shown> shown;
    // Shows and waits in one list, so a test can check their order as well as their number.
    std::vector<std::string> events;
};

class DebugViewTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        settings::Constants::set("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW", true);
        processes::set_debug_windows(&windows_);
    }
    void TearDown() override {
        // The hook holds a plain pointer to a member of this fixture, so it must be cleared before
        // the fixture is destroyed.
        processes::set_debug_windows(nullptr);
        PipelineTest::TearDown();
    }

    // N HSV samples, one row of three values each, of distinct colours.
    static cv::Mat hsv_samples(int n) {
        // One channel and three columns, not a three-channel picture: each row is one sample.
        cv::Mat s(n, 3, CV_8U);
        for (int i = 0; i < n; ++i) {
            // 8-bit hues run from 0 to 179. As 7 and 180 share no factor, the hue repeats only
            // after 180 samples; sample 26 gives 182 % 180 = 2.
            s.at<uchar>(i, 0) = static_cast<uchar>((i * 7) % 180);
            s.at<uchar>(i, 1) = 255;
            // Brightness stays between 100 and 249, so no sample can be mistaken for black
            // padding.
            s.at<uchar>(i, 2) = static_cast<uchar>(100 + i % 150);
        }
        return s;
    }
    // The expected colour of one sample, converted alone as a 1 x 1 picture and so independent of
    // any tiling.
    static cv::Vec3b bgr_of(const cv::Mat& samples, int i) {
        cv::Mat one(1, 1, CV_8UC3, cv::Vec3b(samples.at<uchar>(i, 0), samples.at<uchar>(i, 1),
                                              samples.at<uchar>(i, 2)));
        cv::Mat out;
        cv::cvtColor(one, out, cv::COLOR_HSV2BGR);
        return out.at<cv::Vec3b>(0, 0);
    }

    RecordingWindows windows_;
};

TEST_F(DebugViewTest, SwitchedOffShowsAndWaitsForNothing) {
    settings::Constants::set("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW", false);
    processes::show_calibration_view("0 - Frame", cv::Mat(10, 20, CV_8UC3, cv::Scalar(1)));
    processes::show_hsv_samples("hsv", hsv_samples(10));
    EXPECT_TRUE(windows_.events.empty());
}

TEST_F(DebugViewTest, CalibrationImageIsEnlargedInBlocks) {
    cv::Mat image(10, 20, CV_8UC3);
    cv::randu(image, 0, 256);
    processes::show_calibration_view("2 - Face", image);
    processes::show_calibration_view("2 - Mask", image, 1);
    // An empty picture must cause neither a show nor a wait, so the counts below stay at two
    // pictures and four events.
    processes::show_calibration_view("empty", cv::Mat());

    ASSERT_EQ(windows_.shown.size(), 2u);
    EXPECT_EQ(windows_.events, (std::vector<std::string>{"show", "wait 1", "show", "wait 1"}));
    const cv::Mat& big = windows_.shown[0].image;
    EXPECT_EQ(windows_.shown[0].name, "2 - Face");
    // Without a scale argument the enlargement is 3: 20 x 10 becomes 60 x 30, width first.
    ASSERT_EQ(big.size(), cv::Size(60, 30));
    cv::Mat shrunk;
    // Nearest-neighbour shrinking takes one pixel from each 3 x 3 block, which gives back the
    // source if the blocks are right.
    cv::resize(big, shrunk, image.size(), 0, 0, cv::INTER_NEAREST);
    EXPECT_TRUE(same_pixels(shrunk, image));
    EXPECT_EQ(big.at<cv::Vec3b>(29, 59), image.at<cv::Vec3b>(9, 19));
    // Row 3 is the first of the second block and column 2 the last of the first, so a block edge
    // off by one shows here.
    EXPECT_EQ(big.at<cv::Vec3b>(3, 2), image.at<cv::Vec3b>(1, 0));
    EXPECT_TRUE(same_pixels(windows_.shown[1].image, image));
}

TEST_F(DebugViewTest, HsvSamplesAreTiledRowByRowAndPaddedBlack) {
    const cv::Mat samples = hsv_samples(100);
    processes::show_hsv_samples("1 - Skin Calibration - raw_roi_hsv", samples);
    ASSERT_EQ(windows_.shown.size(), 1u);
    const cv::Mat& img = windows_.shown[0].image;
    ASSERT_EQ(img.size(), cv::Size(256, 32));  // 4 rows of 32, scale 8
    // Samples in their order; the image library's vector and scalar
    // conversions may differ by one level.
    for (int i = 0; i < 100; ++i) {
        // Sample 33 belongs to row 1, column 1. The pixel read below is the bottom left one of its
        // block, at row 15, column 8.
        const int r = i / 32, c = i % 32;
        ASSERT_LE(cv::norm(img.at<cv::Vec3b>(r * 8 + 7, c * 8), bgr_of(samples, i), cv::NORM_INF), 1)
            << i;
    }
    // The last row holds 4 samples and 28 black pixels.
    EXPECT_EQ(cv::countNonZero(img(cv::Rect(4 * 8, 3 * 8, 28 * 8, 8)).reshape(1)), 0);
}

TEST_F(DebugViewTest, HsvTileWidthFollowsTheSampleCount) {
    struct Case {
        int n;
        int tile_width;
        int scale;
        cv::Size shown;
    };
    // The width is capped by the sample count and is at least 1, and the rows are rounded up. For
    // 5 samples, width -3 and scale 2 that is 1 column and 5 rows, shown as 2 x 10.
    const std::vector<Case> cases = {
        {10, 32, 8, {80, 8}},   // one row of 10, nothing added
        {5, 0, 8, {8, 40}},     // a width of 0 or below: one sample per row
        {5, -3, 2, {2, 10}},
        {7, 3, 1, {3, 3}},      // 2 full rows and one padded
    };
    for (const Case& c : cases) {
        windows_.shown.clear();
        processes::show_hsv_samples("hsv", hsv_samples(c.n), c.tile_width, c.scale);
        ASSERT_EQ(windows_.shown.size(), 1u) << c.n;
        EXPECT_EQ(windows_.shown[0].image.size(), c.shown) << c.n << " " << c.tile_width;
    }
    windows_.shown.clear();
    processes::show_hsv_samples("hsv", cv::Mat());
    EXPECT_TRUE(windows_.shown.empty());
}

}  // namespace
