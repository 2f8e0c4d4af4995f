// The pulse and RSA stage, run in the test process with scripted helpers:
// the interval step and its flags, the dropout cooldown, the RSA phases,
// the static and dynamic baselines, the meter and its colour, the quality
// monitors, the statistics, pause and stop, and the ending.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/textforms.h"
#include "processes/stages.h"
#include "settings/constants.h"
#include "signal/signal_hooks.h"
#include "signal/signal_quality.h"
#include "tests/processes/pulse_stage_harness.h"
#include "tests/processes/support.h"

namespace {

using signal_test::analysis_message;
using signal_test::lines_with;
using signal_test::kNaN;
using signal_test::StageRig;

class ProcessBStage : public ::testing::Test {
protected:
    void SetUp() override {
        settings::Constants::reset_defaults();
        settings::Constants::set("PULSE_QUALITY_ENABLED", false);
        settings::Constants::set("RSA_QUALITY_ENABLED", false);
    }
    void TearDown() override { settings::Constants::reset_defaults(); }

    // Runs the stage over the rig's script; returns what it printed.
    static std::string run(StageRig& rig) {
        processes::PulseStage stage(rig.input, rig.output, rig.pause, rig.stop, rig.telemetry, rig.debug_pictures,
                                    settings::read_pulse_options(settings::Rules::as_set));
        face_test::FdCapture out(1);
        stage.run();
        return out.text();
    }

    // Small windows at one frame a second: RSA window `rsa`, static
    // baseline `base`, dynamic baseline window 3 with a minimum of `dyn_min`.
    static void small_windows(double rsa, double base, double dyn_min = 1.0) {
        settings::Constants::set("CAM_FPS", 1);
        settings::Constants::set("RSA_WINDOW_SEC", rsa);
        settings::Constants::set("BASELINE_WINDOW_SEC", base);
        settings::Constants::set("DYNAMIC_BASELINE_WINDOW_SEC", 3.0);
        settings::Constants::set("DYNAMIC_BASELINE_MIN_SEC", dyn_min);
        settings::Constants::set("RSA_SAVGOL_WINDOW_SEC", 3.0);
        settings::Constants::set("RSA_SAVGOL_POLYORDER", 1);
    }
};

// Helpers that pass values through unchanged, with get_ibi and get_rsa
// answering from the given lists (the last entry repeats).
signal_proc::SignalHelpers scripted(std::vector<signal_proc::PulseReading> ibis, std::vector<double> mags) {
    signal_proc::SignalHelpers h;
    auto ibi_list = std::make_shared<std::vector<signal_proc::PulseReading>>(std::move(ibis));
    auto ibi_next = std::make_shared<std::size_t>(0);
    h.get_ibi = [ibi_list, ibi_next](std::span<const double>, std::span<const double>,
                                     const signal_proc::SignalParams&) {
        const std::size_t i = std::min(*ibi_next, ibi_list->size() - 1);
        ++*ibi_next;
        return (*ibi_list)[i];
    };
    auto mag_list = std::make_shared<std::vector<double>>(std::move(mags));
    auto mag_next = std::make_shared<std::size_t>(0);
    h.get_rsa = [mag_list, mag_next](std::span<const double>, std::span<const double>, std::span<const double>,
                                     std::int64_t, const signal_proc::SignalParams&) {
        const std::size_t i = std::min(*mag_next, mag_list->size() - 1);
        ++*mag_next;
        return signal_proc::RsaReading{(*mag_list)[i], 0.25};
    };
    h.check_ibi_bounds = [](double raw, double) { return raw; };
    h.check_rsa_bounds = [](double mag, double) { return mag; };
    h.update_dynamic_baseline = [](double base, std::span<const double>) { return base; };
    return h;
}

std::vector<double> window(std::size_t n) { return std::vector<double>(n, 1.0); }

TEST_F(ProcessBStage, IntervalStepFlagsAndDropoutCooldown) {
    // 2 frames a second: a cooldown of 15 messages; the RSA window never
    // fills here.
    settings::Constants::set("CAM_FPS", 2);
    settings::Constants::set("RSA_WINDOW_SEC", 100.0);
    settings::Constants::set("ENABLE_PULSE_DIAGNOSTICS", true);
    signal_proc::SignalHelpers h = scripted({{812.5, 73.8, 0.004, 0.02}}, {0.0});
    // The bounds: anything above 1000 ms is replaced by the last interval.
    h.check_ibi_bounds = [](double raw, double last) { return raw > 1000.0 ? last : raw; };
    // Messages 2..17 measure 812.5 ms, 18 an interval the bounds replace,
    // 19 no heart rate, 20 no interval (the bounds leave it NaN).
    std::vector<signal_proc::PulseReading> readings(16, {812.5, 73.8, 0.004, 0.02});
    readings.push_back({1200.0, 50.0, 0.004, 0.02});
    readings.push_back({812.5, kNaN, 0.004, 0.02});
    readings.push_back({kNaN, 70.0, 0.004, 0.02});
    // Each sample is timed by the record time of the message that brought
    // it (message i at 0.5 i s), newest first, one time per sample.
    h.get_ibi = [readings, next = std::make_shared<std::size_t>(0)](
                    std::span<const double> w, std::span<const double> times, const signal_proc::SignalParams& p) {
        const std::size_t message = *next + 2;
        EXPECT_GE(w.size(), 3u);
        EXPECT_EQ(times.size(), w.size());
        for (std::size_t k = 0; k < times.size(); ++k)
            EXPECT_DOUBLE_EQ(times[k], 0.5 * static_cast<double>(message - k)) << "message " << message;
        EXPECT_EQ(p.hr_max_bpm, settings::Constants::real("HR_MAX_BPM"));
        return readings.at((*next)++);
    };
    signal_proc::ScopedSignalHelpers seams(h);

    StageRig rig;
    rig.input->add(analysis_message(0.0, window(2), 3));        // 0: window not full yet
    rig.input->add(analysis_message(0.5, window(3), 3, true));  // 1: face lost on the first step
    for (int i = 2; i <= 20; ++i) rig.input->add(analysis_message(0.5 * i, window(i % 2 ? 4 : 3), 3));
    std::string out;
    {
        signal_test::VerboseDebug verbose;
        out = run(rig);
    }
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 21u);

    // 0: no step: the record keeps its NaN, nothing enters the RSA window.
    EXPECT_TRUE(std::isnan(r[0].phys_data_dict.ibi));
    EXPECT_TRUE(std::isnan(r[0].phys_data_dict.hr));
    EXPECT_EQ(r[0].display_dict.rsa_fill, 0);
    // 1: the start values held, flagged.
    EXPECT_EQ(r[1].phys_data_dict.hr, 80.0);
    EXPECT_EQ(r[1].phys_data_dict.pulse_amplitude, 0.0);
    EXPECT_EQ(r[1].phys_data_dict.pulse_slope, 0.0);
    EXPECT_EQ(lines_with(out, "ProcessBWorker.run() - ibi=").at(0),
              "[DEBUG] ProcessBWorker.run() - ibi=750.0, hr=80.0, pulse_amp=0.0, pulse_slope=0.0");
    EXPECT_EQ(r[1].phys_data_dict.ibi, 750.0);
    EXPECT_EQ(r[1].phys_data_dict.bad_ibi, true);
    EXPECT_EQ(r[1].display_dict.marker_color, (processes::BgrTriple{255, 255, 255}));
    // 2..16: the cooldown after the lost face (15 messages), measured all the same.
    for (int i = 2; i <= 16; ++i) {
        EXPECT_EQ(r[i].phys_data_dict.bad_ibi, true) << i;
        EXPECT_EQ(r[i].phys_data_dict.ibi, 812.5) << i;
        EXPECT_EQ(r[i].phys_data_dict.hr, 73.8) << i;
        EXPECT_EQ(r[i].phys_data_dict.pulse_amplitude, 0.004) << i;
        EXPECT_EQ(r[i].phys_data_dict.pulse_slope, 0.02) << i;
    }
    EXPECT_EQ(r[17].phys_data_dict.bad_ibi, false);
    // 18: bounded (1200 -> the last 812.5): flagged.
    EXPECT_EQ(r[18].phys_data_dict.ibi, 812.5);
    EXPECT_EQ(r[18].phys_data_dict.bad_ibi, true);
    // 19: no heart rate: flagged although the bounds kept the interval.
    EXPECT_EQ(r[19].phys_data_dict.bad_ibi, true);
    // 20: a NaN interval with a heart rate is not flagged by the bounds test.
    EXPECT_EQ(r[20].phys_data_dict.bad_ibi, false);
    // Every step put exactly one interval into the RSA window.
    EXPECT_EQ(r[20].display_dict.rsa_fill, 20);
    // Without the debug views no meter picture is made.
    for (const auto& m : r) EXPECT_FALSE(m.display_dict.corvane_output.has_value());

    // Diagnostic lines for 18, 19 and 20 (the lost face's held values are
    // finite and unchanged by the bounds: no line there).
    const auto diag = lines_with(out, " | IBIDiag | ");
    ASSERT_EQ(diag.size(), 3u) << out;
    EXPECT_NE(diag[0].find(" | IBIDiag | raw_ibi=1200.0 bounded_ibi=812.5 last_ibi=812.5 hr=50.0 "
                           "pulse_amp=0.004 pulse_slope=0.02 bad_face=False"),
              std::string::npos)
        << diag[0];
    EXPECT_NE(diag[1].find(" hr=nan "), std::string::npos) << diag[1];
    EXPECT_NE(diag[2].find("raw_ibi=nan bounded_ibi=nan"), std::string::npos) << diag[2];
}

TEST_F(ProcessBStage, SignalFunctionsGetEachSamplesCaptureTimeHoweverLateItsPassRan) {
    // Frames delivered at 30 fps from t = 100 s; the face stage passed
    // frame 4 over, and its passes ran late by varying amounts (which the
    // record time carries). Pulse window 3, RSA window 3 intervals.
    small_windows(3.0, 4.0);
    const std::vector<int> frames = {0, 1, 2, 3, 5, 6, 7};
    const double late[] = {0.0, 0.21, 0.05, 0.33, 0.02, 0.4, 0.1};
    auto captured = [&](std::size_t k) { return 100.0 + frames[k] / 30.0; };
    std::vector<std::vector<double>> ibi_times, rsa_times;
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0});
    h.get_ibi = [&ibi_times, inner = h.get_ibi](std::span<const double> w, std::span<const double> times,
                                                const signal_proc::SignalParams& p) {
        ibi_times.emplace_back(times.begin(), times.end());
        return inner(w, times, p);
    };
    h.get_rsa = [&rsa_times, inner = h.get_rsa](std::span<const double> w, std::span<const double> times,
                                                std::span<const double> c, std::int64_t n,
                                                const signal_proc::SignalParams& p) {
        rsa_times.emplace_back(times.begin(), times.end());
        return inner(w, times, c, n, p);
    };
    signal_proc::ScopedSignalHelpers seams(h);
    StageRig rig;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double record_time = frames[k] / 30.0 + late[k];
        rig.input->add(analysis_message(record_time, window(std::min<std::size_t>(k + 1, 3)), 3, false, 1.0, 150.0,
                                        captured(k)));
    }
    run(rig);
    ASSERT_EQ(rig.results().size(), frames.size());

    // The intervals from message 2 on: the capture times of the window's
    // samples, newest first, the passed-over frame a gap at its true time.
    ASSERT_EQ(ibi_times.size(), frames.size() - 2);
    for (std::size_t j = 2; j < frames.size(); ++j)
        EXPECT_EQ(ibi_times[j - 2], (std::vector<double>{captured(j), captured(j - 1), captured(j - 2)})) << j;
    // The RSA from the third interval on: the capture times of the frames
    // whose messages brought the intervals.
    ASSERT_EQ(rsa_times.size(), frames.size() - 4);
    for (std::size_t j = 4; j < frames.size(); ++j)
        EXPECT_EQ(rsa_times[j - 4], (std::vector<double>{captured(j), captured(j - 1), captured(j - 2)})) << j;
    // The record keeps the time of its pass.
    EXPECT_DOUBLE_EQ(rig.results()[3].phys_data_dict.time, 3 / 30.0 + 0.33);
    EXPECT_EQ(rig.results()[3].capture_time, captured(3));
}

TEST_F(ProcessBStage, RsaPhasesMeterAndColour) {
    // RSA window 1 (the first interval step fills it), static baseline of 4
    // magnitudes: the mean and spread of the later two, 40 and 60.
    small_windows(1.0, 4.0);
    signal_proc::ScopedSignalHelpers seams(
        scripted({{800.0, 75.0, 0.01, 0.1}}, {1, 1, 40, 60, 65, 55, 50, 45, 30, kNaN, 39.999}));
    StageRig rig;
    rig.debug_pictures = true;
    rig.input->add(analysis_message(0.0, window(2), 3));  // filling
    for (int i = 1; i <= 11; ++i) rig.input->add(analysis_message(i, window(3), 3));
    run(rig);
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 12u);

    // Filling: black image, white marker, nothing measured yet.
    EXPECT_EQ(cv::countNonZero(r[0].display_dict.corvane_output.value().reshape(1)), 0);
    EXPECT_EQ(r[0].display_dict.marker_color, (processes::BgrTriple{255, 255, 255}));
    EXPECT_EQ(r[0].display_dict.rsa_fill, 0);
    EXPECT_TRUE(std::isnan(r[0].phys_data_dict.rsa_mag));

    // Learning: RSA recorded, baseline not yet, meter still.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(r[i].display_dict.baseline_fill, i) << i;
        EXPECT_TRUE(std::isnan(r[i].phys_data_dict.rsa_base)) << i;
        EXPECT_TRUE(std::isnan(r[i].phys_data_dict.rsa_std)) << i;
        EXPECT_TRUE(std::isnan(r[i].phys_data_dict.color_red.to_real())) << i;
        EXPECT_EQ(r[i].display_dict.scale, 0) << i;
        EXPECT_EQ(r[i].phys_data_dict.rsa_freq, 0.25) << i;
    }
    EXPECT_EQ(r[3].phys_data_dict.rsa_mag, 40.0);

    // Live from the fourth update: baseline 50 +- 10; each row the magnitude
    // and the meter after it.
    struct Row {
        int msg;
        double mag;
        int scale;
    };
    const Row rows[] = {
        {4, 60, 1},    // above the baseline, not above baseline + spread
        {5, 65, 3},    // beyond one spread: two steps
        {6, 55, 4},    {7, 50, 4},  // equal: no step
        {8, 45, 3},    {9, 30, 1},
        {10, kNaN, 1},  // NaN compares false everywhere
        {11, 39.999, -1},
    };
    for (const Row& row : rows) {
        const processes::MeasurementRecord& p = r[row.msg].phys_data_dict;
        const processes::DisplayRecord& d = r[row.msg].display_dict;
        EXPECT_EQ(p.rsa_base, 50.0);
        EXPECT_EQ(p.rsa_std, 10.0);
        EXPECT_EQ(d.scale, row.scale) << row.msg;
        const int g = row.scale > 0 ? 255 - row.scale : 255;
        const int red = row.scale < 0 ? 255 + row.scale : 255;
        EXPECT_EQ(p.color_red, host::Count(red)) << row.msg;
        EXPECT_EQ(p.color_green, host::Count(g)) << row.msg;
        EXPECT_EQ(d.marker_color, (processes::BgrTriple{0, 0, 0})) << row.msg;
        const cv::Mat& img = d.corvane_output.value();
        ASSERT_EQ(img.size(), cv::Size(300, 300));
        ASSERT_EQ(img.type(), CV_8UC3);
        EXPECT_EQ(img.at<cv::Vec3b>(0, 0), cv::Vec3b(0, g, red)) << row.msg;
        EXPECT_EQ(img.at<cv::Vec3b>(299, 299), cv::Vec3b(0, g, red)) << row.msg;
    }
    EXPECT_EQ(r[11].display_dict.rsa_size, 1);
    EXPECT_EQ(r[11].display_dict.baseline_fill, 4);
    EXPECT_EQ(r[11].display_dict.baseline_size, 4);
}

TEST_F(ProcessBStage, MeterStopsAtBothEndsAndComesBackToYellow) {
    // A baseline of one magnitude (50) with no spread: every magnitude off
    // it moves the meter two steps.
    small_windows(1.0, 1.0);
    std::vector<double> mags{50, 51, 49};  // 0, +2, back to 0
    mags.insert(mags.end(), 130, 100.0);   // up to the red end and beyond
    mags.insert(mags.end(), 260, 0.0);     // down to the green end and beyond
    signal_proc::ScopedSignalHelpers seams(scripted({{800.0, 75.0, 0.01, 0.1}}, mags));
    StageRig rig;
    rig.debug_pictures = true;
    for (std::size_t i = 0; i < mags.size(); ++i) rig.input->add(analysis_message(i, window(3), 3));
    run(rig);
    const auto r = rig.results();
    ASSERT_EQ(r.size(), mags.size());
    EXPECT_EQ(r[0].phys_data_dict.rsa_std, 0.0);
    EXPECT_EQ(r[0].display_dict.scale, 0);
    EXPECT_EQ(r[1].display_dict.scale, 2);

    struct End {
        std::size_t msg;
        int scale, red, green;
    };
    const End ends[] = {
        {2, 0, 255, 255},       // yellow again after a move up and a move down
        {130, 255, 255, 0},     // 128 steps of +2 reach the red end
        {132, 255, 255, 0},     // and stay there
        {387, -255, 0, 255},    // 255 steps of -2 reach the green end
        {392, -255, 0, 255},
    };
    for (const End& e : ends) {
        const processes::MeasurementRecord& p = r[e.msg].phys_data_dict;
        EXPECT_EQ(r[e.msg].display_dict.scale, e.scale) << e.msg;
        EXPECT_EQ(p.color_red, host::Count(e.red)) << e.msg;
        EXPECT_EQ(p.color_green, host::Count(e.green)) << e.msg;
        EXPECT_EQ(r[e.msg].display_dict.corvane_output.value().at<cv::Vec3b>(150, 150),
                  cv::Vec3b(0, e.green, e.red))
            << e.msg;
    }
    EXPECT_EQ(r[386].display_dict.scale, -253);
}

TEST_F(ProcessBStage, StaticBaselineFromTheLaterHalfOfTheFirstMagnitudes) {
    struct Case {
        const char* name;
        double size;
        std::vector<double> mags;
        double base, sd;
    };
    const Case cases[] = {
        {"five: indices 2..4", 5, {10, 20, 30, 40, 50}, 40.0, std::sqrt(200.0 / 3.0)},
        {"one: complete at once", 1, {70}, 70.0, 0.0},
        {"mean above the bounds: clipped, spread not", 3, {300, 400, 500}, 200.0, 50.0},
        {"mean below the bounds", 2, {1, 2}, 5.0, 0.0},
    };
    for (const Case& c : cases) {
        SetUp();
        small_windows(1.0, c.size, 100.0);  // the dynamic update never runs
        std::vector<double> mags = c.mags;
        mags.push_back(999.0);  // after completion: no effect on the baseline
        signal_proc::ScopedSignalHelpers seams(scripted({{800.0, 75.0, 0.01, 0.1}}, mags));
        StageRig rig;
        for (std::size_t i = 0; i < mags.size(); ++i) rig.input->add(analysis_message(i, window(3), 3));
        run(rig);
        const auto r = rig.results();
        ASSERT_EQ(r.size(), mags.size()) << c.name;
        for (std::size_t i = 0; i + 1 < c.mags.size(); ++i)
            EXPECT_TRUE(std::isnan(r[i].phys_data_dict.rsa_std)) << c.name << " " << i;
        for (std::size_t i = c.mags.size() - 1; i < mags.size(); ++i) {
            EXPECT_DOUBLE_EQ(r[i].phys_data_dict.rsa_base, c.base) << c.name;
            EXPECT_DOUBLE_EQ(r[i].phys_data_dict.rsa_std, c.sd) << c.name;
        }
        EXPECT_EQ(r.back().display_dict.baseline_fill, static_cast<std::int64_t>(c.mags.size()))
            << c.name;
    }
}

TEST_F(ProcessBStage, DynamicBaselineAndHeldRsaOnBadIntervals) {
    // Static baseline of 4, dynamic window 3 with a minimum of 2. Message 5
    // loses the face, so 5 and the cooldown after it (CAM_FPS 1: 7 messages)
    // hold the RSA instead of calling get_rsa.
    small_windows(1.0, 4.0, 2.0);
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {10, 20, 30, 40, 44, 48});
    int rsa_calls = 0;
    auto get_rsa = h.get_rsa;
    h.get_rsa = [&rsa_calls, get_rsa](std::span<const double> w, std::span<const double> times,
                                      std::span<const double> c, std::int64_t n, const signal_proc::SignalParams& p) {
        ++rsa_calls;
        // One record time per interval of the window, newest first.
        EXPECT_EQ(times.size(), w.size());
        for (std::size_t k = 1; k < times.size(); ++k) EXPECT_LT(times[k], times[k - 1]);
        return get_rsa(w, times, c, n, p);
    };
    struct Call {
        double base;
        std::vector<double> window;
    };
    std::vector<Call> calls;
    h.update_dynamic_baseline = [&calls](double base, std::span<const double> w) {
        calls.push_back({base, std::vector<double>(w.begin(), w.end())});
        return std::isnan(base) ? base : base + 1.0;
    };
    signal_proc::ScopedSignalHelpers seams(h);
    StageRig rig;
    for (int i = 0; i < 14; ++i) rig.input->add(analysis_message(i, window(3), 3, i == 5));
    run(rig);
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 14u);

    // The dynamic update from the second RSA update on, newest first, with
    // the static mean (35) on the message that completes it.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(std::isnan(calls[0].base));
    EXPECT_EQ(calls[0].window, (std::vector<double>{20, 10}));
    EXPECT_EQ(calls[2].base, 35.0);
    EXPECT_EQ(calls[2].window, (std::vector<double>{40, 30, 20}));  // capacity 3
    EXPECT_EQ(r[3].phys_data_dict.rsa_base, 36.0);
    EXPECT_EQ(r[3].phys_data_dict.rsa_std, 5.0);
    EXPECT_EQ(calls.size(), 13u);  // every RSA update from the second on

    // Message 5 lost the face: the interval is held and the RSA too.
    EXPECT_EQ(r[5].phys_data_dict.ibi, 800.0);
    EXPECT_EQ(rsa_calls, 5 + 1);  // messages 0..4 and 13
    for (int i = 5; i <= 12; ++i) {
        EXPECT_EQ(r[i].phys_data_dict.rsa_mag, 44.0) << i;
        EXPECT_EQ(r[i].phys_data_dict.rsa_freq, 0.25) << i;
        EXPECT_EQ(r[i].phys_data_dict.bad_ibi, true) << i;
    }
    EXPECT_EQ(r[13].phys_data_dict.rsa_mag, 48.0);
}

// What the scripted monitors were given; it outlives the stage that owns
// the monitors.
struct MonitorLog {
    std::vector<std::vector<double>> pulse_updates;
    std::vector<std::vector<double>> rsa_updates;
    std::vector<std::string> rsa_pulse_states;  // "none" without a pulse monitor
};

// A pulse quality monitor that reports fixed values and logs its updates.
class FakePulseMonitor : public signal_proc::PulseQualityMonitor {
public:
    explicit FakePulseMonitor(std::shared_ptr<MonitorLog> log, bool fail = false)
        : PulseQualityMonitor("balanced", 30.0, 8.0, 8.0, 2.0, 40.0, 245.0),
          log_(std::move(log)),
          fail_(fail) {
        score = 0.5;
        state = signal_proc::STATE_MARGINAL;
        metrics = {{"templ_corr", 0.91234}, {"snr_db", 3.14159}};
    }
    void update(double pulse, bool bad_face, double skin_red, double now) override {
        if (fail_) throw std::runtime_error("scoring broke");
        log_->pulse_updates.push_back({pulse, bad_face ? 1.0 : 0.0, skin_red, now});
    }
    signal_proc::PulseQualitySummary summary() const override {
        return {12.5, 0.75, 0.0, 0.253, 1.0, signal_proc::STATE_INSUFFICIENT};
    }

private:
    std::shared_ptr<MonitorLog> log_;
    bool fail_;
};

// An RSA monitor that leaves its warm-up at its second update.
class FakeRsaMonitor : public signal_proc::RsaReliabilityMonitor {
public:
    explicit FakeRsaMonitor(std::shared_ptr<MonitorLog> log, bool fail = false)
        : RsaReliabilityMonitor(4, 30.0, 30.0), log_(std::move(log)), fail_(fail) {
        score = 0.25;
        step_count = 3;
        conf_p10 = 0.8;
        contam_frac = 0.125;
        cause = "artifact_steps";
    }
    void update(std::span<const double>, double ibi, bool, bool bad_ibi, double,
                const std::optional<host::State>& pulse_state) override {
        log_->rsa_updates.push_back({ibi, bad_ibi ? 1.0 : 0.0});
        log_->rsa_pulse_states.push_back(pulse_state ? pulse_state->name : "none");
        if (log_->rsa_updates.size() >= 2) state = signal_proc::RSA_STATE_DOUBTFUL;
        if (fail_) throw std::runtime_error("reliability broke");
    }
    signal_proc::RsaQualitySummary summary() const override {
        return {3.0, 0.5, 1.0, 0.0, 0.0, signal_proc::RSA_STATE_RELIABLE};
    }

private:
    std::shared_ptr<MonitorLog> log_;
    bool fail_;
};

TEST_F(ProcessBStage, WithoutMonitorsTheQualityFieldsKeepTheirNewRecordValues) {
    settings::Constants::set("PULSE_QUALITY_ENABLED", false);
    settings::Constants::set("RSA_QUALITY_ENABLED", false);
    signal_proc::ScopedSignalHelpers seams(scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0}));
    StageRig rig;
    rig.input->add(analysis_message(0.0, window(3), 3));
    const std::string out = run(rig);
    EXPECT_TRUE(lines_with(out, "monitor").empty()) << out;
    const auto results = rig.results();
    const processes::MeasurementRecord& p = results.at(0).phys_data_dict;
    EXPECT_TRUE(std::isnan(p.pulse_quality));
    EXPECT_EQ(p.pulse_quality_state, signal_proc::STATE_WARMUP);
    EXPECT_EQ(p.pulse_quality_cause, "");
    EXPECT_TRUE(std::isnan(p.rsa_quality));
    EXPECT_EQ(p.rsa_quality_state, signal_proc::RSA_STATE_WARMUP);
    EXPECT_EQ(p.rsa_quality_cause, "");
    for (double x : {p.rsa_conf_p10, p.rsa_step_count, p.rsa_contam_frac}) EXPECT_TRUE(std::isnan(x));
}

TEST_F(ProcessBStage, MonitorsFeedTheRecordTheDiagnosticLineAndTheSummaries) {
    settings::Constants::set("PULSE_QUALITY_ENABLED", true);
    settings::Constants::set("RSA_QUALITY_ENABLED", true);
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0});
    auto log = std::make_shared<MonitorLog>();
    h.monitor_from_constants = [log](const settings::Constants&, double fps) {
        EXPECT_EQ(fps, 30.0);
        return std::make_unique<FakePulseMonitor>(log);
    };
    h.rsa_monitor_from_constants = [log](const settings::Constants&, double) {
        return std::make_unique<FakeRsaMonitor>(log);
    };
    signal_proc::ScopedSignalHelpers seams(h);
    StageRig rig;
    const double times[] = {0.0, 2.5, 4.9, 5.0, 7.0, 10.1};
    for (int i = 0; i < 6; ++i)
        rig.input->add(analysis_message(times[i], window(i == 1 ? 2 : 3), 3));
    std::string out;
    {
        signal_test::VerboseDebug verbose;
        out = run(rig);
    }
    EXPECT_EQ(lines_with(out, "Pulse quality monitor active").at(0),
              "ProcessBWorker.run() - Pulse quality monitor active (profile=balanced, "
              "enter_thr=0.6, sustain=2.0s, warmup=8.0s)");
    EXPECT_EQ(lines_with(out, "RSA reliability monitor active").at(0),
              "ProcessBWorker.run() - RSA reliability monitor active (window=4 IBI frames, "
              "step>30.0 bpm/s)");

    // The pulse monitor gets every message; the RSA monitor only interval
    // steps, each with the pulse quality state of its own record.
    ASSERT_EQ(log->pulse_updates.size(), 6u);
    EXPECT_EQ(log->pulse_updates[3], (std::vector<double>{1.0, 0.0, 150.0, 5.0}));
    EXPECT_EQ(log->rsa_updates.size(), 5u);
    EXPECT_EQ(log->rsa_pulse_states, std::vector<std::string>(5, "marginal"));

    const auto r = rig.results();
    for (const auto& m : r) {
        EXPECT_EQ(m.phys_data_dict.pulse_quality, 0.5);
        EXPECT_EQ(m.phys_data_dict.pulse_quality_state, signal_proc::STATE_MARGINAL);
        EXPECT_EQ(m.phys_data_dict.pulse_quality_cause, "");
        EXPECT_EQ(m.phys_data_dict.rsa_quality, 0.25);
        EXPECT_EQ(m.phys_data_dict.rsa_quality_cause, "artifact_steps");
        EXPECT_EQ(m.phys_data_dict.rsa_conf_p10, 0.8);
        EXPECT_EQ(m.phys_data_dict.rsa_contam_frac, 0.125);
    }
    // The step count only once the RSA monitor has left its warm-up.
    EXPECT_TRUE(std::isnan(r[0].phys_data_dict.rsa_step_count));
    EXPECT_EQ(r[0].phys_data_dict.rsa_quality_state, signal_proc::RSA_STATE_WARMUP);
    EXPECT_TRUE(std::isnan(r[1].phys_data_dict.rsa_step_count));  // no step on 1
    EXPECT_EQ(r[2].phys_data_dict.rsa_step_count, 3.0);

    // Diagnostic lines at record times 5.0 and 10.1 only.
    const auto diag = lines_with(out, "QualityDiag");
    ASSERT_EQ(diag.size(), 2u) << out;
    EXPECT_EQ(diag[0],
              "[DEBUG] ProcessBWorker.run() - QualityDiag | score=0.500 state=marginal cause= "
              "templCorr=0.912 beatCV=nan snr=3.14dB");

    // Summaries at the end: RSA first, fractions as percentages.
    const auto rs = lines_with(out, "QualitySummary");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0],
              "ProcessBWorker.run() - RSAQualitySummary | evaluated=3.0s mean_score=0.5 "
              "reliable=100.0% doubtful=0.0% unreliable=0.0% final=rsa_reliable");
    EXPECT_EQ(rs[1],
              "ProcessBWorker.run() - QualitySummary | evaluated=12.5s mean_score=0.75 good=0.0% "
              "marginal=25.3% insufficient=100.0% final=insufficient");
}

TEST_F(ProcessBStage, MonitorFailuresArePrintedAndTheStageGoesOn) {
    settings::Constants::set("PULSE_QUALITY_ENABLED", true);
    settings::Constants::set("RSA_QUALITY_ENABLED", true);
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0});
    // The pulse monitor cannot be made: it is dropped. The RSA monitor fails
    // every update.
    auto log = std::make_shared<MonitorLog>();
    h.monitor_from_constants = [](const settings::Constants&,
                                  double) -> std::unique_ptr<signal_proc::PulseQualityMonitor> {
        throw std::runtime_error("no pulse quality profile");
    };
    h.rsa_monitor_from_constants = [log](const settings::Constants&, double) {
        return std::make_unique<FakeRsaMonitor>(log, true);
    };
    signal_proc::ScopedSignalHelpers seams(h);
    StageRig rig;
    for (int i = 0; i < 3; ++i) rig.input->add(analysis_message(i, window(3), 3));
    std::string out;
    {
        signal_test::VerboseDebug verbose;
        out = run(rig);
    }
    EXPECT_EQ(lines_with(out, "Pulse quality monitor unavailable").at(0),
              "ProcessBWorker.run() - Pulse quality monitor unavailable: no pulse quality profile");
    EXPECT_EQ(lines_with(out, "RSA reliability failed: reliability broke").size(), 3u);
    // Without the pulse monitor the RSA monitor is told of no pulse quality.
    EXPECT_EQ(log->rsa_pulse_states, std::vector<std::string>(3, "none"));
    ASSERT_EQ(rig.output->items().size(), 3u);
    const auto r = rig.results();
    EXPECT_EQ(r[2].phys_data_dict.pulse_quality_state, signal_proc::STATE_WARMUP);
    EXPECT_EQ(r[2].phys_data_dict.ibi, 800.0);
    EXPECT_TRUE(lines_with(out, "- QualitySummary |").empty());  // the pulse monitor is gone
    EXPECT_EQ(lines_with(out, "RSAQualitySummary").size(), 1u);

    // A pulse update that fails: a debug line, and the record keeps its values.
    settings::Constants::reset_defaults();
    settings::Constants::set("RSA_QUALITY_ENABLED", false);
    h.monitor_from_constants = [log](const settings::Constants&, double) {
        return std::make_unique<FakePulseMonitor>(log, true);
    };
    signal_proc::ScopedSignalHelpers failing(h);
    StageRig rig2;
    rig2.input->add(analysis_message(0.0, window(3), 3));
    {
        signal_test::VerboseDebug verbose;
        out = run(rig2);
    }
    EXPECT_EQ(lines_with(out, "quality scoring failed").at(0),
              "[DEBUG] ProcessBWorker.run() - quality scoring failed: scoring broke");
    EXPECT_TRUE(std::isnan(rig2.results().at(0).phys_data_dict.pulse_quality));
}

TEST_F(ProcessBStage, StatisticsAtTheTelemetryIntervalAndCountersRestart) {
    // One message a second, statistics every 5 s; telemetry off for the
    // first interval.
    small_windows(3.0, 10.0);
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 5.0);
    settings::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0});
    StageRig rig(1.0);
    processes::PulseStage stage(rig.input, rig.output, rig.pause, rig.stop, rig.telemetry, false,
                                settings::read_pulse_options(settings::Rules::as_set));
    int steps = 0;
    h.check_ibi_bounds = [&steps, &stage](double raw, double) {
        // Telemetry comes on during the second interval.
        if (++steps == 6) stage.options.telemetry.enabled = true;
        return raw;
    };
    signal_proc::ScopedSignalHelpers seams(h);
    for (int i = 0; i < 10; ++i) rig.input->add(analysis_message(i, window(i < 2 ? 2 : 3), 3));
    {
        face_test::FdCapture out(1);
        stage.run();
    }
    ASSERT_EQ(rig.telemetry->items().size(), 1u);
    const host::Dict msg = processes_test::telemetry_dict(rig.telemetry->items()[0]);
    EXPECT_EQ(msg.at("component"), host::Value("ProcessB"));
    const host::Dict stats = msg.at("stats").as_dict();
    EXPECT_EQ(stats.keys(),
              (std::vector<std::string>{"input_fps", "output_fps", "ibi_fps", "rsa_fps", "input_q",
                                        "output_q", "rsa_fill", "rsa_target", "baseline_fill",
                                        "baseline_target", "rsa_base", "rsa_sd"}));
    // Messages 5..9 only: the counters restarted at the first interval.
    EXPECT_EQ(stats.at("input_fps"), host::Value(1.0));
    EXPECT_EQ(stats.at("output_fps"), host::Value(1.0));
    EXPECT_EQ(stats.at("ibi_fps"), host::Value(1.0));
    EXPECT_EQ(stats.at("rsa_fps"), host::Value(1.0));  // window of 3 full from message 4
    EXPECT_EQ(stats.at("input_q"), host::Value(0));
    EXPECT_EQ(stats.at("output_q"), host::Value(10));
    EXPECT_EQ(stats.at("rsa_fill"), host::Value(3));
    EXPECT_EQ(stats.at("rsa_target"), host::Value(3));
    EXPECT_EQ(stats.at("baseline_fill"), host::Value(3));  // the dynamic window
    EXPECT_EQ(stats.at("baseline_target"), host::Value(3));
    EXPECT_TRUE(std::isnan(stats.at("rsa_base").as_real()));
}

TEST_F(ProcessBStage, PauseThenStop) {
    signal_proc::ScopedSignalHelpers seams(scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0}));
    // Both set at the top of a pass: the stage ends without pausing and
    // takes nothing.
    {
        StageRig rig;
        rig.input->add(analysis_message(0.0, window(3), 3));
        rig.pause->set();
        rig.stop->set();
        const std::string out = run(rig);
        EXPECT_TRUE(lines_with(out, "paused").empty());
        EXPECT_EQ(rig.input->taken, 0);
        EXPECT_EQ(out.substr(out.find("ProcessB ending")), "ProcessB ending...\nProcessBWorker.run() - ProcessB ended.\n");
    }
    // Paused, then asked to stop while paused: the pause ends, one more
    // message is taken and handled, then the stage ends.
    {
        StageRig rig;
        rig.clock.on_sleep = [&rig](int sleeps) {
            if (sleeps == 3) {
                rig.stop->set();
                rig.pause->clear();
            }
        };
        rig.input->add(analysis_message(0.0, window(3), 3));
        rig.input->add(analysis_message(1.0, window(3), 3));
        rig.pause->set();
        const std::string out = run(rig);
        EXPECT_EQ(lines_with(out, "ProcessBWorker.run() - ProcessB is paused").size(), 1u);
        EXPECT_EQ(rig.clock.sleeps, 3);
        EXPECT_EQ(rig.input->taken, 1);
        EXPECT_EQ(rig.output->items().size(), 1u);
    }
}

TEST_F(ProcessBStage, EndingReleasesOnlyTheQueuesItWritesAlsoOnAFailure) {
    signal_proc::SignalHelpers h = scripted({{800.0, 75.0, 0.01, 0.1}}, {30.0});
    signal_proc::ScopedSignalHelpers seams(h);
    {
        StageRig rig;
        rig.input->add(analysis_message(0.0, window(3), 3));
        const std::string out = run(rig);
        EXPECT_EQ(out.substr(0, out.find('\n')), "ProcessBWorker.run() - Starting ProcessB...");
        EXPECT_EQ(lines_with(out, "Getting Sav-Gol Coefficients").size(), 1u);
        EXPECT_EQ(rig.output->released, 1);
        EXPECT_EQ(rig.telemetry->released, 1);
        EXPECT_EQ(rig.input->released, 0);
    }
    {
        small_windows(1.0, 4.0);
        h.get_rsa = [](std::span<const double>, std::span<const double>, std::span<const double>, std::int64_t,
                       const signal_proc::SignalParams&) -> signal_proc::RsaReading {
            throw std::runtime_error("rsa broke");
        };
        signal_proc::ScopedSignalHelpers failing(h);
        StageRig rig;
        rig.input->add(analysis_message(0.0, window(3), 3));
        rig.input->add(analysis_message(1.0, window(3), 3));
        processes::PulseStage stage(rig.input, rig.output, rig.pause, rig.stop, rig.telemetry, rig.debug_pictures,
                                    settings::read_pulse_options(settings::Rules::as_set));
        face_test::FdCapture out(1);
        EXPECT_THROW(stage.run(), std::runtime_error);
        const std::string text = out.text();
        EXPECT_TRUE(lines_with(text, "ended").empty());
        EXPECT_EQ(rig.output->released, 1);
        EXPECT_EQ(rig.telemetry->released, 1);
        EXPECT_EQ(rig.input->released, 0);
        EXPECT_TRUE(rig.output->items().empty());
    }
}

}  // namespace
