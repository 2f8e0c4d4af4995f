// Whole sessions on the fakes that end for a reason of their own: a stage
// that stands still, a session file that loses rows, no face, a session file
// that cannot be made; the wall clock stepping under a session; the shutdown
// waiting for its stages side by side.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/textforms.h"
#include "processes/telemetry.h"
#include "tests/session/fakes.h"

namespace session_test {
namespace {

using settings::Constants;

class SessionEndTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
        Constants::set("PERF_MONITOR_ENABLED", false);
    }

    // Passes of `step` seconds each (after the loop's own sleeps); `feed`
    // runs at the end of every pass with the pass number.
    void run_passes(int passes, double step, std::function<void(int)> feed) {
        queues->made.clear();
        windows->max_passes = passes;
        windows->script = [this, step, feed](int pass) {
            clock.advance(step);
            if (feed) feed(pass);
            return -1;
        };
        corvane = make_corvane();
        StdoutCapture out;
        failure = run(*corvane);
        console = out.text();
    }

    static host::Value file_health(std::int64_t rows_lost) {
        return host::encode(processes::Telemetry{
            processes::SessionFileHealth{rows_lost, "cannot write to 'cvData.csv': No space left on device"}});
    }

    std::unique_ptr<session::Corvane> corvane;
    std::optional<std::string> failure;
    std::string console;
};

TEST_F(SessionEndTest, TheSessionEndsWithAReasonWhenItCannotGoOnUsefully) {
    struct Case {
        const char* name;
        std::function<void(SessionEndTest&, int pass)> feed;  // passes of 0.1 s
        std::string reason_start;
        std::string line;  // said along the way
        std::int64_t rows_lost = 0;
    };
    const auto result_at = [](int pass, bool face) {
        ResultFields f;
        f.time = pass * 0.1;
        f.face_count = face ? 1 : 0;
        return make_result(f);
    };
    const Case cases[] = {
        {"the capture stage stops after 2 s",
         [&](SessionEndTest& t, int pass) {
             if (pass > 20) return;
             t.camera_frames()->put(make_frame_item(pass));
             t.logged_results()->put(result_at(pass, true));
         },
         "the capture stage (Process0Worker) made no progress for 30.",
         "[Corvane] the capture stage (Process0Worker) has made no progress for 5."},
        {"the face stage stops after 2 s while pictures come",
         [&](SessionEndTest& t, int pass) {
             t.camera_frames()->put(make_frame_item(pass));
             if (pass <= 20) t.logged_results()->put(result_at(pass, true));
             if (pass > 20) t.analysis_frames()->forced_size = pass - 20;
         },
         "the face and skin stage (ProcessAWorker) made no progress for 30.",
         "[Corvane] the face and skin stage (ProcessAWorker) has made no progress for 5."},
        {"no face in the video",
         [&](SessionEndTest& t, int pass) {
             t.camera_frames()->put(make_frame_item(pass));
             t.logged_results()->put(result_at(pass, false));
         },
         "no face was found in 20 s of video", ""},
        {"the session file loses rows",
         [&](SessionEndTest& t, int pass) {
             t.camera_frames()->put(make_frame_item(pass));
             t.logged_results()->put(result_at(pass, true));
             if (pass == 30) t.telemetry()->put(file_health(1));
         },
         "the session file cannot be written (cannot write to 'cvData.csv': No space left on device)",
         "[Corvane] rows are being lost: the session file cannot be written (cannot write to 'cvData.csv': No "
         "space left on device)\n",
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        workers->calls.clear();
        stop_button->clear();
        windows->passes = 0;
        run_passes(2000, 0.1, [&](int pass) { k.feed(*this, pass); });
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(corvane->end_reason.rfind(k.reason_start, 0), 0u) << corvane->end_reason;
        EXPECT_NE(console.find("[Corvane] " + corvane->end_reason + "; ending the session\n"), std::string::npos)
            << console;
        EXPECT_NE(console.find(k.line), std::string::npos) << console;
        EXPECT_EQ(corvane->rows_lost, k.rows_lost);
        // Ended by the watch, long before the stop button, through the usual shutdown.
        EXPECT_LT(windows->passes, 1000);
        EXPECT_TRUE(workers->started.at(0).stop_event->is_set());
        EXPECT_EQ(workers->calls_of("join").size(), 4u);
    }
}

TEST_F(SessionEndTest, NoCameraPicturePausesTheReadingsUntilOneComesOrTheSessionEnds) {
    struct Case {
        const char* name;
        int back_at;  // the pass pictures come again from; 0: never
        std::string reason_start;
    };
    const Case cases[] = {
        {"back after 8 s", 100, ""},
        {"never back", 0, "the capture stage (Process0Worker) made no progress for 30."},
    };
    const std::string paused = "No camera - readings paused";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        workers->calls.clear();
        stop_button->clear();
        windows->passes = 0;
        labels.clear();
        overlay_calls.clear();
        writer->calls.clear();
        int sends_while_silent = 0;
        // Pictures and results for 2 s (passes of 0.1 s), then none until `back_at`.
        run_passes(k.back_at > 0 ? 150 : 2000, 0.1, [&](int pass) {
            const bool live = pass <= 20 || (k.back_at > 0 && pass >= k.back_at);
            if (!live) {
                sends_while_silent = static_cast<int>(std::count(writer->calls.begin(), writer->calls.end(), "send"));
                return;
            }
            camera_frames()->put(make_frame_item(pass));
            ResultFields f;
            f.time = pass * 0.1;
            logged_results()->put(make_result(f));
        });
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(corvane->end_reason.rfind(k.reason_start, 0), 0u) << corvane->end_reason;
        // The readings were live, then shown paused once (one picture
        // published for it), then live again when pictures came back.
        const auto first_paused = std::find(labels.begin(), labels.end(), paused);
        ASSERT_NE(first_paused, labels.end());
        EXPECT_EQ(std::count(labels.begin(), labels.end(), paused), 1);
        EXPECT_NE(std::find(labels.begin(), first_paused, "Live"), first_paused);
        EXPECT_EQ(std::find(first_paused, labels.end(), "Live") != labels.end(), k.back_at > 0);
        EXPECT_EQ(std::count(overlay_calls.begin(), overlay_calls.end(),
                             "scale=0 alpha=0.0 label=" + paused + " marker=0,0,0"),
                  1)
            << ::testing::PrintToString(overlay_calls);
        EXPECT_EQ(sends_while_silent, 21);  // one per result, and the paused picture
    }
}

TEST_F(SessionEndTest, RowsLostAfterTheStopStillCount) {
    // The gate's last report comes while the stages end: the shutdown reads it.
    run_passes(3, 0.1, [this](int pass) {
        camera_frames()->put(make_frame_item(pass));
        if (pass == 3) telemetry()->put(file_health(7));
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(corvane->end_reason, "");
    EXPECT_EQ(corvane->rows_lost, 7);
}

TEST_F(SessionEndTest, ASessionFileThatCannotBeCreatedStopsTheSessionBeforeItStarts) {
    // A working folder that is gone: nothing can be created in it, whoever runs.
    Constants::set("ENABLE_SESSION_LOGGING", true);
    const std::filesystem::path gone = work_dir->path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    auto c = make_corvane();
    StdoutCapture out;
    const std::optional<std::string> failed = run(*c);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->rfind("the session file cannot be created: create_session_csv: cannot create 'cvData_", 0), 0u)
        << *failed;
    EXPECT_NE(failed->find("': No such file or directory"), std::string::npos) << *failed;
    EXPECT_TRUE(workers->calls.empty());
    EXPECT_TRUE(queues->made.empty());
    EXPECT_TRUE(writer->calls.empty());
}

TEST_F(SessionEndTest, AWallClockStepChangesNoPeriodAndTriggersNoRule) {
    // The display trails the camera at the critical depth for one second
    // around the step (too short to end the session); telemetry summaries
    // are due every second. Ten seconds of passes of a quarter second.
    struct Case {
        const char* name;
        double step;
    };
    const Case cases[] = {{"an hour forward", 3600.0}, {"an hour back", -3600.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Constants::set("ENABLE_RUNTIME_TELEMETRY", true);
        Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 1.0);
        Constants::set("PERF_MONITOR_ENABLED", true);
        Constants::set("PERF_STARTUP_GRACE_SEC", 0.0);
        Constants::set("PERF_DIRECT_Q_CRITICAL_DEPTH", 5);
        Constants::set("PERF_CRITICAL_SUSTAIN_SEC", 2.0);
        stop_button->clear();
        windows->passes = 0;
        banner->update_times.clear();
        run_passes(40, 0.25, [&](int pass) {
            camera_frames()->forced_size = pass >= 18 && pass < 22 ? 5 : 0;
            if (pass == 20) clock.set_time(clock.time() + k.step);
            camera_frames()->put(make_frame_item(pass));
            ResultFields f;
            f.time = pass * 0.25;
            logged_results()->put(make_result(f));
        });
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(corvane->end_reason, "");
        EXPECT_EQ(windows->passes, 40);
        std::size_t summaries = 0;
        for (std::size_t at = 0; (at = console.find(" | Telemetry | Parent ", at)) != std::string::npos; ++at)
            ++summaries;
        // One a second: with the quarter-second passes, nine or ten in ten seconds.
        EXPECT_GE(summaries, 9u) << console;
        EXPECT_LE(summaries, 10u) << console;
        // The banner's timings only ever move forward.
        ASSERT_FALSE(banner->update_times.empty());
        for (std::size_t i = 1; i < banner->update_times.size(); ++i)
            EXPECT_GT(banner->update_times[i], banner->update_times[i - 1]);
    }
}

TEST_F(SessionEndTest, TheShutdownWaitsForItsStagesSideBySide) {
    // Every stage ignores the stop: each gets its own time-out, all counted
    // from the start of the joins, so the session waits for the longest one
    // and not for their sum before it terminates them.
    Constants::set("CAMERA_WORKER_JOIN_TIMEOUT_SEC", 5.0);
    Constants::set("WORKER_JOIN_TIMEOUT_SEC", 3.0);
    workers->alive_after_join = {"Process0Worker", "ProcessAWorker", "ProcessBWorker", "ProcessCWorker"};
    workers->join_clock = &clock;
    double stop_at = 0;
    run_passes(2, 0.1, [&](int) { stop_at = clock.monotonic(); });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(workers->calls_of("join"),
              (std::vector<std::string>{"join Process0Worker 5.0", "join ProcessAWorker 0.0", "join ProcessBWorker 0.0",
                                        "join ProcessCWorker 0.0", "join Process0Worker", "join ProcessAWorker",
                                        "join ProcessBWorker", "join ProcessCWorker"}));
    EXPECT_EQ(workers->calls_of("terminate").size(), 4u);
    EXPECT_NEAR(clock.monotonic() - stop_at, 5.0, 1e-6);
}

TEST_F(SessionEndTest, AfterAStageDiedTheStagesStarvedOfInputAreEndedPromptly) {
    // The face stage is killed; the capture stage sees the stop; the two
    // stages behind the dead one wait on empty queues for input that cannot
    // come: each gets half a second for the item in its hands.
    Constants::set("CAMERA_WORKER_JOIN_TIMEOUT_SEC", 5.0);
    Constants::set("WORKER_JOIN_TIMEOUT_SEC", 3.0);
    workers->alive_after_join = {"ProcessBWorker", "ProcessCWorker"};
    workers->join_clock = &clock;
    double died_at = 0;
    run_passes(50, 0.1, [&](int pass) {
        if (pass != 3) return;
        workers->end("ProcessAWorker", -9);
        died_at = clock.monotonic();
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(corvane->end_reason, "face and skin stage (ProcessAWorker) ended with signal 9");
    EXPECT_EQ(workers->calls_of("join"),
              (std::vector<std::string>{"join Process0Worker 5.0", "join ProcessAWorker 0.5", "join ProcessBWorker 0.5",
                                        "join ProcessCWorker 0.5", "join ProcessBWorker", "join ProcessCWorker"}));
    EXPECT_NEAR(clock.monotonic() - died_at, 1.0 + 0.005, 1e-6);

    // A stage that still has input waiting gets its whole time.
    workers->calls.clear();
    stop_button->clear();
    windows->passes = 0;
    run_passes(50, 0.1, [&](int pass) {
        if (pass != 3) return;
        workers->end("ProcessAWorker", -9);
        skin_samples()->extra = 2;
    });
    EXPECT_EQ(workers->calls_of("join").at(2), "join ProcessBWorker 3.0");
}

}  // namespace
}  // namespace session_test
