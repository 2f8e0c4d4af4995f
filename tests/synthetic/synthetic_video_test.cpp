// The synthetic pulse video: beat times, what a real heart adds to them,
// the pulse wave's shapes, the colour it puts on the skin, darker skin, head
// turns, a part of the face picture, white and other noise,
// determinism, lossless and Motion JPEG writing and the ground truth beside
// it; and the synthetic sample streams' share of the heart.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "synthetic/signal_synth.h"
#include "synthetic/synthetic_video.h"
#include "tests/support/face_fixtures.h"

namespace {

using face_test::correlation;
using synth::GroundTruth;
using synth::Modulation;
using synth::PulseVideo;
using synth::PulseVideoOptions;

PulseVideoOptions small(double seconds = 2.0) {
    PulseVideoOptions o;
    o.face = face_test::sample_face();
    o.width = 320;
    o.height = 240;
    o.seconds = seconds;
    return o;
}

// The peak-to-trough of the breathing's part of the intervals (interval -
// trend) of each breath of the truth.
std::vector<double> breath_swings(const GroundTruth& g) {
    std::vector<double> out;
    for (std::size_t k = 0; k + 1 < g.breath_times.size(); ++k) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = 0; i < g.ibis_ms.size(); ++i)
            if (g.beat_times[i] >= g.breath_times[k] && g.beat_times[i] < g.breath_times[k + 1]) {
                lo = std::min(lo, g.ibis_ms[i] - g.trend_ms[i]);
                hi = std::max(hi, g.ibis_ms[i] - g.trend_ms[i]);
            }
        out.push_back(hi - lo);
    }
    return out;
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
    EXPECT_DOUBLE_EQ(synth::pulse_wave_shape(0.0), 1.0);
    EXPECT_LT(synth::pulse_wave_shape(0.7), 0.05);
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
    using synth::VideoCodec;
    // No codec named: HuffYUV, which a slow machine decodes in real time (a
    // video with drops or jitter keeps FFV1: the test below).
    const std::vector<std::pair<std::string, std::optional<VideoCodec>>> forms = {
        {"clip.mkv", VideoCodec::ffv1},        {"clip.avi", VideoCodec::ffv1},
        {"frames/", VideoCodec::ffv1},         {"fast.mkv", VideoCodec::huffyuv_rgb},
        {"fast.avi", VideoCodec::huffyuv_rgb}, {"raw.avi", VideoCodec::raw_bgr},
        {"default.mkv", std::nullopt}};
    for (const auto& [name, asked] : forms) {
        const std::string path = (dir.path() / name).string();
        if (asked)
            synth::write_pulse_video(video, path, *asked);
        else
            synth::write_pulse_video(video, path);
        const VideoCodec codec = asked.value_or(VideoCodec::huffyuv_rgb);
        if (!name.ends_with("/")) {
            // Stored in the codec asked for.
            cv::VideoCapture cap(path, cv::CAP_FFMPEG);
            ASSERT_TRUE(cap.isOpened()) << name;
            const int fourcc = codec == VideoCodec::ffv1          ? cv::VideoWriter::fourcc('F', 'F', 'V', '1')
                               : codec == VideoCodec::raw_bgr ? cv::VideoWriter::fourcc('r', 'a', 'w', 'v')
                                                              : cv::VideoWriter::fourcc('F', 'F', 'V', 'H');
            EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FOURCC)), fourcc) << name;
        }
        const std::vector<cv::Mat> frames = synth::read_video_frames(path);
        ASSERT_EQ(static_cast<int>(frames.size()), video.frame_count()) << name;
        for (int i = 0; i < video.frame_count(); ++i)
            ASSERT_EQ(cv::norm(frames[i], video.frame(i), cv::NORM_INF), 0.0) << name << " frame " << i;

        const GroundTruth back = synth::load_ground_truth(synth::ground_truth_path(path));
        EXPECT_EQ(back.beat_times, video.truth().beat_times) << name;
        EXPECT_EQ(back.pulse, video.truth().pulse) << name;
        EXPECT_EQ(back.gain_r, video.truth().gain_r) << name;
        EXPECT_EQ(back.options.heart_rate_bpm, o.heart_rate_bpm) << name;
        EXPECT_EQ(back.options.modulation, o.modulation) << name;
    }
    EXPECT_EQ(synth::ground_truth_path("/x/clip.mkv"), "/x/clip.truth.json");
    EXPECT_EQ(synth::ground_truth_path("/x/frames/"), "/x/frames.truth.json");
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
        if (i > 0) {
            EXPECT_GT(g.frame_times[i], g.frame_times[i - 1]) << i;
        }
    }
    // The wave is taken at each frame's own time.
    for (int i = 0; i < g.frame_count(); ++i) {
        const double t = g.frame_times[i];
        const auto next = std::upper_bound(g.beat_times.begin(), g.beat_times.end(), t);
        if (next == g.beat_times.begin() || next == g.beat_times.end()) continue;
        const double phi = (t - *(next - 1)) / (*next - *(next - 1));
        EXPECT_NEAR(g.pulse[i], synth::pulse_wave_shape(phi), 1e-9) << i;
    }

    // The file carries the times: a reader sees each frame, unchanged, at
    // its own time.
    face_test::TempDir dir;
    const std::string path = (dir.path() / "clip.mkv").string();
    synth::write_pulse_video(video, path);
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
    const GroundTruth back = synth::load_ground_truth(synth::ground_truth_path(path));
    EXPECT_EQ(back.frame_times, g.frame_times);
    EXPECT_EQ(back.options.drop_share, 0.1);
    EXPECT_EQ(back.options.jitter_ms, 8.0);
    // An AVI cannot carry the times.
    EXPECT_THROW(synth::write_pulse_video(video, (dir.path() / "clip.avi").string()), std::invalid_argument);
}

TEST(SyntheticVideo, DicroticWaveHeartRateRampBreathingChangeAndLightDrift) {
    // Dicrotic wave: after the systolic peak the wave falls into a notch and
    // rises again to about the asked depth; without it, it only falls.
    for (double depth : {0.0, 0.35, 0.6}) {
        SCOPED_TRACE(depth);
        double notch = 1.0, wave = 0.0;
        for (double phi = 0.15; phi <= 0.3; phi += 0.001) notch = std::min(notch, synth::pulse_wave_shape(phi, depth));
        for (double phi = 0.3; phi <= 0.45; phi += 0.001) wave = std::max(wave, synth::pulse_wave_shape(phi, depth));
        if (depth == 0.0) {
            EXPECT_LT(wave, notch);
        } else {
            EXPECT_GT(wave, notch + 0.02);
            EXPECT_NEAR(wave, depth, 0.1);
        }
        EXPECT_DOUBLE_EQ(synth::pulse_wave_shape(0.0, depth), 1.0);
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
        if (t < 20) {
            EXPECT_NEAR(g.ibis_ms[k], 1000.0, 1e-6) << t;
        }
        if (t > 30) {
            EXPECT_NEAR(g.ibis_ms[k], 60000.0 / 90, 1e-6) << t;
        }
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
    const GroundTruth back = synth::ground_truth_from_json(synth::to_json(drifting.truth()));
    EXPECT_EQ(back.light, drifting.truth().light);
    EXPECT_EQ(back.breath_times, drifting.truth().breath_times);
    EXPECT_EQ(back.options.drift_percent, 5.0);
    EXPECT_EQ(back.options.dicrotic_depth, o.dicrotic_depth);
    EXPECT_EQ(synth::to_json(back), synth::to_json(drifting.truth()));
}

// The beats of either generator: times (s), intervals (ms) and breath starts (s).
struct Beats {
    std::vector<double> times, ibis_ms, breaths;
};

Beats video_beats(const synth::HeartVariation& heart, double seconds, double rsa_ms, double breathing_hz) {
    PulseVideoOptions o = small(seconds);
    o.fps = 5;  // the beats do not depend on the frames
    o.rsa_depth_ms = rsa_ms;
    o.breathing_hz = breathing_hz;
    o.heart = heart;
    const GroundTruth g = PulseVideo(o).truth();
    return {g.beat_times, g.ibis_ms, g.breath_times};
}

Beats stream_beats(const synth::HeartVariation& heart, double seconds, double rsa_ms, double breathing_hz) {
    synth::PulseStreamOptions o;
    o.fps = 5;
    o.seconds = seconds;
    o.rsa_depth_ms = rsa_ms;
    o.breathing_hz = breathing_hz;
    o.heart = heart;
    const synth::PulseStream s = synth::make_pulse_stream(o);
    Beats b{s.beat_times, s.ibis_ms, {}};
    for (const synth::Breath& br : s.breaths) b.breaths.push_back(br.start_s);
    return b;
}

// Power per Hz of the intervals' deviation from their mean, at beat times,
// averaged over [f0, f1].
double band_power(const Beats& b, double f0, double f1) {
    const double mean = std::accumulate(b.ibis_ms.begin(), b.ibis_ms.end(), 0.0) / b.ibis_ms.size();
    const double span = b.times[b.ibis_ms.size() - 1] - b.times[0];
    double sum = 0;
    int n = 0;
    for (double f = f0; f <= f1; f += 1.0 / span) {
        double re = 0, im = 0;
        for (std::size_t k = 0; k < b.ibis_ms.size(); ++k) {
            re += (b.ibis_ms[k] - mean) * std::cos(2 * M_PI * f * b.times[k]);
            im += (b.ibis_ms[k] - mean) * std::sin(2 * M_PI * f * b.times[k]);
        }
        sum += (re * re + im * im) / b.ibis_ms.size();
        ++n;
    }
    return sum / n;
}

// Peak-to-trough (ms) of the best-fitting sinusoid at `hz` through the
// intervals.
double swing_at(const Beats& b, double hz) {
    cv::Mat a(static_cast<int>(b.ibis_ms.size()), 3, CV_64F), y(a.rows, 1, CV_64F), x;
    for (int k = 0; k < a.rows; ++k) {
        a.at<double>(k, 0) = std::sin(2 * M_PI * hz * b.times[k]);
        a.at<double>(k, 1) = std::cos(2 * M_PI * hz * b.times[k]);
        a.at<double>(k, 2) = 1;
        y.at<double>(k) = b.ibis_ms[k];
    }
    cv::solve(a, y, x, cv::DECOMP_SVD);
    return 2 * std::hypot(x.at<double>(0), x.at<double>(1));
}

TEST(SyntheticHeart, MayerWaveOneOverFAndBreathByBreathShowInTheBeats) {
    using synth::HeartVariation;
    using Generator = std::function<Beats(const HeartVariation&, double, double, double)>;
    for (const auto& [name, generate] :
         std::vector<std::pair<std::string, Generator>>{{"video", video_beats}, {"stream", stream_beats}}) {
        SCOPED_TRACE(name);
        // Mayer wave alone: the intervals swing its depth at its rate, and
        // nothing at the breathing rate.
        HeartVariation mayer;
        mayer.mayer_depth_ms = 40;
        Beats b = generate(mayer, 120, 0, 0.25);
        EXPECT_NEAR(swing_at(b, 0.1), 40.0, 2.0);
        EXPECT_LT(swing_at(b, 0.25), 3.0);

        // 1/f variability: the asked spread, the power per Hz about ten times
        // higher a decade lower (white beat noise would be flat).
        HeartVariation pink;
        pink.pink_sd_ms = 25;
        b = generate(pink, 900, 0, 0.25);
        double sum2 = 0, mean = std::accumulate(b.ibis_ms.begin(), b.ibis_ms.end(), 0.0) / b.ibis_ms.size();
        for (double v : b.ibis_ms) sum2 += (v - mean) * (v - mean);
        EXPECT_NEAR(std::sqrt(sum2 / b.ibis_ms.size()), 25.0, 6.0);
        const double ratio = band_power(b, 0.015, 0.04) / band_power(b, 0.15, 0.4);
        EXPECT_GT(ratio, 4.0);
        EXPECT_LT(ratio, 25.0);

        // Breathing 0.24 +- 0.06 Hz breath by breath: breaths of every length
        // in that range, and not one rate for all.
        HeartVariation varying;
        varying.breath_spread_hz = 0.06;
        b = generate(varying, 300, 60, 0.24);
        ASSERT_GT(b.breaths.size(), 40u);
        double shortest = 1e9, longest = 0;
        for (std::size_t k = 0; k + 1 < b.breaths.size(); ++k) {
            const double length = b.breaths[k + 1] - b.breaths[k];
            EXPECT_GE(length, 1 / 0.30 - 1e-3) << k;
            EXPECT_LE(length, 1 / 0.18 + 1e-3) << k;
            shortest = std::min(shortest, length);
            longest = std::max(longest, length);
        }
        EXPECT_LT(shortest, 1 / 0.28);
        EXPECT_GT(longest, 1 / 0.20);
    }
}

TEST(SyntheticHeart, TheVideoTruthKeepsTheBreathingApartFromTheSlowWaves) {
    // With a Mayer wave and 1/f wander on top, the breathing's part of the
    // intervals (interval - trend) is the same RSA as without them: the
    // truth's RSA magnitude is the breathing's alone.
    PulseVideoOptions o = small(120.0);
    o.fps = 5;
    o.rsa_depth_ms = 60;
    const GroundTruth plain = PulseVideo(o).truth();
    o.heart.mayer_depth_ms = 40;
    o.heart.pink_sd_ms = 20;
    const GroundTruth wavy = PulseVideo(o).truth();
    ASSERT_EQ(wavy.trend_ms.size(), wavy.ibis_ms.size());
    const std::vector<double> a = breath_swings(plain), b = breath_swings(wavy);
    ASSERT_EQ(a.size(), b.size());
    const double mean_a = std::accumulate(a.begin(), a.end(), 0.0) / a.size();
    const double mean_b = std::accumulate(b.begin(), b.end(), 0.0) / b.size();
    EXPECT_NEAR(mean_b, mean_a, 0.1 * mean_a);
    // The raw intervals swing far more than the breathing alone.
    const auto [lo, hi] = std::minmax_element(wavy.ibis_ms.begin(), wavy.ibis_ms.end());
    EXPECT_GT(*hi - *lo, 60.0 + 40.0);
    const GroundTruth back = synth::ground_truth_from_json(synth::to_json(wavy));
    EXPECT_EQ(back.trend_ms, wavy.trend_ms);
    EXPECT_EQ(back.options.heart.mayer_depth_ms, 40.0);
    EXPECT_EQ(back.options.heart.pink_sd_ms, 20.0);
}

TEST(SyntheticVideo, DarkerSkinDimLightAndHeadTurnsShowInTheFrames) {
    PulseVideoOptions base = small(18.0);
    base.noise_sigma = 0;
    base.motion_px = 0;
    base.pulse_depth = 0;
    const PulseVideo plain(base);
    cv::Mat skin, still;
    cv::compare(plain.skin_weight(), 0.99, skin, cv::CMP_GT);
    cv::compare(plain.skin_weight(), 0.0, still, cv::CMP_EQ);
    const cv::Mat rest = plain.frame(0);

    // Darker skin: blue and green darkened most, red least; the rest as it was.
    {
        PulseVideoOptions o = base;
        o.skin_darkening = 0.6;
        const PulseVideo dark(o);
        const cv::Mat f = dark.frame(0);
        const cv::Scalar now = cv::mean(f, skin), before = cv::mean(rest, skin);
        const double expected[3] = {0.4, 1 - 0.95 * 0.6, 1 - 0.8 * 0.6};
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(now[c] / before[c], expected[c], 0.02) << c;
        EXPECT_EQ(cv::norm(f, rest, cv::NORM_INF, still), 0.0);
    }

    // Dim light: the picture at the exposure, its noise growing with the
    // level: sd = sqrt(sigma^2 + shot * level).
    {
        PulseVideoOptions o = base;
        o.exposure = 0.3;
        const cv::Mat clean = PulseVideo(o).frame(3);
        o.noise_sigma = 3;
        o.shot_noise = 0.5;
        cv::Mat diff;
        cv::subtract(PulseVideo(o).frame(3), clean, diff, cv::noArray(), CV_32F);
        EXPECT_NEAR(cv::mean(clean, skin)[2] / cv::mean(rest, skin)[2], 0.3, 0.01);
        for (const auto& [lo, hi] : std::vector<std::pair<int, int>>{{15, 25}, {55, 75}}) {
            cv::Mat band;
            cv::inRange(clean.reshape(1), lo, hi, band);
            ASSERT_GT(cv::countNonZero(band), 2000) << lo;
            const double level = cv::mean(clean.reshape(1), band)[0];
            cv::Scalar m, sd;
            cv::meanStdDev(diff.reshape(1), m, sd, band);
            EXPECT_NEAR(sd[0], std::sqrt(9 + 0.5 * level), 0.08 * std::sqrt(9 + 0.5 * level)) << level;
            EXPECT_NEAR(m[0], 0.0, 0.15) << level;
        }
    }

    // Head turns, 20 degrees and 30 px over 3 s every 10 s: at rest the
    // picture is the still; at the height of the first turn the face has
    // moved 30 px one way and narrowed by about cos(20 degrees), at the
    // second 30 px the other way. The face: a skin-coloured card on grey.
    {
        PulseVideoOptions o = base;
        o.face = cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        o.face(cv::Rect(110, 60, 100, 120)).setTo(cv::Scalar(120, 150, 200));
        const cv::Mat rest = PulseVideo(o).frame(0);
        o.turn_deg = 20;
        o.turn_shift_px = 30;
        o.turn_s = 3;
        o.turn_every_s = 10;
        const PulseVideo turning(o);
        const GroundTruth& g = turning.truth();
        auto skin_of = [](const cv::Mat& f) {
            cv::Mat ycrcb, m;
            cv::cvtColor(f, ycrcb, cv::COLOR_BGR2YCrCb);
            cv::inRange(ycrcb, cv::Scalar(40, 133, 77), cv::Scalar(255, 173, 127), m);
            return m;
        };
        const cv::Moments at_rest = cv::moments(skin_of(rest), true);
        struct Moment {
            double t, yaw, shift;
        };
        for (const Moment& m : {Moment{1.0, 0, 0}, Moment{6.5, 20, 30}, Moment{16.5, -20, -30}}) {
            const int i = static_cast<int>(std::lround(m.t * o.fps));
            SCOPED_TRACE(m.t);
            EXPECT_NEAR(g.yaw_deg[i], m.yaw, 0.1);
            EXPECT_NEAR(g.shift_x[i], m.shift, 0.2);
            const cv::Mat f = turning.frame(i);
            if (m.yaw == 0) {
                EXPECT_EQ(cv::norm(f, rest, cv::NORM_INF), 0.0);
                continue;
            }
            const cv::Moments now = cv::moments(skin_of(f), true);
            EXPECT_NEAR(now.m10 / now.m00 - at_rest.m10 / at_rest.m00, m.shift, 3.0);
            EXPECT_NEAR(now.m00 / at_rest.m00, std::cos(20 * M_PI / 180), 0.02);
            EXPECT_NEAR(now.m01 / now.m00, at_rest.m01 / at_rest.m00, 1.0);
        }
        const GroundTruth back = synth::ground_truth_from_json(synth::to_json(g));
        EXPECT_EQ(back.yaw_deg, g.yaw_deg);
        EXPECT_EQ(synth::to_json(back), synth::to_json(g));
    }
}

TEST(SyntheticVideo, MotionJpegKeepsThePulseButNotEveryLevel) {
    // As a webcam's Motion JPEG: the stored codec, frames close to the made
    // ones but not equal, and the skin's green/red ratio still following the
    // pulse.
    face_test::TempDir dir;
    PulseVideoOptions o = small(4.0);
    const PulseVideo video(o);
    const std::string path = (dir.path() / "webcam.mkv").string();
    synth::write_pulse_video(video, path, synth::VideoCodec::mjpeg);
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    // Matroska has no four-character code: the reader names the codec.
    const int fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
    EXPECT_TRUE(fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') ||
                fourcc == cv::VideoWriter::fourcc('m', 'j', 'p', 'e'))
        << fourcc;
    const std::vector<cv::Mat> frames = synth::read_video_frames(path);
    ASSERT_EQ(static_cast<int>(frames.size()), video.frame_count());
    cv::Mat skin;
    cv::compare(video.skin_weight(), 0.99, skin, cv::CMP_GT);
    std::vector<double> ratio;
    double worst_psnr = 1e9, largest = 0;
    for (int i = 0; i < video.frame_count(); ++i) {
        const cv::Mat made = video.frame(i);
        worst_psnr = std::min(worst_psnr, cv::PSNR(frames[i], made));
        largest = std::max(largest, cv::norm(frames[i], made, cv::NORM_INF));
        const cv::Scalar m = cv::mean(frames[i], skin);
        ratio.push_back(m[1] / m[2]);
    }
    EXPECT_GT(largest, 0.0);
    EXPECT_GT(worst_psnr, 30.0);
    EXPECT_GT(correlation(ratio, video.truth().expected_green_red_ratio()), 0.9);
    EXPECT_TRUE(std::filesystem::exists(synth::ground_truth_path(path)));
}

// The wave of a video made at 1 kHz (the truth only; no frame is drawn),
// with intervals swinging 300 ms so that short and long ones both occur.
GroundTruth fine_wave(synth::PulseShape shape, double rise_s, double depth, double delay_s) {
    PulseVideoOptions o = small(20.0);
    o.fps = 1000;
    o.heart_rate_bpm = 60;
    o.rsa_depth_ms = 300;
    o.breathing_hz = 0.25;
    o.pulse_shape = shape;
    o.systole_rise_s = rise_s;
    o.dicrotic_depth = depth;
    o.dicrotic_delay_s = delay_s;
    return PulseVideo(o).truth();
}

// The wave's value at time t (the frame at or before it) and where it is
// highest in [from, to).
double wave_at(const GroundTruth& g, double t) {
    return g.pulse[static_cast<std::size_t>(std::floor(t * 1000 + 1e-6))];
}
double highest_in(const GroundTruth& g, double from, double to) {
    std::size_t best = static_cast<std::size_t>(std::ceil(from * 1000));
    for (std::size_t i = best; i < g.pulse.size() && i < to * 1000; ++i)
        if (g.pulse[i] > g.pulse[best]) best = i;
    return g.frame_times[best];
}

TEST(SyntheticVideo, PulseShapesPlaceTheSystoleAndTheDicroticWaveAsDocumented) {
    using synth::PulseShape;
    struct Shape {
        PulseShape shape;
        double rise_s, depth, delay_s;
    };
    for (const Shape& s :
         {Shape{PulseShape::classic, 0.12, 0.35, 0.25}, Shape{PulseShape::stretched, 0.12, 0.5, 0.25},
          Shape{PulseShape::stretched, 0.16, 0.7, 0.35}, Shape{PulseShape::fixed_systole, 0.10, 0.3, 0.30},
          Shape{PulseShape::fixed_systole, 0.14, 0.0, 0.20}}) {
        SCOPED_TRACE(static_cast<int>(s.shape));
        SCOPED_TRACE(s.rise_s);
        const GroundTruth g = fine_wave(s.shape, s.rise_s, s.depth, s.delay_s);
        double shortest = 1e9, longest = 0;
        for (std::size_t k = 2; k + 2 < g.beat_times.size(); ++k) {
            const double beat = g.beat_times[k], ibi = g.ibis_ms[k] / 1000.0;
            shortest = std::min(shortest, ibi);
            longest = std::max(longest, ibi);
            const double peak = highest_in(g, beat - 0.3 * g.ibis_ms[k - 1] / 1000.0, beat + 0.3 * ibi);
            if (s.shape == PulseShape::classic) {
                // The beat is the systolic peak.
                EXPECT_NEAR(peak, beat, 0.0015) << k;
                continue;
            }
            // The beat is the foot: flat before it, halfway up at half the
            // rise, the peak at the rise (stretched by the interval over the
            // mean interval, or not).
            const double stretch = s.shape == PulseShape::stretched ? ibi / 1.0 : 1.0;  // the mean interval: 1 s
            const double rise = s.rise_s * stretch;
            EXPECT_LT(wave_at(g, beat - 0.01), 0.01) << k;
            EXPECT_NEAR(wave_at(g, beat + rise / 2), 0.5, 0.02) << k;
            EXPECT_NEAR(peak, beat + rise, 0.0015) << k;
            EXPECT_NEAR(wave_at(g, peak), 1.0, 0.01) << k;
            // The dicrotic wave: its top about dicrotic_delay_s (stretched)
            // after the peak, about as high as asked, after a notch.
            if (s.depth == 0) continue;
            const double delay = s.delay_s * stretch;
            const double top = highest_in(g, peak + 0.6 * delay, peak + 1.4 * delay);
            EXPECT_NEAR(top, peak + delay, 0.012) << k;
            EXPECT_NEAR(wave_at(g, top), s.depth, 0.08) << k;
            double notch = 1.0;
            for (double t = peak; t < top; t += 0.001) notch = std::min(notch, wave_at(g, t));
            EXPECT_LT(notch, wave_at(g, top) - 0.02) << k;
        }
        EXPECT_GT(longest - shortest, 0.2);  // the intervals did vary
    }
}

TEST(SyntheticVideo, NoiseThatWandersInTimeOrComesInBlotches) {
    // The noise is the frame minus the same frame made without any noise.
    PulseVideoOptions clean = small(40.0);
    clean.width = 160;
    clean.height = 120;
    clean.noise_sigma = 0;
    clean.motion_px = 0;
    clean.pulse_depth = 0;
    const cv::Mat still = PulseVideo(clean).frame(0);
    cv::Mat unclipped;
    cv::inRange(still.reshape(1), 20, 235, unclipped);
    auto noise_of = [&](const PulseVideo& v, int i) {
        cv::Mat d;
        cv::subtract(v.frame(i), still, d, cv::noArray(), CV_32F);
        return d.reshape(1);
    };
    // Correlation of the noise with itself `dx` pixels on, over unclipped pixels.
    auto shifted_correlation = [&](const cv::Mat& n, int dx) {
        std::vector<double> a, b;
        for (int y = 0; y < n.rows; ++y)
            for (int x = 0; x + 3 * dx < n.cols; ++x)
                if (unclipped.at<unsigned char>(y, x) && unclipped.at<unsigned char>(y, x + 3 * dx)) {
                    a.push_back(n.at<float>(y, x));
                    b.push_back(n.at<float>(y, x + 3 * dx));
                }
        return correlation(a, b);
    };
    auto sd_of = [&](const cv::Mat& n) {
        cv::Scalar m, sd;
        cv::meanStdDev(n, m, sd, unclipped);
        return sd[0];
    };

    // Blotches: the asked spread, close neighbours alike, far ones and the
    // next frame's not.
    {
        PulseVideoOptions o = clean;
        o.blotch_noise_sigma = 3.0;
        o.blotch_noise_px = 4.0;
        const PulseVideo v(o);
        double sd = 0;
        for (int i : {3, 4, 5, 6}) sd += sd_of(noise_of(v, i)) / 4;
        EXPECT_NEAR(sd, 3.0, 0.45);
        const cv::Mat n = noise_of(v, 3);
        // Linear interpolation between blotches: alike within one, apart
        // two blotches on.
        EXPECT_GT(shifted_correlation(n, 1), 0.7);
        EXPECT_LT(std::abs(shifted_correlation(n, 8)), 0.1);
        cv::Mat both;
        cv::multiply(n, noise_of(v, 4), both);
        EXPECT_LT(std::abs(cv::mean(both, unclipped)[0]) / (sd * sd), 0.1);
        EXPECT_EQ(cv::norm(v.frame(5), v.frame(5), cv::NORM_INF), 0.0);
    }

    // Pink: the asked spread over the picture, smooth over it, and its
    // power falling with frequency (1/f: the 0.1-0.3 Hz band far above the
    // 3-10 Hz band per Hz; white noise would be flat).
    {
        PulseVideoOptions o = clean;
        o.pink_noise_sigma = 2.0;
        o.pink_noise_cell_px = 40.0;
        const PulseVideo v(o);
        const int frames = v.frame_count();
        std::vector<std::vector<double>> series(6);
        double sd = 0;
        int measured = 0;
        for (int i = 0; i < frames; ++i) {
            const cv::Mat n = noise_of(v, i);
            for (std::size_t p = 0; p < series.size(); ++p)
                series[p].push_back(n.at<float>(20 + 16 * static_cast<int>(p), 3 * (30 + 20 * static_cast<int>(p))));
            if (i % 60 == 0) {
                sd += sd_of(n);
                ++measured;
                EXPECT_GT(shifted_correlation(n, 1), 0.95) << i;
            }
        }
        EXPECT_NEAR(sd / measured, 2.0, 0.6);
        auto band = [&](const std::vector<double>& x, double f0, double f1) {
            double sum = 0;
            int n = 0;
            for (double f = f0; f <= f1; f += 1.0 / 40.0, ++n) {
                double re = 0, im = 0;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    re += x[i] * std::cos(2 * M_PI * f * i / 30.0);
                    im += x[i] * std::sin(2 * M_PI * f * i / 30.0);
                }
                sum += re * re + im * im;
            }
            return sum / n;
        };
        double low = 0, high = 0;
        for (const auto& x : series) {
            low += band(x, 0.1, 0.3);
            high += band(x, 3.0, 10.0);
        }
        EXPECT_GT(low / high, 8.0);
        EXPECT_EQ(cv::norm(v.frame(100), v.frame(100), cv::NORM_INF), 0.0);
    }
}

TEST(SyntheticHeart, EachBeatsOwnChangeIsWhiteAndPartOfTheBreathsSwing) {
    // Without breathing, each interval is the mean one plus its own change:
    // the asked spread, unrelated to the next beat's.
    PulseVideoOptions o = small(600.0);
    o.fps = 5;
    o.heart_rate_bpm = 60;
    o.rsa_depth_ms = 0;
    o.ibi_jitter_ms = 8;
    const GroundTruth alone = PulseVideo(o).truth();
    ASSERT_GT(alone.ibis_ms.size(), 500u);
    std::vector<double> own;
    for (double v : alone.ibis_ms) own.push_back(v - 1000.0);
    double sum2 = 0, lag1 = 0;
    for (std::size_t k = 0; k < own.size(); ++k) {
        sum2 += own[k] * own[k];
        if (k + 1 < own.size()) lag1 += own[k] * own[k + 1];
    }
    EXPECT_NEAR(std::sqrt(sum2 / own.size()), 8.0, 1.0);
    EXPECT_LT(std::abs(lag1 / sum2), 0.12);
    EXPECT_EQ(PulseVideo(o).truth().beat_times, alone.beat_times);

    // With breathing, the truth's breaths swing by more than the breathing
    // alone: the peak-to-trough of the intervals within a breath takes in
    // each beat's own change, as a real heart's does.
    o.seconds = 300.0;
    o.rsa_depth_ms = 40;
    const GroundTruth jittered = PulseVideo(o).truth();
    o.ibi_jitter_ms = 0;
    const GroundTruth smooth = PulseVideo(o).truth();
    auto mean_swing = [](const GroundTruth& g) {
        const std::vector<double> swings = breath_swings(g);
        return std::accumulate(swings.begin(), swings.end(), 0.0) / swings.size();
    };
    EXPECT_GT(mean_swing(jittered), mean_swing(smooth) + 1.5);
    const GroundTruth back = synth::ground_truth_from_json(synth::to_json(jittered));
    EXPECT_EQ(back.options.ibi_jitter_ms, 8.0);
}

TEST(SyntheticVideo, TheTruthMatchesWhatIsDrawnWithEveryNewOption) {
    // Pulse shapes, a crop of the face picture, noise that is not white: the
    // skin's green/red ratio follows the truth's, and the truth file keeps
    // every option.
    using synth::PulseShape;
    const cv::Rect crop(40, 20, 240, 260);
    struct Row {
        const char* what;
        std::function<void(PulseVideoOptions&)> set;
    };
    for (const Row& row : std::vector<Row>{
             {"stretched", [](PulseVideoOptions& o) { o.pulse_shape = PulseShape::stretched; }},
             {"fixed systole",
              [](PulseVideoOptions& o) {
                  o.pulse_shape = PulseShape::fixed_systole;
                  o.systole_rise_s = 0.09;
                  o.dicrotic_delay_s = 0.3;
                  o.dicrotic_depth = 0.6;
              }},
             {"crop", [&](PulseVideoOptions& o) { o.face_crop = crop; }},
             {"pink noise", [](PulseVideoOptions& o) { o.pink_noise_sigma = 0.25; }},
             {"blotches", [](PulseVideoOptions& o) { o.blotch_noise_sigma = 1.0; }},
         }) {
        SCOPED_TRACE(row.what);
        PulseVideoOptions o = small(6.0);
        o.motion_px = 0;
        o.noise_sigma = 1.0;
        row.set(o);
        const PulseVideo video(o);
        const GroundTruth& g = video.truth();
        cv::Mat skin;
        cv::compare(video.skin_weight(), 0.99, skin, cv::CMP_GT);
        ASSERT_GT(cv::countNonZero(skin), 1000);
        std::vector<double> ratio;
        for (int i = 0; i < video.frame_count(); ++i) {
            const cv::Scalar m = cv::mean(video.frame(i), skin);
            ratio.push_back(m[1] / m[2]);
        }
        EXPECT_GT(correlation(ratio, g.expected_green_red_ratio()), 0.9);
        const GroundTruth back = synth::ground_truth_from_json(synth::to_json(g));
        EXPECT_EQ(synth::to_json(back), synth::to_json(g));
        EXPECT_EQ(back.options.pulse_shape, o.pulse_shape);
        EXPECT_EQ(back.options.face_crop, o.face_crop);
        EXPECT_EQ(back.options.pink_noise_sigma, o.pink_noise_sigma);
        EXPECT_EQ(back.options.blotch_noise_sigma, o.blotch_noise_sigma);
    }
    // A crop is that part of the picture, as if it were the whole.
    PulseVideoOptions a = small(0.2), b = small(0.2);
    a.face_crop = crop;
    b.face = face_test::sample_face()(crop).clone();
    EXPECT_EQ(cv::norm(PulseVideo(a).frame(3), PulseVideo(b).frame(3), cv::NORM_INF), 0.0);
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
             [](PulseVideoOptions& p) { p.jitter_ms = 20.0; },            // beyond half a frame at 30 fps
             [](PulseVideoOptions& p) { p.breathing_change_hz = -0.3; },  // the rate would reach 0
             [](PulseVideoOptions& p) {
                 p.hr_ramp_bpm = 200;  // intervals shorter than the RSA swing
                 p.rsa_depth_ms = 250;
             },
             [](PulseVideoOptions& p) { p.skin_darkening = 1.0; },  // no skin left
             [](PulseVideoOptions& p) { p.shot_noise = -1; },
             [](PulseVideoOptions& p) { p.turn_deg = 20, p.turn_s = 12, p.turn_every_s = 10; },  // turns overlap
             [](PulseVideoOptions& p) { p.turn_deg = 90; },
             [](PulseVideoOptions& p) { p.heart.mayer_depth_ms = -5; },
             [](PulseVideoOptions& p) { p.heart.pink_sd_ms = std::nan(""); },
             [](PulseVideoOptions& p) { p.heart.breath_spread_hz = 0.25; },  // a breath could take forever
             [](PulseVideoOptions& p) { p.ibi_jitter_ms = -1; },
             [](PulseVideoOptions& p) { p.face_crop = cv::Rect(200, 200, 200, 200); },  // beyond the 320x320 picture
             [](PulseVideoOptions& p) { p.pink_noise_sigma = -1; },
             [](PulseVideoOptions& p) { p.blotch_noise_sigma = 1, p.blotch_noise_px = 0.5; },
             [](PulseVideoOptions& p) {
                 p.pulse_shape = synth::PulseShape::fixed_systole;  // the wave outlasts the beat
                 p.heart_rate_bpm = 150;
                 p.rsa_depth_ms = 20;
                 p.systole_rise_s = 0.15;
                 p.dicrotic_delay_s = 0.3;
             },
         }) {
        o = small();
        bad(o);
        EXPECT_THROW(PulseVideo{o}, std::invalid_argument);
    }

    const PulseVideo video(small(0.1));
    face_test::TempDir dir;
    EXPECT_THROW(synth::write_pulse_video(video, (dir.path() / "clip.mp4").string()), std::invalid_argument);
    EXPECT_THROW(synth::write_pulse_video(video, (dir.path() / "raw.mkv").string(), synth::VideoCodec::raw_bgr),
                 std::invalid_argument);
    // The encoder program failing, or missing, is an error (no hang, no
    // signal for the writer's process) and leaves no file behind.
    using synth::VideoCodec;
    const std::string nowhere = (dir.path() / "no-such-folder" / "clip.mkv").string();
    EXPECT_THROW(synth::write_pulse_video(video, nowhere, VideoCodec::huffyuv_rgb), std::runtime_error);
    const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    const std::string clip = (dir.path() / "clip.mkv").string();
    EXPECT_THROW(synth::write_pulse_video(video, clip, VideoCodec::huffyuv_rgb), std::runtime_error);
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_THROW(synth::ground_truth_from_json("{\"options\": {}}"), std::runtime_error);
}

}  // namespace
