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

using processes::emit_runtime_telemetry;
using processes::format_runtime_telemetry_stats;
using processes::publish_runtime_telemetry;
using processes_test::StdoutCapture;
using processes_test::StubQueue;

TEST(TelemetryFormat, WritesEachKindInItsOwnForm) {
    struct Case {
        host::Dict stats;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"capture_fps", 29.976}, {"pipeline_q", 3}, {"direct_q", nullptr}},
         "capture_fps=29.98 pipeline_q=3 direct_q=n/a"},
        {{}, ""},
        // By kind, not by value: a real 30 keeps its decimals, an integer does not.
        {{{"rate", 30.0}, {"depth", 30}}, "rate=30.00 depth=30"},
        {{{"x", host::nan()}, {"y", -host::nan()}}, "x=nan y=nan"},
        {{{"tie", 0.125}, {"below", 2.675}, {"neg", -0.004}}, "tie=0.12 below=2.67 neg=-0.00"},
        {{{"on", true}, {"name", "cam 0"}}, "on=True name=cam 0"},
        {{{"summary", 5}}, "summary=5"},
        {{{"summary", "x"}, {"pipeline_q", 1}}, "summary=x pipeline_q=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_runtime_telemetry_stats(c.stats), c.expected) << c.expected;
}

TEST(TelemetryFormat, RefusesWhatIsNotAMap) {
    EXPECT_THROW(format_runtime_telemetry_stats(host::Value()), host::TypeError);
    EXPECT_THROW(format_runtime_telemetry_stats(host::List{}), host::TypeError);
}

class TelemetryLine : public processes_test::PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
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
        tzset();
        PipelineTest::TearDown();
    }

    std::string emitted(std::string_view component, const host::Value& stats) {
        StdoutCapture out;
        emit_runtime_telemetry(component, stats);
        return out.text();
    }

    host::FakeClock clock_;
    host::ScopedClock scoped_{clock_};
    std::optional<std::string> saved_tz_;
};

TEST_F(TelemetryLine, PrintsStampComponentAndPayload) {
    struct Case {
        const char* component;
        host::Dict stats;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"Telemetry",
         {{"summary", "q: direct=n/a | Process0 capture_fps=29.98"}},
         "2024-05-06 12:00:00.999 | Telemetry | q: direct=n/a | Process0 capture_fps=29.98\n"},
        {"Process0", {}, "2024-05-06 12:00:00.999 | Process0 | \n"},
        {"Telemetry", {{"summary", 5}}, "2024-05-06 12:00:00.999 | Telemetry | summary=5\n"},
        {"ProcessB",
         {{"summary", "x"}, {"pipeline_q", 1}},
         "2024-05-06 12:00:00.999 | ProcessB | summary=x pipeline_q=1\n"},
        {"ProcessA",
         {{"fps", 29.976}, {"out_q", nullptr}},
         "2024-05-06 12:00:00.999 | ProcessA | fps=29.98 out_q=n/a\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(emitted(c.component, c.stats), c.expected);
}

TEST_F(TelemetryLine, SwitchOffPrintsNothing) {
    app::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    EXPECT_EQ(emitted("Telemetry", host::Dict{{"summary", "x"}}), "");
}

TEST_F(TelemetryLine, FailuresReachTheCaller) {
    EXPECT_THROW(emitted("Telemetry", host::Value()), host::TypeError);
    app::Constants::unset("ENABLE_RUNTIME_TELEMETRY");
    EXPECT_THROW(emitted("Telemetry", host::Dict{}), app::MissingSetting);
}

class TelemetryPublish : public processes_test::PipelineTest {};

TEST_F(TelemetryPublish, SendsComponentAndStatsAsOneMessage) {
    host::Queue q(100);
    publish_runtime_telemetry(&q, "ProcessB", host::Dict{{"rsa_base", 41.5}, {"input_q", nullptr}});
    const host::Value msg = q.get(true, 10.0);
    EXPECT_TRUE(host::identical(
        msg, host::Dict{{"component", "ProcessB"},
                        {"stats", host::Dict{{"rsa_base", 41.5}, {"input_q", nullptr}}}}));
}

TEST_F(TelemetryPublish, SendsNothingWhenSwitchedOffOrWithoutQueue) {
    host::Queue q(100);
    app::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    publish_runtime_telemetry(&q, "Process0", host::Dict{{"capture_fps", 30.0}});
    q.put("marker");
    EXPECT_TRUE(host::identical(q.get(true, 10.0), host::Value("marker")));

    app::Constants::set("ENABLE_RUNTIME_TELEMETRY", true);
    EXPECT_NO_THROW(publish_runtime_telemetry(nullptr, "Process0", host::Dict{}));
}

TEST_F(TelemetryPublish, DropsSilentlyWhatTheQueueRefuses) {
    // A full telemetry queue: the publish returns at once and the message is lost.
    host::Queue full(100);
    for (int i = 0; i < 100; ++i) full.put_nowait(i);
    StubQueue closed;
    closed.fail_put = true;
    StdoutCapture out;
    publish_runtime_telemetry(&full, "ProcessA", host::Dict{{"fps", 30.0}});
    publish_runtime_telemetry(&closed, "ProcessA", host::Dict{{"fps", 30.0}});
    EXPECT_EQ(out.text(), "");
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(host::identical(full.get_nowait(), host::Value(i)));
    EXPECT_THROW(full.get_nowait(), host::Empty);
}

TEST_F(TelemetryPublish, MissingSwitchIsAFailureEvenWithoutQueue) {
    app::Constants::unset("ENABLE_RUNTIME_TELEMETRY");
    EXPECT_THROW(publish_runtime_telemetry(nullptr, "Process0", host::Dict{}), app::MissingSetting);
}

}  // namespace
