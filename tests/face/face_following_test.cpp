// Following the face on video with the real detector and landmark model:
// how many frames pass before a covered or departed face is reported lost,
// and that a face in view, moving a little, is never lost.
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face/face_detector.h"
#include "face/face_tracker.h"
#include "face/face_util.h"
#include "synthetic/synthetic_video.h"
#include "tests/support/face_fixtures.h"

namespace {

using face::FaceRect;

// The detector's upsampling, score threshold and largest searched picture as
// the face stage uses them.
constexpr int kUpsample = 1;
constexpr double kAdjustThreshold = 0.8;
constexpr int kDetectMaxRows = 240;
// About a second of a 30 fps camera.
constexpr int kLossBoundFrames = 30;

// The face stage's search, frame by frame: the face is followed from its
// landmarks while that holds (place, size, look and skin), else the detector
// looks. The skin range is calibrated once, from the first face found, four
// standard deviations either side of its mean HSV.
class FaceSearch {
public:
    FaceSearch(face::FaceDetector& detector, face::LandmarkPredictor& predictor, std::int64_t interval)
        : detector_(detector), predictor_(predictor), follower_(interval) {}

    // True when this analysis frame has one usable face.
    bool found(const cv::Mat& frame) {
        const cv::Mat gray = face_test::gray_of(frame);
        if (!follower_.must_detect()) {
            const face::Landmarks shape = face::shape_to_array(predictor_.predict(gray, follower_.rect()));
            if (follower_.follow(shape, gray)) {
                if (follower_.skin_holds(skin_pixels(frame, shape))) return true;
                follower_.lose();
            }
        }
        ++detections_;
        const face::FaceDetections d = face::detect_faces(detector_, gray, kDetectMaxRows, kUpsample, kAdjustThreshold);
        if (d.rects.size() != 1) {
            follower_.lose();
            return false;
        }
        if (!first_face_) calibrate(frame, d.rects[0]);
        const face::Landmarks shape = face::shape_to_array(predictor_.predict(gray, d.rects[0]));
        const std::int64_t skin = skin_pixels(frame, shape);
        follower_.start(d.rects[0], d.scores[0], shape, skin, gray);
        if (skin > 0) return true;
        follower_.lose();
        return false;
    }

    int detections() const { return detections_; }
    // Where the first face was found, in the analysis frame.
    cv::Rect first_face() const { return first_face_.value_or(cv::Rect()); }

private:
    void calibrate(const cv::Mat& frame, const FaceRect& rect) {
        first_face_ = face::rect_to_bb(rect, frame.size());
        cv::Mat hsv;
        cv::cvtColor(frame(*first_face_), hsv, cv::COLOR_BGR2HSV);
        cv::Scalar mean, sd;
        cv::meanStdDev(hsv, mean, sd);
        for (int c = 0; c < 3; ++c) {
            low_[c] = cv::saturate_cast<uchar>(std::floor(mean[c] - 4 * sd[c]));
            high_[c] = cv::saturate_cast<uchar>(std::floor(mean[c] + 4 * sd[c]));
        }
    }

    std::int64_t skin_pixels(const cv::Mat& frame, const face::Landmarks& shape) const {
        cv::Mat face;
        cv::bitwise_and(frame, face::skin_region(frame.size(), shape), face);
        return face::image_to_array(face::apply_mask(face, low_, high_).first).rows;
    }

    face::FaceDetector& detector_;
    face::LandmarkPredictor& predictor_;
    face::FaceFollower follower_;
    int detections_ = 0;
    std::optional<cv::Rect> first_face_;
    face::HsvBound low_, high_;
};

class FollowingOnVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        detector_ = face::make_frontal_face_detector().release();
        predictor_ = face::load_shape_predictor(face_test::model_path()).release();
    }
    static void TearDownTestSuite() {
        delete detector_;
        delete predictor_;
    }

    // The analysis frames (a third of the size, as the capture stage makes
    // them) of the synthetic pulse video: the sample face with its pulse,
    // camera noise and a small drift.
    static std::vector<cv::Mat> analysis_frames(synth::PulseVideoOptions o) {
        const synth::PulseVideo video(o);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < video.frame_count(); ++i) frames.push_back(face_test::analysis_copy(video.frame(i)));
        return frames;
    }

    static face::FaceDetector* detector_;
    static face::LandmarkPredictor* predictor_;
};
face::FaceDetector* FollowingOnVideo::detector_ = nullptr;
face::LandmarkPredictor* FollowingOnVideo::predictor_ = nullptr;

// Skin colour with the camera's noise, blurred into the soft texture of a
// hand, with darker creases.
cv::Mat hand_texture(cv::Size size, cv::Scalar skin, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat hand(size, CV_8UC3);
    rng.fill(hand, cv::RNG::NORMAL, skin, cv::Scalar(14, 14, 14));
    cv::GaussianBlur(hand, hand, cv::Size(), 2.0);
    for (int y = size.height / 5; y < size.height; y += size.height / 5)
        cv::line(hand, {0, y}, {size.width, y + size.height / 12}, skin * 0.75, 2, cv::LINE_AA);
    return hand;
}

// An elliptical hand (`hand` cut to an ellipse) laid over `frame` with its
// centre at `centre`.
cv::Mat with_hand(const cv::Mat& frame, const cv::Mat& hand, cv::Point centre) {
    cv::Mat out = frame.clone();
    cv::Mat inside(frame.size(), CV_8UC1, cv::Scalar(0));
    cv::ellipse(inside, centre, cv::Size(hand.cols / 2, hand.rows / 2), 0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::Mat placed(frame.size(), frame.type(), cv::Scalar::all(0));
    const cv::Rect at(centre.x - hand.cols / 2, centre.y - hand.rows / 2, hand.cols, hand.rows);
    const cv::Rect visible = at & cv::Rect({0, 0}, frame.size());
    hand(visible - at.tl()).copyTo(placed(visible));
    placed.copyTo(out, inside);
    return out;
}

TEST_F(FollowingOnVideo, ACoveredOrDepartedFaceIsReportedLostWithinASecond) {
    // A 1280x720 camera: its analysis frames are as tall as the detector's
    // largest search.
    synth::PulseVideoOptions o;
    o.width = 1280;
    o.height = 720;
    o.seconds = 3.4;
    const std::vector<cv::Mat> frames = analysis_frames(o);

    // Where the face is and its skin colour, from a search of the first frame.
    FaceSearch probe(*detector_, *predictor_, 1);
    ASSERT_TRUE(probe.found(frames[0]));
    const cv::Rect face = probe.first_face();
    const cv::Point centre = (face.tl() + face.br()) / 2;
    const cv::Rect cheeks(face.x + face.width / 4, face.y + face.height / 2, face.width / 2, face.height / 4);
    const cv::Scalar skin = cv::mean(frames[0](cheeks));
    const cv::Size hand_size(face.width * 3 / 2, face.height * 2);
    const cv::Mat flat_hand(hand_size, CV_8UC3, skin);
    const cv::Mat textured_hand = hand_texture(hand_size, skin, 7);
    const cv::Scalar wall = cv::mean(frames[0](cv::Rect(frames[0].cols - 40, 20, 30, 60)));

    // Frame `k` of the cover (0: its first frame) laid over the video's frame.
    using Cover = std::function<cv::Mat(const cv::Mat&, int)>;
    const int slide_frames = 8;
    const Cover flat = [&](const cv::Mat& f, int) { return with_hand(f, flat_hand, centre); };
    const Cover textured = [&](const cv::Mat& f, int) { return with_hand(f, textured_hand, centre); };
    const Cover sliding_in = [&](const cv::Mat& f, int k) {
        const int start_x = -hand_size.width / 2;
        const int x = start_x + (centre.x - start_x) * std::min(k + 1, slide_frames) / slide_frames;
        return with_hand(f, textured_hand, {x, centre.y});
    };
    const Cover left = [&](const cv::Mat& f, int k) {
        cv::Mat empty(f.size(), f.type());
        cv::RNG(100 + k).fill(empty, cv::RNG::NORMAL, wall, cv::Scalar(2, 2, 2));
        return empty;
    };
    const Cover walking_out = [&](const cv::Mat& f, int k) {
        cv::Mat out(f.size(), f.type(), wall);
        const int shift = 30 * (k + 1);
        if (shift < f.cols) f.colRange(shift, f.cols).copyTo(out.colRange(0, f.cols - shift));
        return out;
    };
    struct Case {
        const char* what;
        Cover cover;
    } cases[] = {
        {"a flat skin-coloured hand held over the face", flat}, {"a textured hand held over the face", textured},
        {"a hand sliding in from the side", sliding_in},        {"the person gone, only the wall left", left},
        {"the person walking out of the picture", walking_out},
    };
    for (const std::int64_t interval : {10, 60}) {
        // The cover comes on the frame after a scheduled detection, the
        // longest wait for the next one.
        const int cover_from = static_cast<int>((40 + interval - 1) / interval * interval) + 1;
        ASSERT_GT(static_cast<int>(frames.size()), cover_from + kLossBoundFrames + 3);
        for (const auto& c : cases) {
            FaceSearch search(*detector_, *predictor_, interval);
            for (int i = 0; i < cover_from; ++i)
                ASSERT_TRUE(search.found(frames[i])) << c.what << ": the face is lost before the cover, frame " << i;
            // Frames from the cover's first one until the face is reported lost.
            int until_lost = -1;
            int k = 0;
            for (; k <= kLossBoundFrames && cover_from + k < static_cast<int>(frames.size()); ++k) {
                if (!search.found(c.cover(frames[cover_from + k], k))) {
                    until_lost = k + 1;
                    break;
                }
            }
            std::printf("detection every %lld frames, %s: lost on covered frame %d\n", static_cast<long long>(interval),
                        c.what, until_lost);
            EXPECT_GE(until_lost, 1) << c.what << ", detection every " << interval;
            EXPECT_LE(until_lost, kLossBoundFrames) << c.what << ", detection every " << interval;
            // And it stays lost while the cover stays.
            for (int rest = 1; rest <= 3 && cover_from + k + rest < static_cast<int>(frames.size()); ++rest)
                EXPECT_FALSE(search.found(c.cover(frames[cover_from + k + rest], k + rest)))
                    << c.what << ": found again under the cover";
        }
    }
}

TEST_F(FollowingOnVideo, AFaceInViewMovingALittleIsNeverLostAndMostlyFollowed) {
    // Ten seconds of a 640x480 camera, the face drifting on a small ellipse,
    // the light slowly brightening and dimming.
    synth::PulseVideoOptions o;
    o.seconds = 10.0;
    o.motion_px = 4.0;
    o.drift_percent = 5.0;
    o.drift_hz = 0.2;
    const std::vector<cv::Mat> frames = analysis_frames(o);
    for (const std::int64_t interval : {10, 60}) {
        FaceSearch search(*detector_, *predictor_, interval);
        int lost = 0;
        for (const cv::Mat& f : frames) lost += search.found(f) ? 0 : 1;
        std::printf("detection every %lld frames: %d of %zu frames lost, %d detections\n",
                    static_cast<long long>(interval), lost, frames.size(), search.detections());
        EXPECT_EQ(lost, 0) << "detection every " << interval;
        // The detector runs on its schedule, not on every frame: following
        // does not give up on a face in view.
        const int scheduled = static_cast<int>((static_cast<std::int64_t>(frames.size()) + interval - 1) / interval);
        EXPECT_LE(search.detections(), scheduled + 1) << "detection every " << interval;
    }
}

}  // namespace
