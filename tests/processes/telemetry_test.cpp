// Runtime telemetry: publishing, formatting and the printed line.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/constants.h"
#include "host/clock.h"
#include "host/queue.h"
#include "processes/telemetry.h"
#include "tests/processes/support.h"

namespace {

using processes::CaptureStats;
using processes::emit_runtime_telemetry;
using processes::format_stats;
using processes::publish_runtime_telemetry;
using processes_test::StdoutCapture;
using processes_test::StubQueue;

// Follows telemetry from a statistics record to its text, to the printed line and through the
// queue to its reader. The format tests need no fixture, the line tests fix the clock and the time
// zone so the stamp is known, and the publishing tests read back what a channel put on a real
// queue or one that refuses. Publishing must never disturb its caller: a switched-off,
// unconnected, full or failing channel loses the message without an exception or any output.
TEST(TelemetryFormat, WritesEachFieldInItsOwnForm) {
    struct Case {
        CaptureStats stats;
        const char* expected;
    };
    // 0.125 is an exact tie and goes to the even digit, 0.12, while 2.675 is stored slightly below
    // its decimal value and gives 2.67. A small negative number keeps its sign as -0.00, but a
    // negative NaN loses it. A missing queue size is written n/a, a size of zero as 0.
    const std::vector<Case> cases = {
        {{29.976, 30.0, 30, 0.0, 0.0, 3, std::nullopt},
         "capture_fps=29.98 pipeline_fps=30.00 direct_fps=30.00 pipeline_drop_fps=0.00 direct_drop_fps=0.00 "
         "pipeline_q=3 direct_q=n/a"},
        // Reals with two decimals (half to even, as the text forms round), NaN as nan.
        {{0.125, 2.675, -0.004, host::nan(), -host::nan(), 0, 30},
         "capture_fps=0.12 pipeline_fps=2.67 direct_fps=-0.00 pipeline_drop_fps=nan direct_drop_fps=nan "
         "pipeline_q=0 direct_q=30"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_stats(c.stats), c.expected) << c.expected;

    // Only three fields are set, so the text also fixes the defaults: zero for numbers, n/a for
    // the output queue size, and the order of the fields.
    processes::PulseStats pulse;
    pulse.input_q = 2;
    pulse.rsa_fill = 40;
    pulse.rsa_base = host::nan();
    EXPECT_EQ(format_stats(pulse),
              "input_fps=0.00 output_fps=0.00 ibi_fps=0.00 rsa_fps=0.00 input_q=2 output_q=n/a rsa_fill=40 "
              "rsa_target=0 baseline_fill=0 baseline_target=0 rsa_base=nan rsa_sd=0.00");
}

class TelemetryLine : public processes_test::PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        const char* tz = std::getenv("TZ");
        // Copied at once, because the setenv below may invalidate the pointer. An unset zone is
        // remembered as no value.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // The C library keeps the zone it has already read; tzset makes it read the changed
        // variable.
        tzset();
        // 2024-05-06 12:00:00.999999 UTC
        clock_.set_time(1714996800.999999);
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed again after the restore, or later tests in this process would go on in UTC.
        tzset();
        PipelineTest::TearDown();
    }

    std::string emitted(const std::string& component, const std::string& payload) {
        StdoutCapture out;
        emit_runtime_telemetry(component, payload);
        return out.text();
    }

    // Must stay declared before scoped_, which is built from it. Members are destroyed in reverse
    // order, so the clock also outlives its user.
    host::FakeClock clock_;
    host::ScopedClock scoped_{clock_};
    std::optional<std::string> saved_tz_;
};

TEST_F(TelemetryLine, PrintsStampComponentAndPayload) {
    // The clock stands at .999999 and the stamp says .999: milliseconds are cut off. Rounding
    // would carry into the next second.
    EXPECT_EQ(emitted("Telemetry", "Parent direct_q=n/a || Process0 capture_fps=29.98"),
              "2024-05-06 12:00:00.999 | Telemetry | Parent direct_q=n/a || Process0 capture_fps=29.98\n");
    // An empty payload still gets its separator, so the line ends in a space.
    EXPECT_EQ(emitted("Process0", ""), "2024-05-06 12:00:00.999 | Process0 | \n");
}

class TelemetryPublish : public processes_test::PipelineTest {};

TEST_F(TelemetryPublish, SendsTheTypedMessageWhole) {
    auto q = std::make_shared<host::Queue>(100);
    processes::TelemetryChannel channel(q);
    processes::PulseStats stats;
    stats.rsa_base = 41.5;
    publish_runtime_telemetry(channel, true, stats);
    processes::CaptureHealth health{.condition = "dark_scene", .severity = "info", .warmup_gain = 8.0};
    publish_runtime_telemetry(channel, true, health);
    processes::publish_session_file_health(channel, 3, "disk full");

    // Messages come out in the order they were published. The limit of 10 seconds turns a lost
    // message into a failure instead of a hang.
    const processes::Telemetry first = channel.get(true, 10.0);
    // std::get throws on another alternative, so the kind is asserted first.
    ASSERT_TRUE(std::holds_alternative<processes::PulseStats>(first));
    EXPECT_EQ(std::get<processes::PulseStats>(first).rsa_base, 41.5);
    // A size that was never set must arrive as missing, not as zero.
    EXPECT_EQ(std::get<processes::PulseStats>(first).input_q, std::nullopt);
    const processes::Telemetry second = channel.get(true, 10.0);
    ASSERT_TRUE(std::holds_alternative<processes::CaptureHealth>(second));
    EXPECT_EQ(std::get<processes::CaptureHealth>(second).condition, "dark_scene");
    EXPECT_EQ(std::get<processes::CaptureHealth>(second).warmup_gain, 8.0);
    const processes::Telemetry third = channel.get(true, 10.0);
    ASSERT_TRUE(std::holds_alternative<processes::SessionFileHealth>(third));
    EXPECT_EQ(std::get<processes::SessionFileHealth>(third).rows_lost, 3);
    EXPECT_EQ(std::get<processes::SessionFileHealth>(third).error, "disk full");
    // On the queue: the kind the console knows, then the fields.
    publish_runtime_telemetry(channel, true, CaptureStats{});
    // Read from the queue itself, past the decoding of the channel, to see the form in which the
    // message travels.
    const host::Value raw = q->get(true, 10.0);
    EXPECT_TRUE(host::identical(raw.as_tuple().items.at(0), host::Value("Process0")));
}

TEST_F(TelemetryPublish, StatisticsWaitForTheSwitchFileHealthDoesNot) {
    auto q = std::make_shared<host::Queue>(100);
    processes::TelemetryChannel channel(q);
    publish_runtime_telemetry(channel, false, CaptureStats{});
    // The marker stands behind anything published before it. Getting it first proves that the
    // switched-off publish queued nothing, with no need to wait for an absence.
    q->put("marker");
    EXPECT_TRUE(host::identical(q->get(true, 10.0), host::Value("marker")));

    // A channel made without a queue must accept both kinds of message and do nothing.
    processes::TelemetryChannel none;
    EXPECT_NO_THROW(publish_runtime_telemetry(none, true, CaptureStats{}));
    EXPECT_NO_THROW(processes::publish_session_file_health(none, 1, "x"));
}

TEST_F(TelemetryPublish, DropsSilentlyWhatTheQueueRefuses) {
    // A full telemetry queue: the publish returns at once and the message is lost.
    auto full = std::make_shared<host::Queue>(100);
    for (int i = 0; i < 100; ++i) full->put_nowait(i);
    // The second way to refuse: this queue throws a general runtime error on every put, whereas
    // the other one has no room.
    auto closed = std::make_shared<StubQueue>();
    closed->fail_put = true;
    processes::TelemetryChannel to_full(full), to_closed(closed);
    StdoutCapture out;
    publish_runtime_telemetry(to_full, true, CaptureStats{});
    publish_runtime_telemetry(to_closed, true, CaptureStats{});
    processes::publish_session_file_health(to_closed, 1, "x");
    // Reading the text also ends the capture, so failures reported below reach the real output.
    EXPECT_EQ(out.text(), "");
    // The old items must still be there in order, so a full queue gives up the new message and not
    // its oldest one.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(host::identical(full->get_nowait(), host::Value(i)));
    EXPECT_THROW(full->get_nowait(), host::Empty);
}

}  // namespace
