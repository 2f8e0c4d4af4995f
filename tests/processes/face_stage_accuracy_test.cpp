// The face and skin stage on synthetic video with a known pulse, with the
// real face detector and landmark model.
#include <cmath>
#include <cstdio>
#include <numeric>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "settings/constants.h"
#include "synthetic/synthetic_video.h"
#include "tests/processes/face_stage_harness.h"

namespace {

using face_test::correlation;
using synth::Modulation;
using synth::PulseVideo;
using synth::PulseVideoOptions;
using face_test::StageRun;

// Least-squares slope of y on x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxy / sxx;
}

// The stage's pulse samples after `skip_s` seconds, beside the generator's
// pulse wave and expected green/red ratio for the same frames.
struct Traces {
    std::vector<double> sample, wave, ratio;
    int bad_faces = 0;
};

Traces run_stage_on(const PulseVideo& video, double skip_s) {
    StageRun s;
    s.models.real_detector = true;
    s.models.real_landmarks = true;
    s.follow_faces_as_configured();
    for (int i = 0; i < video.frame_count(); ++i) s.feed->add_frame(face_test::analysis_copy(video.frame(i)));
    s.feed->add_end();
    s.run();
    EXPECT_EQ(s.failure, "");

    const synth::GroundTruth& g = video.truth();
    const std::vector<double> expected = g.expected_green_red_ratio();
    const auto msgs = s.messages();
    EXPECT_GT(msgs.size(), static_cast<std::size_t>(video.frame_count() - 5));
    Traces t;
    for (std::size_t k = 0; k < msgs.size(); ++k) {
        const int frame = s.output->taken_at_put[k] - 1;  // the frame of this pass
        if (msgs[k].phys_data_dict.bad_face) ++t.bad_faces;
        if (g.frame_times[frame] < skip_s) continue;
        t.sample.push_back(msgs[k].phys_data_dict.pulse_wave);
        t.wave.push_back(g.pulse[frame]);
        t.ratio.push_back(expected[frame]);
    }
    return t;
}

PulseVideoOptions camera_640x480(double seconds) {
    PulseVideoOptions o;
    o.face = face_test::sample_face();
    o.seconds = seconds;
    o.motion_px = 0;  // a still face
    return o;
}

TEST(ProcessAAccuracy, PulseSampleFollowsTheSkinColourPulse) {
    const PulseVideo video(camera_640x480(10.0));
    const Traces t = run_stage_on(video, 2.0);
    const double r = correlation(t.sample, t.ratio);
    std::printf("pulse sample vs known pulse: correlation %.4f over %zu frames, %d bad faces\n", r, t.sample.size(),
                t.bad_faces);
    RecordProperty("correlation", std::to_string(r));
    EXPECT_GE(r, 0.9);
    EXPECT_EQ(t.bad_faces, 0);
}

TEST(ProcessAAccuracy, BrightnessChangeIsNotTakenForAPulse) {
    PulseVideoOptions o = camera_640x480(8.0);
    // Exposed so that no skin clips at 255: a clipped red channel cannot
    // follow the light, and the green/red ratio would then move with it.
    o.exposure = 0.85;
    const Traces pulse = run_stage_on(PulseVideo(o), 2.0);
    o.modulation = Modulation::brightness;
    o.brightness_depth = 0.02;  // twice the pulse's colour change
    const Traces light = run_stage_on(PulseVideo(o), 2.0);

    const double r = correlation(light.sample, light.wave);
    // How far the sample moves per unit of the wave, against the pulse run.
    const double leak = std::abs(slope(light.wave, light.sample)) / std::abs(slope(pulse.wave, pulse.sample));
    std::printf("brightness-only: correlation with the wave %.4f, response %.4f of the pulse's\n", r, leak);
    EXPECT_LT(std::abs(r), 0.3);
    EXPECT_LT(leak, 0.1);
}

TEST(ProcessAAccuracy, FaceCutByTheFrameEdgeIsMeasuredInsideTheFrame) {
    // The detector's rectangle reaches past the left edge of the analysis
    // frame; calibration uses the part inside, the skin region is clipped.
    PulseVideoOptions o = camera_640x480(3.0);
    o.offset_x = -250;
    const PulseVideo video(o);
    StageRun s;
    s.models.real_detector = true;
    s.models.real_landmarks = true;
    s.follow_faces_as_configured();
    for (int i = 0; i < video.frame_count(); ++i) s.feed->add_frame(face_test::analysis_copy(video.frame(i)));
    s.feed->add_end();
    const std::string out = s.run();
    ASSERT_EQ(s.failure, "");
    EXPECT_NE(out.find("ProcessAWorker.run() - Skin mask calibrated from raw_roi: low=["), std::string::npos) << out;
    const auto msgs = s.messages();
    ASSERT_FALSE(msgs.empty());
    int good = 0;
    for (const auto& m : msgs) {
        const double px = m.phys_data_dict.skin_mask_px.to_real();
        if (!m.phys_data_dict.bad_face) {
            ++good;
            EXPECT_GT(px, 100);
            EXPECT_TRUE(std::isfinite(m.phys_data_dict.pulse_wave));
        }
    }
    EXPECT_GT(good, static_cast<int>(msgs.size()) * 9 / 10);
}

// The skin region of a pass: where its face image is not blank.
cv::Mat region_of(const processes::AnalysisMessage& m) {
    cv::Mat gray;
    cv::cvtColor(m.display_dict.face.value(), gray, cv::COLOR_BGR2GRAY);
    return gray > 0;
}

double overlap(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b);
    const double either = cv::countNonZero(a | b);
    return either > 0 ? both / either : 1.0;
}

TEST(ProcessAAccuracy, FollowingTheFaceBetweenDetectionsFindsTheSameSkinAsDetectingEveryFrame) {
    // A face moving on an ellipse of a tenth of the frame height, a turn in
    // two seconds. The reference detects on every frame in the analysis
    // frame itself; the session's own schedule follows the face between
    // detections and searches large frames in a reduced copy.
    for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
        PulseVideoOptions o = camera_640x480(3.0);
        o.width = camera.width;
        o.height = camera.height;
        o.motion_px = 0.1 * camera.height;
        o.motion_hz = 0.5;
        const PulseVideo video(o);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < video.frame_count(); ++i) frames.push_back(face_test::analysis_copy(video.frame(i)));
        auto run = [&](bool reference) {
            StageRun s;
            s.debug_pictures = true;  // the face pictures show the skin region
            s.models.real_detector = true;
            s.models.real_landmarks = true;
            if (reference) {
                settings::Constants::set("FACE_DETECT_MAX_ROWS", 0);
            } else {
                s.follow_faces_as_configured();
            }
            for (const cv::Mat& f : frames) s.feed->add_frame(f);
            s.feed->add_end();
            s.run();
            EXPECT_EQ(s.failure, "");
            return s.messages();
        };
        const auto every = run(true);
        const auto followed = run(false);
        ASSERT_EQ(followed.size(), every.size()) << camera;
        ASSERT_GT(every.size(), 60u) << camera;
        double worst = 1.0, sum = 0.0, worst_px = 0.0;
        std::vector<double> a, b;
        for (std::size_t k = 0; k < every.size(); ++k) {
            const processes::MeasurementRecord& e = every[k].phys_data_dict;
            const processes::MeasurementRecord& f = followed[k].phys_data_dict;
            ASSERT_FALSE(e.bad_face) << camera << " pass " << k;
            ASSERT_FALSE(f.bad_face) << camera << " pass " << k;
            const double iou = overlap(region_of(every[k]), region_of(followed[k]));
            worst = std::min(worst, iou);
            sum += iou;
            const double px_e = e.skin_mask_px.to_real(), px_f = f.skin_mask_px.to_real();
            worst_px = std::max(worst_px, std::abs(px_f - px_e) / px_e);
            a.push_back(e.pulse_wave);
            b.push_back(f.pulse_wave);
        }
        const double mean = sum / static_cast<double>(every.size());
        const double r = correlation(a, b);
        std::printf("camera %dx%d: skin region overlap mean %.3f, worst %.3f; skin pixels differ by %.1f%% at most; "
                    "pulse samples correlate %.4f\n",
                    camera.width, camera.height, mean, worst, 100 * worst_px, r);
        EXPECT_GE(mean, 0.95) << camera;
        EXPECT_GE(worst, 0.85) << camera;
        EXPECT_LE(worst_px, 0.15) << camera;
        EXPECT_GE(r, 0.95) << camera;
    }
}

}  // namespace
