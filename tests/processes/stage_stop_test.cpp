// A stop reaches the pulse and RSA stage and the output gate (and, as a
// worker process, the face stage) while they wait: on an input that stays empty, or on an output that has no room. In
// the test process on the stage tests' clock, where the stop is seen within
// half a second of it; and as real worker processes, which end by themselves
// with status 0 instead of waiting for an item or a reader that never comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"
#include "settings/constants.h"
#include "tests/processes/pulse_stage_harness.h"
#include "tests/processes/support.h"
#include "tests/support/face_fixtures.h"
#include "tests/support/hang_limit.h"

namespace {

using signal_test::StageRig;

// How late a stop may reach a waiting stage.
constexpr double kStopReachSec = 0.5;

// An output queue without room: a blocking put waits out its time-out on
// the rig's clock and reports Full. A put that would wait without a
// time-out fails the test instead of hanging it.
class NoRoom final : public face_test::ListQueue {
public:
    explicit NoRoom(host::FakeClock& clock) : clock_(clock) {}
    std::function<void()> on_full;

    void put(const host::Value&, bool block = true, host::Timeout timeout = std::nullopt) override {
        if (block && !timeout) throw std::runtime_error("a put that waits for room forever");
        if (on_full) on_full();
        clock_.advance(block ? *timeout : 0.0);
        throw host::Full();
    }
    void put_nowait(const host::Value& v) override { put(v, false); }
    host::Value get(bool = true, host::Timeout = std::nullopt) override { throw host::Empty(); }
    host::Value get_nowait() override { throw host::Empty(); }

private:
    host::FakeClock& clock_;
};

// The two stages over the same queues and events.
enum class Stage { Pulse, Gate };

std::unique_ptr<host::Process> make_stage(Stage stage, host::QueuePtr in, host::QueuePtr out, host::EventPtr pause,
                                          host::EventPtr stop, const std::string& csv) {
    if (stage == Stage::Pulse)
        return std::make_unique<processes::PulseStage>(in, out, pause, stop, nullptr, false,
                                                       settings::read_pulse_options(settings::Rules::as_set));
    return std::make_unique<processes::OutputGate>(in, out, pause, stop, csv, nullptr);
}

// An item of the stage's input.
host::Value input_item(Stage stage, double time) {
    if (stage == Stage::Pulse) return signal_test::analysis_message(time, std::vector<double>(3, 1.0), 150);
    return host::encode(processes::ResultMessage{processes::MeasurementRecord(time, 30.0), {}, time});
}

struct Case {
    const char* name;
    Stage stage;
    bool output_full;  // else the input stays empty
};

const Case kCases[] = {
    {"the pulse stage, its input empty", Stage::Pulse, false},
    {"the pulse stage, its output full", Stage::Pulse, true},
    {"the output gate, its input empty", Stage::Gate, false},
    {"the output gate, its output full", Stage::Gate, true},
};

class StageStop : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }
    processes_test::TempDir dir_;
};

TEST_F(StageStop, AWaitingStageSeesTheStopWithinHalfASecond) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        StageRig rig;
        rig.input->on_get = nullptr;
        std::optional<double> stopped_at;
        auto stop_now = [&] {
            if (stopped_at) return;
            rig.stop->set();
            stopped_at = rig.clock.monotonic();
        };
        // One item goes through; then the stage waits for the next one, or
        // for room for the second.
        rig.input->add(input_item(k.stage, 0.0));
        auto no_room = std::make_shared<NoRoom>(rig.clock);
        host::QueuePtr out = rig.output;
        if (k.output_full) {
            rig.input->add(input_item(k.stage, 1.0));
            no_room->on_full = stop_now;
            out = no_room;
        } else {
            rig.input->on_empty = stop_now;
        }
        const auto stage = make_stage(k.stage, rig.input, out, rig.pause, rig.stop, (dir_.path() / "s.csv").string());
        {
            face_test::FdCapture quiet(1);
            stage->run();
        }
        ASSERT_TRUE(stopped_at.has_value());
        EXPECT_LE(rig.clock.monotonic() - *stopped_at, kStopReachSec);
        EXPECT_EQ(rig.input->taken, 1);
    }
}

TEST_F(StageStop, AWorkerProcessWaitingOnItsQueuesEndsByItselfOnStop) {
    const double bound = test_support::hang_limit(60.0);  // only a hang reaches it
    int run = 0;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        auto in = std::make_shared<host::Queue>();
        auto out = std::make_shared<host::Queue>(1);  // room for one item, the next put waits
        auto pause = std::make_shared<host::Event>();
        auto stop = std::make_shared<host::Event>();
        const auto csv = dir_.path() / ("cvData_" + std::to_string(++run) + ".csv");
        const auto stage = make_stage(k.stage, in, out, pause, stop, csv.string());
        stage->start();

        in->put(input_item(k.stage, 0.0));
        if (k.output_full) {
            // The second item is taken and waits for room; the third stays.
            in->put(input_item(k.stage, 1.0));
            in->put(input_item(k.stage, 2.0));
            ASSERT_TRUE(test_support::wait_until([&] { return out->qsize() == 1 && in->qsize() == 1; },
                                                 [&] { return !stage->is_alive(); }, 60.0))
                << "the stage did not take the second item";
        } else {
            // Its result taken, the stage waits for an input that never comes.
            out->get(true, bound);
        }
        stop->set();
        stage->join(bound);
        ASSERT_FALSE(stage->is_alive()) << "the stop did not reach the waiting stage";
        EXPECT_EQ(stage->exitcode(), 0);
        if (k.output_full) {
            EXPECT_EQ(in->qsize(), 1);
        }
    }
}

// The face stage past its priming waits for the next frame; the stop
// reaches it there, and the worker ends by itself.
TEST_F(StageStop, AFaceStageWorkerWaitingForAFrameEndsByItselfOnStop) {
    settings::Constants::set("CAMERA_SETTLE_TIME_SEC", 0.0);
    settings::Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", 1);
    const double bound = test_support::hang_limit(120.0);  // only a hang reaches it
    const cv::Mat face = face_test::sample_face();
    ASSERT_FALSE(face.empty());
    auto in = std::make_shared<host::Queue>();
    auto out = std::make_shared<host::Queue>();
    auto stop = std::make_shared<host::Event>();
    processes::FaceStage stage(in, out, std::make_shared<host::Event>(), stop);
    {
        face_test::FdCapture quiet(1);
        stage.start();
    }
    // Frames until its first sample: it has found the face and is in its
    // main loop. Then no more, and once the sample of the last frame has
    // come (the stage always takes the newest), it waits for the next one.
    double t = 0.0;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            if (in->empty()) in->put(host::encode(processes::CaptureMessage{true, face, t += 1.0 / 30.0}));
            return !out->empty();
        },
        [&] { return !stage.is_alive(); }, 120.0))
        << "the face stage gave no sample";
    const double last = t;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            while (!out->empty())
                if (host::decode<processes::AnalysisMessage>(out->get(true, bound)).capture_time == last) return true;
            return false;
        },
        [&] { return !stage.is_alive(); }, 120.0))
        << "no sample of the last frame";
    stop->set();
    stage.join(bound);
    ASSERT_FALSE(stage.is_alive()) << "the stop did not reach the waiting stage";
    EXPECT_EQ(stage.exitcode(), 0);
}

}  // namespace
