// Motion JPEG frames decoded once, straight to BGR: every chroma layout
// webcams send, frames without their Huffman tables, damaged frames, and a
// Motion JPEG video file read as a camera.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "capture/camera_capture.h"
#include "capture/jpeg_codec.h"
#include "host/clock.h"
#include "tests/processes/capture_stage_support.h"

namespace {

using capture::ChromaSampling;

// A picture with colour and detail everywhere: chroma subsampling shows.
cv::Mat test_picture(cv::Size size = {320, 240}) {
    cv::Mat p(size, CV_8UC3);
    for (int y = 0; y < p.rows; ++y)
        for (int x = 0; x < p.cols; ++x)
            p.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / p.cols), static_cast<uchar>(y * 255 / p.rows),
                          static_cast<uchar>(((x / 8 + y / 8) % 2) * 200 + 20));
    return p;
}

// `jpeg` without its Huffman table segments, as many cameras send frames.
std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // start of image
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xDA) break;  // start of scan: the data follows
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
        at += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

bool decode(const std::vector<std::uint8_t>& jpeg, cv::Mat& out, std::string& error, int reduce = 1) {
    return capture::decode_jpeg_bgr(jpeg.data(), jpeg.size(), out, error, reduce);
}

TEST(JpegFrames, EveryChromaLayoutDecodesStraightToTheLibrarysBgr) {
    const cv::Mat picture = test_picture();
    for (ChromaSampling sampling : {ChromaSampling::k420, ChromaSampling::k422, ChromaSampling::k444}) {
        SCOPED_TRACE(static_cast<int>(sampling));
        const std::vector<std::uint8_t> jpeg = capture::encode_jpeg(picture, 90, sampling);
        cv::Mat ours;
        std::string error;
        ASSERT_TRUE(decode(jpeg, ours, error)) << error;
        ASSERT_EQ(ours.type(), CV_8UC3);
        ASSERT_EQ(ours.size(), picture.size());
        // The image library's own decoder gives the same picture; both are
        // near the original (the red checks' edges blur where the chroma
        // has half the resolution, most at 4:2:0).
        const cv::Mat library = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        EXPECT_LE(cv::norm(ours, library, cv::NORM_INF), 1.0);
        const double mean_error = sampling == ChromaSampling::k444 ? 4.0 : 16.0;
        EXPECT_LT(cv::norm(ours, picture, cv::NORM_L1) / static_cast<double>(picture.total() * 3), mean_error);

        // A frame without its Huffman tables decodes with the standard ones.
        cv::Mat bare;
        ASSERT_TRUE(decode(without_huffman_tables(jpeg), bare, error)) << error;
        EXPECT_LT(without_huffman_tables(jpeg).size(), jpeg.size());
        EXPECT_EQ(cv::norm(bare, ours, cv::NORM_INF), 0.0);

        // Half the size for less work; the memory of a picture of that size is used again.
        cv::Mat half(picture.rows / 2, picture.cols / 2, CV_8UC3);
        const std::uint8_t* memory = half.data;
        ASSERT_TRUE(decode(jpeg, half, error, 2)) << error;
        EXPECT_EQ(half.size(), cv::Size(picture.cols / 2, picture.rows / 2));
        EXPECT_EQ(half.data, memory);
    }
    cv::Mat out;
    std::string error;
    EXPECT_THROW(decode(capture::encode_jpeg(picture, 90, ChromaSampling::k420), out, error, 3), std::invalid_argument);
}

TEST(JpegFrames, WhatIsNoJpegImageIsRefusedAndACutFrameStillDecodes) {
    const std::vector<std::uint8_t> jpeg = capture::encode_jpeg(test_picture(), 90, ChromaSampling::k422);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"text", {'n', 'o', ' ', 'j', 'p', 'e', 'g', '!'}, false},
        {"the header alone", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20), false},
        {"the first half", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out;
        std::string error;
        EXPECT_EQ(decode(c.bytes, out, error), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(out.size(), cv::Size(320, 240));
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(JpegFrames, AMotionJpegFileGivesTheLibrarysFramesInOrder) {
    capture_test::TempDir dir;
    const std::string clip = (dir.path() / "clip.avi").string();
    capture_test::write_numbered_clip(clip, 12, 30.0);
    host::FakeClock clock{1'700'000'000.0};
    host::ScopedClock scoped{clock};

    capture::FileCapture file(clip, false);
    cv::VideoCapture library(clip);
    ASSERT_TRUE(file.isOpened());
    ASSERT_TRUE(library.isOpened());
    cv::Mat ours, theirs;
    int frames = 0;
    for (; file.read(ours); ++frames) {
        ASSERT_TRUE(library.read(theirs));
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(capture_test::frame_number(ours), frames);
        // Two decoders, the same picture within rounding of the colours.
        EXPECT_LT(cv::norm(ours, theirs, cv::NORM_L1) / static_cast<double>(ours.total() * 3), 1.5) << frames;
    }
    EXPECT_EQ(frames, 12);
    EXPECT_FALSE(library.read(theirs));
}

}  // namespace
