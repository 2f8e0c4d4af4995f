// The pulse and RSA stage and the output gate with the real signal
// mathematics, quality monitors and CSV file, on synthetic pulse samples
// with known beats: in the test process, and as real worker processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "settings/constants.h"
#include "signal/signal_quality_states.h"
#include "synthetic/signal_synth.h"
#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"
#include "tests/processes/pulse_stage_harness.h"
#include "tests/processes/support.h"
#include "tests/support/hang_limit.h"

namespace {

using signal_test::StageRig;

constexpr int kWin = 150;  // 5 s of pulse samples at 30 fps

// The analysis message of frame `i` of `s`, as the face and skin stage
// would send it.
host::Value frame_message(const synth::PulseStream& s, int i) {
    return signal_test::analysis_message(s.frame_times[i], synth::window_at(s, i, kWin), kWin,
                                         s.bad_face[i], s.samples[i]);
}

// The pulse and RSA stage's results for every frame of `s`, run in the test
// process.
std::vector<processes::ResultMessage> pulse_stage_results(const synth::PulseStream& s) {
    StageRig b;
    for (int i = 0; i < s.frame_count(); ++i) b.input->add(frame_message(s, i));
    processes::PulseStage stage(b.input, b.output, b.pause, b.stop, b.telemetry, false,
                                settings::read_pulse_options(settings::Rules::as_set));
    {
        face_test::FdCapture quiet(1);
        stage.run();
    }
    return b.results();
}

std::vector<std::string> csv_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SignalPipeline : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }
    processes_test::TempDir dir_;
};

TEST_F(SignalPipeline, SyntheticPulseThroughBothStagesIntoTheCsvFile) {
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 66;
    o.breathing_hz = 0.2;
    o.rsa_depth_ms = 90;
    o.noise_sd = 0.0003;
    o.raw_frames = 30;
    o.seconds = 50;
    o.dropouts = {{12.0, 1.0}};
    const synth::PulseStream s = synth::make_pulse_stream(o);

    const auto r = pulse_stage_results(s);
    ASSERT_EQ(static_cast<int>(r.size()), s.frame_count());

    // Heart rate from the first full window on; RSA once 30 s of intervals
    // are in.
    int rated = 0, rsa = 0;
    for (int i = 0; i < s.frame_count(); ++i) {
        const processes::MeasurementRecord& p = r[i].phys_data_dict;
        const double hr = p.hr;
        if (i < kWin - 1) {
            EXPECT_TRUE(std::isnan(hr)) << i;
            continue;
        }
        EXPECT_TRUE(std::isfinite(p.ibi)) << i;
        if (!p.bad_ibi) {
            EXPECT_NEAR(hr, 66.0, 4.0) << i;  // breathing swings the rate by a few bpm
            ++rated;
        }
        if (std::isfinite(p.rsa_mag)) ++rsa;
    }
    EXPECT_GT(rated, 700);
    EXPECT_GT(rsa, 300);
    const processes::MeasurementRecord& last = r.back().phys_data_dict;
    EXPECT_NEAR(last.rsa_freq, 0.2, 0.02);
    EXPECT_GT(last.rsa_mag, 50.0);
    EXPECT_LT(last.rsa_mag, 110.0);
    EXPECT_EQ(last.pulse_quality_state, signal_proc::STATE_GOOD);
    EXPECT_EQ(last.rsa_quality_state, signal_proc::RSA_STATE_RELIABLE);
    // Frames without a face are flagged, and so are the 7.5 s after.
    const int lost = static_cast<int>(12.5 * 30);
    EXPECT_EQ(r[lost].phys_data_dict.bad_ibi, true);
    EXPECT_EQ(r[lost + 225].phys_data_dict.bad_ibi, true);
    EXPECT_EQ(r[13 * 30 + 226].phys_data_dict.bad_ibi, false);

    // The gate writes one CSV row per result, in record order.
    const std::filesystem::path csv = dir_.path() / "cvData_session.csv";
    StageRig c;
    for (const processes::ResultMessage& m : r) c.input->add(host::encode(m));
    {
        processes::OutputGate gate(c.input, c.output, c.pause, c.stop, csv.string(), c.telemetry);
        face_test::FdCapture quiet(1);
        gate.run();
    }
    EXPECT_EQ(static_cast<int>(c.output->items().size()), s.frame_count());
    const std::vector<std::string> lines = csv_lines(csv);
    ASSERT_EQ(static_cast<int>(lines.size()), s.frame_count() + 1);
    std::string header;
    for (std::string_view f : host::field_names<processes::MeasurementRecord>())
        header += (header.empty() ? "" : ",") + std::string(f);
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(lines[1].substr(0, 9), "0.0,30.0,");
    for (const std::string& line : lines)
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 30) << line;
}

// The whole machine paused for 40 s (a closed lid): the frames of those 40 s
// never come, and the first frame after the pause was captured 40 s after
// the last one before it, while the face stage's pulse window still holds
// the samples from before it. The stage times no beat and no breath across
// the gap: it measures again as at its start (no interval until the pulse
// window holds fresh samples only, no RSA until its window has filled again),
// and every interval and heart rate it gives after the pause is the heart's
// own, every RSA frequency the breathing rate.
TEST_F(SignalPipeline, APauseOfTheWholeMachineIsAGapNotABeatOrABreath) {
    synth::PulseStreamOptions o;
    o.seconds = 130;
    o.noise_sd = 0.0006;
    const synth::PulseStream whole = synth::make_pulse_stream(o);
    constexpr double kPausedFrom = 40.0, kPausedTo = 80.0;
    synth::PulseStream s = whole;
    s.frame_times.clear();
    s.samples.clear();
    s.bad_face.clear();
    for (int i = 0; i < whole.frame_count(); ++i) {
        if (whole.frame_times[i] >= kPausedFrom && whole.frame_times[i] < kPausedTo) continue;
        s.frame_times.push_back(whole.frame_times[i]);
        s.samples.push_back(whole.samples[i]);
        s.bad_face.push_back(whole.bad_face[i]);
    }
    const int resumed = static_cast<int>(
        std::find_if(s.frame_times.begin(), s.frame_times.end(), [](double t) { return t >= kPausedTo; }) -
        s.frame_times.begin());

    const auto r = pulse_stage_results(s);
    ASSERT_EQ(static_cast<int>(r.size()), s.frame_count());

    const double mean_ibi_ms = 60000.0 / o.heart_rate_bpm;
    int rated = 0;
    for (int i = resumed; i < s.frame_count(); ++i) {
        SCOPED_TRACE(s.frame_times[i]);
        const processes::MeasurementRecord& p = r[i].phys_data_dict;
        if (i < resumed + kWin - 1) {
            EXPECT_TRUE(std::isnan(p.ibi) && std::isnan(p.hr)) << "measured from a window across the pause";
            EXPECT_TRUE(std::isnan(p.rsa_mag) && std::isnan(p.rsa_freq)) << "RSA from intervals before the pause";
        }
        // Breathing swings the intervals by 80 ms from peak to trough.
        if (std::isfinite(p.ibi)) {
            EXPECT_NEAR(p.ibi, mean_ibi_ms, 100.0);
        }
        if (!p.bad_ibi && std::isfinite(p.hr)) {
            EXPECT_NEAR(p.hr, o.heart_rate_bpm, 4.0);
            ++rated;
        }
        if (std::isfinite(p.rsa_freq)) {
            EXPECT_NEAR(p.rsa_freq, o.breathing_hz, 0.05);
        }
        if (std::isfinite(p.rsa_mag)) {
            EXPECT_LT(p.rsa_mag, 2.0 * o.rsa_depth_ms);
        }
    }
    // Measured again after the pause: rates from a window of fresh samples,
    // and RSA from a window of fresh intervals.
    EXPECT_GT(rated, 30 * 30);
    const processes::MeasurementRecord& last = r.back().phys_data_dict;
    EXPECT_NEAR(last.rsa_freq, o.breathing_hz, 0.02);
    EXPECT_NEAR(last.rsa_mag, o.rsa_depth_ms, 30.0);
}

TEST_F(SignalPipeline, BothStagesRunAsWorkerProcesses) {
    synth::PulseStreamOptions o;
    o.seconds = 10;
    const synth::PulseStream s = synth::make_pulse_stream(o);
    const std::filesystem::path csv = dir_.path() / "cvData_workers.csv";
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 1.0);

    auto a_to_b = std::make_shared<host::Queue>();
    auto b_to_c = std::make_shared<host::Queue>();
    auto results = std::make_shared<host::Queue>();
    auto telemetry = std::make_shared<host::Queue>(100);
    auto pause = std::make_shared<host::Event>();
    auto stop = std::make_shared<host::Event>();
    processes::PulseStage pb(a_to_b, b_to_c, pause, stop, telemetry, false,
                             settings::read_pulse_options(settings::Rules::as_set));
    processes::OutputGate pc(b_to_c, results, pause, stop, csv.string(), telemetry);
    pb.start();
    pc.start();

    // One message at a time, each result awaited, so the queues stay short.
    const int first = kWin - 1, count = 60;
    for (int i = first; i < first + count; ++i) {
        a_to_b->put(frame_message(s, i));
        const processes::ResultMessage m =
            host::decode<processes::ResultMessage>(results->get(true, test_support::hang_limit(60.0)));
        EXPECT_EQ(m.phys_data_dict.time, s.frame_times[i]);
        EXPECT_NEAR(m.phys_data_dict.hr, 72.0, 4.0);
        EXPECT_EQ(m.capture_time, s.frame_times[i]);
    }
    // Both wait for their next message; the stop reaches them there, and
    // every message they took is in the file.
    stop->set();
    pb.join(test_support::hang_limit(60.0));
    pc.join(test_support::hang_limit(60.0));
    EXPECT_EQ(pb.exitcode(), 0);
    EXPECT_EQ(pc.exitcode(), 0);
    EXPECT_EQ(static_cast<int>(csv_lines(csv).size()) - 1, count);
}

}  // namespace
