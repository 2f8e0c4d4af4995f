// Telemetry drain and summary, the debug depth line and the performance
// monitor's four rules, driven pass by pass on a fake clock.
#include <algorithm>

#include <gtest/gtest.h>

#include "host/textforms.h"
#include "tests/session/fakes.h"

namespace session_test {
namespace {

using settings::Constants;

// Scripted sessions run against fakes: a callback at the end of each display pass moves the fake
// clocks and changes queue depths or posts telemetry, and the next pass reacts. The fixture turns
// the summary off and sets the direct-queue and analysis depth marks out of reach, so a test arms
// just the rules it is about. Most tests hand a step table to run_steps, which builds a session,
// runs it to its end and leaves the outcome in the fixture. They then compare alerts, banner
// calls, console text, the end reason and the pass count, which shows exactly when a rule fired.
host::Value telemetry_message(const processes::Telemetry& message) { return host::encode(message); }

// The severity is the same for every message, so the condition text is all that differs between
// the messages a test sends.
host::Value capture_health(const std::string& condition) {
    return telemetry_message(processes::CaptureHealth{.condition = condition, .severity = "info"});
}

class MonitorTest : public SessionTest {
protected:
    void SetUp() override {
        // The base set-up runs first so that the values below win over anything it sets.
        SessionTest::SetUp();
        // With the summary off, the console text holds no periodic telemetry lines unless a test
        // asks for them. Messages on the telemetry queue are still drained, which the capture
        // condition tests rely on.
        Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
        // Without a grace period the rules count from the first pass, so a step's time can be read
        // directly as time under observation.
        Constants::set("PERF_STARTUP_GRACE_SEC", 0.0);
        // The scripted direct-queue depths stay far below 1000, so both direct-queue rules are
        // idle until a test lowers their mark.
        Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 1000);
        Constants::set("PERF_DIRECT_Q_WARN_DEPTH", 1000);
        Constants::set("PERF_PIPELINE_Q_WARN_DEPTH", 1000000);  // no fake queue gets there
        // A rule fires once its condition has held for exactly this long: a backlog first seen at
        // 0 s acts on the pass at 2 s, not on a later one.
        Constants::set("PERF_CRITICAL_SUSTAIN_SEC", 2.0);
        Constants::set("PERF_WARN_SUSTAIN_SEC", 2.0);
    }

    // One step per pass after the first: at the end of pass k the clock is
    // set to start + steps[k-1].time and `apply` sets the depths that pass
    // k + 1 sees. Returns how many passes completed.
    struct Step {
        double time;
        std::int64_t depth;
    };
    // With steps {0,5}, {1,6}, pass 1 runs on untouched queues, pass 2 sees depth 5 at 0 s and
    // pass 3 sees depth 6 at 1 s. A pass in which the monitor ends the session is not counted, so
    // the result is then the 1-based number of the step whose depth triggered the rule.
    int run_steps(const std::vector<Step>& steps, std::function<void(std::int64_t)> apply) {
        const double start = clock.time(), mono_start = clock.monotonic();
        // The extra pass lets the last step be observed, since a step only takes effect after the
        // pass that applies it.
        windows->max_passes = static_cast<int>(steps.size()) + 1;
        // The steps and the callback are captured by reference, so this script serves only the run
        // started below. A later run needs its own script.
        windows->script = [&, start, mono_start](int pass) {
            if (pass <= static_cast<int>(steps.size())) {
                clock.set_time(start + steps[pass - 1].time);
                // Wall and monotonic time move by the same amount, so the outcome does not depend
                // on which clock a rule reads.
                clock.set_monotonic(mono_start + steps[pass - 1].time);
                apply(steps[pass - 1].depth);
            }
            return -1;
        };
        // The session is built after the script is in place. The depth callbacks look their queue
        // up when they are called, by which time this session exists.
        corvane = make_corvane();
        StdoutCapture out;
        failure = run(*corvane);
        console = out.text();
        return windows->passes;
    }

    void telemetry_queue_put(host::Value message) { telemetry()->put(std::move(message)); }

    // The banner records all its calls in one list as text. This keeps the argument of the lag
    // calls: "set_video_lag" and the space after it are 14 characters, so "set_video_lag True"
    // gives "True".
    std::vector<std::string> lag_calls() const {
        std::vector<std::string> out;
        for (const auto& c : banner->calls)
            if (c.rfind("set_video_lag", 0) == 0) out.push_back(c.substr(14));
        return out;
    }

    // Kept after the run so that a test can still read end_reason. The next run replaces it.
    std::unique_ptr<session::Corvane> corvane;
    // Empty when the session ended in an orderly way, which includes being ended by the monitor.
    // It has a value only when the run failed.
    std::optional<std::string> failure;
    std::string console;
};

// The rule needs a depth at or above the mark for the whole sustain time, and any shrinking on the
// way starts that time again. A queue that is being worked off is therefore given more time.
TEST_F(MonitorTest, DirectQueueCriticalRuleEndsOnlyASustainedUnshrinkingBacklog) {
    Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 5);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int ended_after_step;  // 0: not ended by the monitor
    };
    // In the second case the depth falls from 6 to 5 at 2 s. That is still at the mark but
    // smaller, so the two seconds count from there and end at 4 s, the fifth step. In the third,
    // depth 4 at 1 s closes the episode, a new one opens at 2 s and also ends at 4 s. In the last,
    // the dip at 1.5 s leaves only the second from 2 s to 3 s.
    const Case cases[] = {
        {"sustained and growing", {{0, 5}, {1, 6}, {2, 7}, {3, 8}}, 3},
        {"one below the mark renews", {{0, 6}, {1, 6}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}, 5},
        {"a dip below the depth closes", {{0, 6}, {1, 4}, {2, 6}, {3, 6}, {4, 6}}, 5},
        {"never sustained", {{0, 9}, {1, 9}, {1.5, 2}, {2, 9}, {3, 9}}, 0},
    };
    for (const Case& k : cases) {
        // Several sessions share one fixture, so what the previous case left in the fakes is
        // cleared first. run_steps returns the pass counter without resetting it, and a leftover
        // count would spoil the comparison.
        alerts.clear();
        stop_button->clear();
        windows->passes = 0;
        queues->made.clear();
        const int passes = run_steps(k.steps, [this](std::int64_t d) { camera_frames()->forced_size = d; });
        ASSERT_EQ(failure, std::nullopt) << k.name;
        if (k.ended_after_step > 0) {
            EXPECT_EQ(passes, k.ended_after_step) << k.name;
            EXPECT_EQ(alerts, std::vector<std::string>{"critical"}) << k.name;
            // The critical rule must not also print the analysis warning, which belongs to a
            // different rule.
            EXPECT_EQ(console.find("[Corvane] Analysis backlog"), std::string::npos) << k.name;
            EXPECT_TRUE(workers->started.at(0).stop_event->is_set());
            // The caller learns why the session ended by itself.
            EXPECT_EQ(corvane->end_reason.rfind("the display could not keep up with the camera (", 0), 0u)
                << corvane->end_reason;
        } else {
            // A session that the monitor leaves alone uses up all its passes, one more than there
            // are steps.
            EXPECT_EQ(passes, static_cast<int>(k.steps.size()) + 1) << k.name;
            EXPECT_TRUE(alerts.empty()) << k.name;
            EXPECT_EQ(corvane->end_reason, "") << k.name;
        }
    }
}

TEST_F(MonitorTest, DirectQueueWarnRuleFeedsTheVideoLagBanner) {
    Constants::set("PERF_DIRECT_Q_WARN_DEPTH", 3);
    // Depth 3 from 0 s turns the banner on at 2 s, it stays on at 3 s, and depth 1 at 4 s turns it
    // off at once. Depth 3 at 5 s only opens a new episode.
    run_steps({{0, 3}, {1, 3}, {2, 3}, {3, 4}, {4, 1}, {5, 3}},
              [this](std::int64_t d) { camera_frames()->forced_size = d; });
    ASSERT_EQ(failure, std::nullopt);
    // One call per pass, seven for six steps, the first from the pass before any step. The state
    // is sent each time, not only when it changes.
    EXPECT_EQ(lag_calls(), (std::vector<std::string>{"False", "False", "False", "True", "True", "False", "False"}));
    EXPECT_TRUE(alerts.empty());
}

TEST_F(MonitorTest, AnalysisBacklogWarnsOncePerEpisode) {
    Constants::set("PERF_PIPELINE_Q_WARN_DEPTH", 4);
    // The first episode warns at 2 s with the depth of that moment, 5, and stays quiet at 3 s. The
    // empty queue at 4 s closes it, so the backlog from 5 s is a new episode and warns at 7 s with
    // depth 4.
    run_steps({{0, 4}, {1, 4}, {2, 5}, {3, 5}, {4, 0}, {5, 4}, {6, 4}, {7, 4}, {8, 4}},
              [this](std::int64_t d) { skin_samples()->forced_size = d; });
    ASSERT_EQ(failure, std::nullopt);
    const std::string line1 =
        "[Corvane] Analysis backlog on PA->B: depth=5 (readout is trailing real time; session continues)\n";
    const std::string line2 =
        "[Corvane] Analysis backlog on PA->B: depth=4 (readout is trailing real time; session continues)\n";
    const auto first = console.find(line1);
    ASSERT_NE(first, std::string::npos) << console;
    // A second copy of the line would mean the warning was repeated within the episode.
    EXPECT_EQ(console.find(line1, first + 1), std::string::npos);
    EXPECT_NE(console.find(line2), std::string::npos);
    EXPECT_EQ(alerts, (std::vector<std::string>{"analysis_backlog", "analysis_backlog"}));
}

TEST_F(MonitorTest, MemoryBacklogEndsTheSessionWithOneLineAndAlert) {
    host::Dict item_bytes;
    // The fraction shows the rounding: 1536.4 is reported as 1536 in both the console line and the
    // end reason.
    item_bytes.set("PA->B", 1536.4 * 1048576.0);  // one item: 1536.4 MiB
    Constants::set("PERF_QUEUE_ITEM_BYTES", item_bytes);
    Constants::set("PERF_BACKLOG_MEMORY_LIMIT_MB", 1024);
    Constants::set("PERF_BACKLOG_SUSTAIN_SEC", 3.0);
    // Held from 0 s, the limit is acted on at 3 s, which is the fourth step, so four passes
    // complete and the fifth step is not reached.
    const int passes = run_steps({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, [this](std::int64_t d) {
        skin_samples()->forced_size = d;
        analysis_frames()->forced_size = 100000;  // its label has no size: adds nothing
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(passes, 4);
    EXPECT_NE(console.find("[Corvane] Analysis backlog reached 1536 MB (limit 1024 MB); ending session cleanly. "
                           "Recorded data is saved.\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(alerts, std::vector<std::string>{"backlog_critical"});
    EXPECT_EQ(corvane->end_reason, "the analysis could not keep up with the camera (its queues held 1536 MB, limit 1024 MB)");
    // An orderly end: the full shutdown ran.
    EXPECT_EQ(workers->calls_of("join").size(), 4u);
}

TEST_F(MonitorTest, MemoryBacklogBelowTheLimitForOnePassStartsItsSustainTimeAgain) {
    host::Dict item_bytes;
    item_bytes.set("PA->B", 2.0 * 1048576.0);
    Constants::set("PERF_QUEUE_ITEM_BYTES", item_bytes);
    // One item is exactly 2 MiB, so this also fixes that reaching the limit counts, not only
    // exceeding it.
    Constants::set("PERF_BACKLOG_MEMORY_LIMIT_MB", 2);
    Constants::set("PERF_BACKLOG_SUSTAIN_SEC", 3.0);
    // Over the limit from 0 s, under it at 2 s, over it again from 3 s: the
    // session ends at 6 s, not at 3 s.
    const int passes = run_steps({{0, 1}, {1, 1}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}},
                                 [this](std::int64_t d) { skin_samples()->forced_size = d; });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(passes, 7);
    EXPECT_EQ(alerts, std::vector<std::string>{"backlog_critical"});
}

TEST_F(MonitorTest, UnsizedLabelsNeverEndTheSession) {
    Constants::set("PERF_BACKLOG_MEMORY_LIMIT_MB", 1);
    // With no sustain time, a single pass over the limit would end the session, so even a brief
    // wrong estimate would show up here.
    Constants::set("PERF_BACKLOG_SUSTAIN_SEC", 0.0);
    host::Dict item_bytes;
    item_bytes.set("PA->B", 100);
    Constants::set("PERF_QUEUE_ITEM_BYTES", item_bytes);
    // Deep, but short of the warn depth the fixture sets.
    run_steps({{0, 0}, {1, 0}, {2, 0}}, [this](std::int64_t) { analysis_frames()->forced_size = 999'999; });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(MonitorTest, NothingActsDuringGraceOrWhenDisabled) {
    Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 1);
    Constants::set("PERF_DIRECT_Q_WARN_DEPTH", 1);
    Constants::set("PERF_PIPELINE_Q_WARN_DEPTH", 1);
    // With marks of 1 and no sustain time for the critical rule, only the grace period or the
    // switch can keep it from acting on depth 50.
    Constants::set("PERF_CRITICAL_SUSTAIN_SEC", 0.0);
    for (bool disabled : {false, true}) {
        // Each round tests one reason alone: first a 10 s grace period with the monitor enabled,
        // then no grace with the monitor disabled.
        Constants::set("PERF_STARTUP_GRACE_SEC", disabled ? 0.0 : 10.0);
        Constants::set("PERF_MONITOR_ENABLED", !disabled);
        banner->calls.clear();
        stop_button->clear();
        windows->passes = 0;
        queues->made.clear();
        // The last step, at 9.5 s, is still just inside the grace period.
        run_steps({{1, 50}, {5, 50}, {9.5, 50}}, [this](std::int64_t d) {
            camera_frames()->forced_size = d;
            skin_samples()->forced_size = d;
        });
        ASSERT_EQ(failure, std::nullopt);
        // No lag call at all is expected, not even "False": the banner is left untouched while the
        // rules are off.
        EXPECT_TRUE(lag_calls().empty());
        EXPECT_TRUE(alerts.empty());
        EXPECT_EQ(console.find("Analysis backlog"), std::string::npos);
    }
}

TEST_F(MonitorTest, WithoutAlertCallbackTheRulesStillEndTheSession) {
    // Alerts are optional. The session must end at 2 s, after three completed passes, just as it
    // does with a callback.
    with_alert_callback = false;
    Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 5);
    const int passes =
        run_steps({{0, 5}, {1, 5}, {2, 5}, {3, 5}}, [this](std::int64_t d) { camera_frames()->forced_size = d; });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(passes, 3);
}

TEST_F(MonitorTest, MacosDirectQueueHasNoDepthSoItsRulesStayIdle) {
    Constants::set("IS_MACOS", true);
    queues->plain_size_unsupported = true;
    Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 1);
    Constants::set("PERF_DIRECT_Q_WARN_DEPTH", 1);
    // Deep enough for both rules, were the depth known.
    run_steps({{0, 5}, {5, 5}, {10, 5}}, [this](std::int64_t depth) { camera_frames()->forced_size = depth; });
    ASSERT_EQ(failure, std::nullopt);
    // An unknown depth counts as no lag, and the banner is still told so on each of the four
    // passes.
    EXPECT_EQ(lag_calls(), (std::vector<std::string>(4, "False")));
    EXPECT_TRUE(alerts.empty());
}

// ---------------------------------------------------------------- telemetry

TEST_F(MonitorTest, CaptureConditionsReachTheBannerOncePerSession) {
    struct Case {
        const char* name;
        bool surface;
        std::vector<std::string> conditions;
        std::vector<std::string> banner_calls;
    };
    const Case cases[] = {
        {"each condition once",
         true,
         {"too_bright", "too_bright", "dark_scene", "dark_scene"},
         {"set_capture_condition too_bright", "set_capture_condition dark_scene"}},
        {"switch off", false, {"too_bright", "dark_scene"}, {}},
        {"no condition", true, {""}, {}},
    };
    for (const Case& k : cases) {
        Constants::set("SURFACE_CAPTURE_WARNINGS", k.surface);
        banner->calls.clear();
        stop_button->clear();
        windows->passes = 0;
        queues->made.clear();
        // All steps have time 0, so the clock stands still and each step serves only to post one
        // message, which the following pass drains.
        std::vector<Step> steps(k.conditions.size(), Step{0, 0});
        std::size_t next = 0;
        // The callback runs once per step and there is one step per condition, so the index stays
        // within the list.
        run_steps(steps, [&](std::int64_t) { telemetry_queue_put(capture_health(k.conditions[next++])); });
        ASSERT_EQ(failure, std::nullopt) << k.name;
        std::vector<std::string> got;
        // The lag rule writes to the same banner list on each pass, so other calls are filtered
        // out before comparing.
        for (const auto& c : banner->calls)
            if (c.rfind("set_capture_condition", 0) == 0) got.push_back(c);
        EXPECT_EQ(got, k.banner_calls) << k.name;
    }
}

TEST_F(MonitorTest, SummaryJoinsParentDepthsWithTheNewestStageStatistics) {
    Constants::set("ENABLE_RUNTIME_TELEMETRY", true);
    Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 5.0);
    processes::PulseStats b_stats;
    b_stats.input_fps = 29.5;
    b_stats.rsa_base = 41.0;
    processes::CaptureStats p0_stats;
    p0_stats.capture_fps = 30.0;
    p0_stats.pipeline_q = 2;
    // The counter makes the messages arrive at the end of pass 2, after the summary at 5 s. The
    // pass at 7 s drains them but is too early for the next summary, so they first appear at 10 s.
    run_steps({{5, 0}, {7, 0}, {10, 0}, {15, 0}}, [&, n = 0](std::int64_t) mutable {
        if (++n == 2) {
            // Only the newest statistics of each stage are shown, in the
            // order of the stages.
            telemetry_queue_put(telemetry_message(processes::PulseStats{}));
            telemetry_queue_put(telemetry_message(b_stats));
            telemetry_queue_put(telemetry_message(p0_stats));
            results()->forced_size = 3;
        }
    });
    ASSERT_EQ(failure, std::nullopt);
    std::vector<std::string> summaries;
    // The search text is 15 characters long, and what follows it up to the line end is one
    // summary. The time stamp before it is left out of the comparison.
    for (std::size_t at = 0; (at = console.find(" | Telemetry | ", at)) != std::string::npos;) {
        const std::size_t end = console.find('\n', at);
        summaries.push_back(console.substr(at + 15, end - at - 15));
        at = end;
    }
    // Process0 comes first although its message was queued last. Of the two ProcessB messages only
    // the later one shows, with 29.50. Queue depths that a stage did not report print as n/a,
    // while unset rates print as 0.00.
    const std::string with_stages =
        "Parent direct_q=0 p0_q=0 pa_q=0 pb_q=3 pc_q=0 || Process0 capture_fps=30.00 pipeline_fps=0.00 "
        "direct_fps=0.00 pipeline_drop_fps=0.00 direct_drop_fps=0.00 pipeline_q=2 direct_q=n/a || ProcessB "
        "input_fps=29.50 output_fps=0.00 ibi_fps=0.00 rsa_fps=0.00 input_q=n/a output_q=n/a rsa_fill=0 "
        "rsa_target=0 baseline_fill=0 baseline_target=0 rsa_base=41.00 rsa_sd=0.00";
    // The summary at 15 s repeats the stage part although no new messages came: the last
    // statistics of a stage are kept, not used up by printing.
    EXPECT_EQ(summaries, (std::vector<std::string>{"Parent direct_q=0 p0_q=0 pa_q=0 pb_q=0 pc_q=0", with_stages,
                                                   with_stages}));
}

TEST_F(MonitorTest, MacosSummaryShowsTheDirectQueueWithoutDepth) {
    Constants::set("IS_MACOS", true);
    queues->plain_size_unsupported = true;
    Constants::set("ENABLE_RUNTIME_TELEMETRY", true);
    Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 5.0);
    // One step at 5 s is enough for one summary. No stage has reported, so the line ends after the
    // parent's depths.
    run_steps({{5, 0}}, [](std::int64_t) {});
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_NE(console.find(" | Telemetry | Parent direct_q=n/a p0_q=0 pa_q=0 pb_q=0 pc_q=0\n"), std::string::npos)
        << console;
}

TEST_F(MonitorTest, ATelemetryMessageThatIsNoMappingEndsTheSession) {
    // The text value is queued after pass 1 and makes the drain of the next pass fail, even though
    // the fixture has the summary switched off.
    run_steps({{0, 0}, {1, 0}}, [this](std::int64_t) { telemetry_queue_put(host::Value("garbage")); });
    ASSERT_TRUE(failure.has_value());
    // The failure exit still ends every worker.
    EXPECT_EQ(workers->calls_of("join").size(), 4u);
}

TEST_F(MonitorTest, DebugDepthLineEveryTwoHundredPasses) {
    for (bool mac : {false, true}) {
        Constants::set("IS_MACOS", mac);
        queues->plain_size_unsupported = mac;
        stop_button->clear();
        windows->passes = 0;
        queues->made.clear();
        // The script is set directly because no clock steps are needed: the line depends on the
        // pass count, not on time.
        windows->script = [this](int pass) {
            // Set at the end of pass 399, the depth is first seen by pass 400, so the line at 200
            // must show 0 and the one at 400 must show 2.
            if (pass == 399) results()->forced_size = 2;
            return -1;
        };
        windows->max_passes = 400;
        corvane = make_corvane();
        // Set between construction and the run, and only on this session. The one built after the
        // loop keeps the default.
        corvane->debug_views = true;
        StdoutCapture out;
        ASSERT_EQ(run(*corvane), std::nullopt);
        const std::string text = out.text();
        const std::string dir = mac ? "n/a" : "0";
        // The line break in front ties the match to a whole line, so a number that merely ends in
        // 200 cannot satisfy it.
        EXPECT_NE(text.find("\n200\tPDir: " + dir + "\tP0: 0\tPA: 0\tPB: 0\tPC: 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n400\tPDir: " + dir + "\tP0: 0\tPA: 0\tPB: 2\tPC: 0\n"), std::string::npos);
        EXPECT_EQ(text.find("\n199\t"), std::string::npos);
    }
    // Without debug mode no such line.
    Constants::set("IS_MACOS", false);
    queues->plain_size_unsupported = false;
    stop_button->clear();
    windows->passes = 0;
    queues->made.clear();
    // The limit of 400 passes is still in force, so this run also goes through passes 200 and 400,
    // where the line would appear.
    corvane = make_corvane();
    StdoutCapture out;
    ASSERT_EQ(run(*corvane), std::nullopt);
    EXPECT_EQ(out.text().find("PDir"), std::string::npos);
}

}  // namespace
}  // namespace session_test
