// The synthetic pulse video: beat times, the colour it puts on the skin,
// noise, determinism, lossless writing and the ground truth beside it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "synthetic/synthetic_video.h"
#include "tests/support/face_fixtures.h"

namespace {

using face_test::correlation;
using app::synth::GroundTruth;
using app::synth::Modulation;
using app::synth::PulseVideo;
using app::synth::PulseVideoOptions;

PulseVideoOptions small(double seconds = 2.0) {
    PulseVideoOptions o;
    o.face = face_test::sample_face();
    o.width = 320;
    o.height = 240;
    o.seconds = seconds;
    return o;
}

TEST(SyntheticVideo, BeatIntervalsFollowHeartRateAndBreathing) {
    PulseVideoOptions o = small(60.0);
    o.heart_rate_bpm = 60.0;
    o.breathing_hz = 0.2;
    o.rsa_depth_ms = 100.0;
    o.first_beat_s = 0.5;
    const GroundTruth g = PulseVideo(o).truth();

    EXPECT_DOUBLE_EQ(g.beat_times.front(), 0.5);
    ASSERT_EQ(g.ibis_ms.size() + 1, g.beat_times.size());
    for (std::size_t k = 0; k < g.ibis_ms.size(); ++k) {
        // Each interval is set by the breathing phase at its first beat.
        const double expected = 1000.0 + 50.0 * std::sin(2 * M_PI * 0.2 * g.beat_times[k]);
        EXPECT_NEAR(g.ibis_ms[k], expected, 1e-6) << "beat " << k;
    }
    const auto [lo, hi] = std::minmax_element(g.ibis_ms.begin(), g.ibis_ms.end());
    EXPECT_NEAR(*hi - *lo, 100.0, 5.0);  // peak to trough over the breaths
    EXPECT_NEAR(60.0 * g.ibis_ms.size() / (g.beat_times.back() - g.beat_times.front()), 60.0, 0.5);
    EXPECT_LT(g.beat_times.back(), 60.0);

    // The wave peaks at each beat and rests between beats.
    ASSERT_EQ(g.frame_count(), 1800);
    for (double beat : g.beat_times) {
        const auto i = static_cast<std::size_t>(std::lround(beat * o.fps));
        if (i >= g.pulse.size()) continue;
        EXPECT_GT(g.pulse[i], 0.9) << "beat at " << beat;
    }
    EXPECT_DOUBLE_EQ(app::synth::pulse_wave_shape(0.0), 1.0);
    EXPECT_LT(app::synth::pulse_wave_shape(0.7), 0.05);
}

TEST(SyntheticVideo, SkinColourFollowsThePulseAndTheRestStaysPut) {
    PulseVideoOptions o = small(4.0);
    o.noise_sigma = 0;
    o.motion_px = 0;
    const PulseVideo video(o);
    const GroundTruth& g = video.truth();
    cv::Mat skin_mask, still_mask;
    cv::compare(video.skin_weight(), 0.99, skin_mask, cv::CMP_GT);
    cv::compare(video.skin_weight(), 0.0, still_mask, cv::CMP_EQ);
    ASSERT_GT(cv::countNonZero(skin_mask), 2000);

    std::vector<double> ratio;
    const cv::Mat first = video.frame(0);
    for (int i = 0; i < video.frame_count(); ++i) {
        const cv::Mat f = video.frame(i);
        const cv::Scalar m = cv::mean(f, skin_mask);
        ratio.push_back(m[1] / m[2]);
        // Non-skin pixels never change.
        EXPECT_EQ(cv::norm(f, first, cv::NORM_INF, still_mask), 0.0) << "frame " << i;
    }
    EXPECT_GT(correlation(ratio, g.expected_green_red_ratio()), 0.97);
    // Green darkens most at the peak, red least.
    const auto peak = std::max_element(g.pulse.begin(), g.pulse.end()) - g.pulse.begin();
    EXPECT_LT(g.gain_g[peak], g.gain_b[peak]);
    EXPECT_LT(g.gain_b[peak], g.gain_r[peak]);
    EXPECT_LT(g.gain_r[peak], 1.0);
}

TEST(SyntheticVideo, BrightnessModeScalesEveryChannelOfTheWholeFrame) {
    PulseVideoOptions o = small(2.0);
    o.noise_sigma = 0;
    o.motion_px = 0;
    o.modulation = Modulation::brightness;
    o.brightness_depth = 0.05;
    const PulseVideo video(o);
    const GroundTruth& g = video.truth();
    const auto peak = std::max_element(g.pulse.begin(), g.pulse.end()) - g.pulse.begin();
    const auto rest = std::min_element(g.pulse.begin(), g.pulse.end()) - g.pulse.begin();
    EXPECT_EQ(g.gain_g[peak], g.gain_r[peak]);
    EXPECT_EQ(g.gain_g[peak], g.gain_b[peak]);
    // Over the pixels that stay clear of saturation.
    const cv::Mat dim_frame = video.frame(static_cast<int>(rest));
    cv::Mat unclipped;
    cv::inRange(dim_frame, cv::Scalar::all(10), cv::Scalar::all(230), unclipped);
    const cv::Scalar bright = cv::mean(video.frame(static_cast<int>(peak)), unclipped);
    const cv::Scalar dim = cv::mean(dim_frame, unclipped);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(bright[c] / dim[c], g.gain_g[peak] / g.gain_g[rest], 0.003) << c;
}

TEST(SyntheticVideo, NoiseMotionAndSeedAreAsAsked) {
    PulseVideoOptions o = small(1.0);
    o.motion_px = 0;
    o.noise_sigma = 0;
    const cv::Mat clean = PulseVideo(o).frame(10);
    o.noise_sigma = 3.0;
    const PulseVideo noisy(o);
    cv::Mat diff;
    cv::subtract(noisy.frame(10), clean, diff, cv::noArray(), CV_32F);
    cv::Mat unclipped;  // noise cannot go past 0 or 255
    cv::inRange(clean.reshape(1), 20, 235, unclipped);
    cv::Scalar mean, sd;
    cv::meanStdDev(diff.reshape(1), mean, sd, unclipped);
    EXPECT_NEAR(mean[0], 0.0, 0.05);
    EXPECT_NEAR(sd[0], 3.0, 0.15);

    // Same frame on every call; another frame or another seed has other noise.
    EXPECT_EQ(cv::norm(noisy.frame(10), noisy.frame(10), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(noisy.frame(10), noisy.frame(11), cv::NORM_L1), 0.0);
    o.seed = 2;
    EXPECT_GT(cv::norm(PulseVideo(o).frame(10), noisy.frame(10), cv::NORM_L1), 0.0);

    // Motion shifts the picture by the recorded amount (sub-pixel).
    o.noise_sigma = 0;
    o.motion_px = 4.0;
    const PulseVideo moving(o);
    const GroundTruth& g = moving.truth();
    const cv::Mat_<float> still(face_test::gray_of(clean));
    for (int i : {0, 7}) {
        const cv::Point2d shift = cv::phaseCorrelate(still, cv::Mat_<float>(face_test::gray_of(moving.frame(i))));
        EXPECT_NEAR(shift.x, g.shift_x[i], 0.3) << i;
        EXPECT_NEAR(shift.y, g.shift_y[i], 0.3) << i;
    }
}

TEST(SyntheticVideo, WritesLosslesslyWithTheGroundTruthBeside) {
    face_test::TempDir dir;
    PulseVideoOptions o = small(0.5);
    o.width = 160;
    o.height = 120;
    const PulseVideo video(o);
    using app::synth::VideoCodec;
    const std::vector<std::pair<std::string, VideoCodec>> forms = {{"clip.mkv", VideoCodec::ffv1},
                                                                   {"clip.avi", VideoCodec::ffv1},
                                                                   {"frames/", VideoCodec::ffv1},
                                                                   {"fast.mkv", VideoCodec::huffyuv_rgb},
                                                                   {"fast.avi", VideoCodec::huffyuv_rgb}};
    for (const auto& [name, codec] : forms) {
        const std::string path = (dir.path() / name).string();
        app::synth::write_pulse_video(video, path, codec);
        if (!name.ends_with("/")) {
            // Stored in the codec asked for.
            cv::VideoCapture cap(path, cv::CAP_FFMPEG);
            ASSERT_TRUE(cap.isOpened()) << name;
            const int fourcc = codec == VideoCodec::ffv1 ? cv::VideoWriter::fourcc('F', 'F', 'V', '1')
                                                         : cv::VideoWriter::fourcc('F', 'F', 'V', 'H');
            EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FOURCC)), fourcc) << name;
        }
        const std::vector<cv::Mat> frames = app::synth::read_video_frames(path);
        ASSERT_EQ(static_cast<int>(frames.size()), video.frame_count()) << name;
        for (int i = 0; i < video.frame_count(); ++i)
            ASSERT_EQ(cv::norm(frames[i], video.frame(i), cv::NORM_INF), 0.0) << name << " frame " << i;

        const GroundTruth back = app::synth::load_ground_truth(app::synth::ground_truth_path(path));
        EXPECT_EQ(back.beat_times, video.truth().beat_times) << name;
        EXPECT_EQ(back.pulse, video.truth().pulse) << name;
        EXPECT_EQ(back.gain_r, video.truth().gain_r) << name;
        EXPECT_EQ(back.options.heart_rate_bpm, o.heart_rate_bpm) << name;
        EXPECT_EQ(back.options.modulation, o.modulation) << name;
    }
    EXPECT_EQ(app::synth::ground_truth_path("/x/clip.mkv"), "/x/clip.truth.json");
    EXPECT_EQ(app::synth::ground_truth_path("/x/frames/"), "/x/frames.truth.json");
}

TEST(SyntheticVideo, ACameraThatDropsAndJittersIsWrittenWithItsOwnFrameTimes) {
    PulseVideoOptions o = small(3.0);
    o.width = 160;
    o.height = 120;
    o.drop_share = 0.1;
    o.jitter_ms = 8.0;
    const PulseVideo video(o);
    const GroundTruth& g = video.truth();
    ASSERT_TRUE(g.variable_timing());
    // About a tenth of the 90 frames gone; every time a whole millisecond
    // within 8 ms of a frame's due time, and increasing.
    EXPECT_GT(g.frame_count(), 70);
    EXPECT_LT(g.frame_count(), 88);
    for (int i = 0; i < g.frame_count(); ++i) {
        const double ms = g.frame_times[i] * 1000.0;
        EXPECT_NEAR(ms, std::round(ms), 1e-6) << i;
        const double slot = std::round(g.frame_times[i] * o.fps);
        EXPECT_LE(std::abs(ms - 1000.0 * slot / o.fps), 8.5) << i;
        if (i > 0) EXPECT_GT(g.frame_times[i], g.frame_times[i - 1]) << i;
    }
    // The wave is taken at each frame's own time.
    for (int i = 0; i < g.frame_count(); ++i) {
        const double t = g.frame_times[i];
        const auto next = std::upper_bound(g.beat_times.begin(), g.beat_times.end(), t);
        if (next == g.beat_times.begin() || next == g.beat_times.end()) continue;
        const double phi = (t - *(next - 1)) / (*next - *(next - 1));
        EXPECT_NEAR(g.pulse[i], app::synth::pulse_wave_shape(phi), 1e-9) << i;
    }

    // The file carries the times: a reader sees each frame, unchanged, at
    // its own time.
    face_test::TempDir dir;
    const std::string path = (dir.path() / "clip.mkv").string();
    app::synth::write_pulse_video(video, path);
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    cv::Mat f;
    int n = 0;
    for (; cap.read(f); ++n) {
        ASSERT_LT(n, g.frame_count());
        EXPECT_NEAR(cap.get(cv::CAP_PROP_POS_MSEC), g.frame_times[n] * 1000.0, 1e-6) << n;
        ASSERT_EQ(cv::norm(f, video.frame(n), cv::NORM_INF), 0.0) << n;
    }
    EXPECT_EQ(n, g.frame_count());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // video and truth only
    const GroundTruth back = app::synth::load_ground_truth(app::synth::ground_truth_path(path));
    EXPECT_EQ(back.frame_times, g.frame_times);
    EXPECT_EQ(back.options.drop_share, 0.1);
    EXPECT_EQ(back.options.jitter_ms, 8.0);
    // An AVI cannot carry the times.
    EXPECT_THROW(app::synth::write_pulse_video(video, (dir.path() / "clip.avi").string()), std::invalid_argument);
}

TEST(SyntheticVideo, DicroticWaveHeartRateRampBreathingChangeAndLightDrift) {
    // Dicrotic wave: after the systolic peak the wave falls into a notch and
    // rises again to about the asked depth; without it, it only falls.
    for (double depth : {0.0, 0.35, 0.6}) {
        SCOPED_TRACE(depth);
        double notch = 1.0, wave = 0.0;
        for (double phi = 0.15; phi <= 0.3; phi += 0.001) notch = std::min(notch, app::synth::pulse_wave_shape(phi, depth));
        for (double phi = 0.3; phi <= 0.45; phi += 0.001) wave = std::max(wave, app::synth::pulse_wave_shape(phi, depth));
        if (depth == 0.0) {
            EXPECT_LT(wave, notch);
        } else {
            EXPECT_GT(wave, notch + 0.02);
            EXPECT_NEAR(wave, depth, 0.1);
        }
        EXPECT_DOUBLE_EQ(app::synth::pulse_wave_shape(0.0, depth), 1.0);
    }

    // Heart-rate ramp 60 -> 90 bpm over 10 s from 20 s, then held.
    PulseVideoOptions o = small(40.0);
    o.heart_rate_bpm = 60;
    o.rsa_depth_ms = 0;
    o.hr_ramp_bpm = 30;
    o.hr_ramp_s = 10;
    o.hr_ramp_start_s = 20;
    GroundTruth g = PulseVideo(o).truth();
    for (std::size_t k = 0; k < g.ibis_ms.size(); ++k) {
        const double t = g.beat_times[k];
        if (t < 20) EXPECT_NEAR(g.ibis_ms[k], 1000.0, 1e-6) << t;
        if (t > 30) EXPECT_NEAR(g.ibis_ms[k], 60000.0 / 90, 1e-6) << t;
        if (t > 21 && t < 29) {
            EXPECT_LT(g.ibis_ms[k], 1000.0) << t;
            EXPECT_GT(g.ibis_ms[k], 60000.0 / 90) << t;
        }
    }

    // Breathing sweeping 0.15 -> 0.30 Hz over 20 s and back: 9 breaths in
    // 40 s, each as long as the rates allow; the intervals peak in each.
    o = small(40.0);
    o.breathing_hz = 0.15;
    o.breathing_change_hz = 0.15;
    o.breathing_sweep_s = 20;
    g = PulseVideo(o).truth();
    ASSERT_EQ(g.breath_times.size(), 10u);  // breath starts, the first at 0
    EXPECT_NEAR(g.breath_times.front(), 0.0, 1e-9);
    for (std::size_t k = 0; k + 1 < g.breath_times.size(); ++k) {
        const double length = g.breath_times[k + 1] - g.breath_times[k];
        EXPECT_GT(length, 1 / 0.30) << k;
        EXPECT_LT(length, 1 / 0.15) << k;
    }
    EXPECT_LT(g.breath_times[5] - g.breath_times[4], g.breath_times[1] - g.breath_times[0]);

    // Light drift: the whole frame follows 1 + 5% sin(2 pi 0.05 t).
    o = small(10.0);
    o.pulse_depth = 0;
    o.noise_sigma = 0;
    o.motion_px = 0;
    o.exposure = 0.8;
    o.drift_percent = 5;
    o.drift_hz = 0.05;
    const PulseVideo drifting(o);
    const double base = cv::mean(drifting.frame(0))[1];
    EXPECT_NEAR(drifting.truth().light[150], 1.05, 1e-9);  // 5 s: a quarter turn
    EXPECT_NEAR(cv::mean(drifting.frame(150))[1] / base, 1.05, 0.003);

    // All of it goes through the ground truth file and back.
    const GroundTruth back = app::synth::ground_truth_from_json(app::synth::to_json(drifting.truth()));
    EXPECT_EQ(back.light, drifting.truth().light);
    EXPECT_EQ(back.breath_times, drifting.truth().breath_times);
    EXPECT_EQ(back.options.drift_percent, 5.0);
    EXPECT_EQ(back.options.dicrotic_depth, o.dicrotic_depth);
    EXPECT_EQ(app::synth::to_json(back), app::synth::to_json(drifting.truth()));
}

TEST(SyntheticVideo, RefusesBadInputWithAClearError) {
    PulseVideoOptions o = small();
    o.face = cv::Mat();
    o.face_path = "/nonexistent/face.jpg";
    try {
        PulseVideo v(o);
        ADD_FAILURE() << "made a video without a face";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/face.jpg"), std::string::npos) << e.what();
    }
    o = small();
    o.fps = 0;
    EXPECT_THROW(PulseVideo{o}, std::invalid_argument);
    o = small();
    o.rsa_depth_ms = 900;  // intervals would collapse
    EXPECT_THROW(PulseVideo{o}, std::invalid_argument);
    for (const auto& bad : std::vector<std::function<void(PulseVideoOptions&)>>{
             [](PulseVideoOptions& p) { p.drop_share = 1.0; },
             [](PulseVideoOptions& p) { p.jitter_ms = 20.0; },  // beyond half a frame at 30 fps
             [](PulseVideoOptions& p) { p.breathing_change_hz = -0.3; },  // the rate would reach 0
             [](PulseVideoOptions& p) {
                 p.hr_ramp_bpm = 200;  // intervals shorter than the RSA swing
                 p.rsa_depth_ms = 250;
             },
         }) {
        o = small();
        bad(o);
        EXPECT_THROW(PulseVideo{o}, std::invalid_argument);
    }

    const PulseVideo video(small(0.1));
    face_test::TempDir dir;
    EXPECT_THROW(app::synth::write_pulse_video(video, (dir.path() / "clip.mp4").string()), std::invalid_argument);
    // The encoder program failing, or missing, is an error (no hang, no
    // signal for the writer's process) and leaves no file behind.
    using app::synth::VideoCodec;
    const std::string nowhere = (dir.path() / "no-such-folder" / "clip.mkv").string();
    EXPECT_THROW(app::synth::write_pulse_video(video, nowhere, VideoCodec::huffyuv_rgb), std::runtime_error);
    const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    const std::string clip = (dir.path() / "clip.mkv").string();
    EXPECT_THROW(app::synth::write_pulse_video(video, clip, VideoCodec::huffyuv_rgb), std::runtime_error);
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_THROW(app::synth::ground_truth_from_json("{\"options\": {}}"), std::runtime_error);
}

}  // namespace
