// Session shutdown: after a normal end, and after every kind of failure.
#include <algorithm>

#include <gtest/gtest.h>

#include "host/textforms.h"
#include "session/session_state.h"
#include "tests/session/fakes.h"

namespace session_test {
namespace {

using settings::Constants;

// Runs whole sessions against the fixture's fakes and checks what is left behind when they end,
// normally or through a failure. Each test sets constants and fakes first, then calls
// make_corvane() and run(), which gives nullopt for a normal end and the failure's text otherwise.
// While the session loops, windows->script is called with the pass number, and that is where tests
// change queue state in mid-session. The fakes write their calls into shared lists, so the order
// of the shutdown steps is read from positions in those lists.
std::int64_t count_of(const std::vector<std::string>& calls, const std::string& call) {
    return std::count(calls.begin(), calls.end(), call);
}

// ---------------------------------------------------------------- drain

TEST(ClearQueue, TakesAtMostTheBoundAndReportsADamagedQueue) {
    // The check for emptiness ends the drain by itself, so nothing is taken from a queue that
    // holds nothing.
    FakeQueue empty("Queue", 0);
    session::clear_queue(empty);
    EXPECT_EQ(empty.empty_calls, 1);
    EXPECT_EQ(empty.takes, 0);

    // The default bound is 10000 items: 25000 waiting leaves 15000. The second call may take
    // 20000, more than remain, so it stops when the queue runs empty.
    FakeQueue deep("Queue", 0);
    deep.extra = 25000;
    session::clear_queue(deep);
    EXPECT_EQ(deep.extra, 15000);
    session::clear_queue(deep, 20000);
    EXPECT_EQ(deep.extra, 0);

    // The report appears once although three items are waiting, so the drain gives up at the first
    // damaged take. The exception is printed and does not reach the caller.
    FakeQueue damaged("Queue", 0);
    damaged.extra = 3;
    damaged.damaged = true;
    StdoutCapture out;
    session::clear_queue(damaged);
    EXPECT_EQ(out.text(),
              "[Corvane] discarding damaged queue contents: QueueDamaged('a writer died in the middle of an item')\n");
}

TEST_F(SessionTest, NormalEndClosesStopsJoinsTerminatesDrainsAndUploads) {
    Constants::set("IS_MACOS", true);
    Constants::set("ENABLE_SESSION_LOGGING", true);
    Constants::set("ENABLE_AWS_UPLOAD", true);
    // Two different timeouts show which worker gets which: 7.5 goes to Process0Worker, 2 to the
    // other three. The whole number 2 is recorded as 2.0 because it is read as a real.
    Constants::set("CAMERA_WORKER_JOIN_TIMEOUT_SEC", 7.5);
    Constants::set("WORKER_JOIN_TIMEOUT_SEC", 2);
    // This worker outlives its timed join, so it is the one that must be terminated and joined
    // again.
    workers->alive_after_join = {"ProcessBWorker"};
    std::vector<std::int64_t> depths_at_upload;
    // Upload records the queue depths at the moment it runs, which proves that draining came
    // first. It also adds itself to the writer's list, so that its place relative to "close" can
    // be compared.
    session::module().util.uploadToAWS = [&](const host::Value& credentials) {
        uploads.push_back(credentials);
        for (const auto& q : queues->made) depths_at_upload.push_back(q->extra);
        writer->calls.push_back("upload");
    };
    windows->max_passes = 2;
    windows->script = [this](int pass) {
        if (pass == 2) {  // the last pass: the loop never sees these
            for (const auto& q : queues->made) q->extra = 25000;
        }
        return -1;
    };
    auto c = make_corvane();
    c->debug_views = true;
    StdoutCapture out;
    ASSERT_EQ(run(*c), std::nullopt);
    const std::string text = out.text();

    // The writer closes before anything else of the shutdown.
    ASSERT_GE(writer->calls.size(), 2u);
    // The upload put itself last in this list, so "close" has to be the entry before it. The size
    // check above keeps the unsigned subtraction from wrapping.
    EXPECT_EQ(writer->calls[writer->calls.size() - 2], "close");
    EXPECT_EQ(writer->calls.back(), "upload");
    EXPECT_EQ(count_of(server->calls, "stop"), 1);
    EXPECT_NE(text.find("[Corvane] Stopping WebSocket server...\n"), std::string::npos);

    // All four timed joins are done before anyone is terminated, and the join after a terminate
    // carries no timeout.
    const std::vector<std::string> expected = {
        "join Process0Worker 7.5",      "join ProcessAWorker 2.0",  "join ProcessBWorker 2.0",
        "join ProcessCWorker 2.0",      "terminate ProcessBWorker", "join ProcessBWorker"};
    // The first four entries are the workers' starts and are skipped.
    EXPECT_EQ(std::vector<std::string>(workers->calls.begin() + 4, workers->calls.end()), expected);

    // One pass of at most 10000 over each of the five data queues; telemetry
    // is only read for the output gate's last report, which stops at the
    // first item that is no report.
    EXPECT_EQ(depths_at_upload, (std::vector<std::int64_t>{15000, 15000, 15000, 15000, 15000, 24999}));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].as_dict().at("role"), host::Value("clinician"));
    EXPECT_EQ(windows->calls.back(), "destroy_all");
}

TEST_F(SessionTest, UploadRunsOnlyWithLoggingAndUploadBothOn) {
    struct Case {
        host::Value logging, upload;
        bool uploaded;
    };
    // An empty value in the upload column means that the setting is removed for that round. Only
    // the row with both switches on uploads.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, host::Value(), false}};
    for (const Case& k : cases) {
        Constants::set("ENABLE_SESSION_LOGGING", k.logging);
        if (k.upload.is_none()) {
            Constants::unset("ENABLE_AWS_UPLOAD");  // not read when logging is off
        } else {
            Constants::set("ENABLE_AWS_UPLOAD", k.upload);
        }
        // The fixture is shared by the four rounds, so the uploads, the stop flag and the pass
        // counter go back to their starting state before each run.
        uploads.clear();
        stop_button->clear();
        windows->passes = 0;
        windows->max_passes = 1;
        auto c = make_corvane();
        StdoutCapture quiet;
        ASSERT_EQ(run(*c), std::nullopt);
        EXPECT_EQ(uploads.size(), k.uploaded ? 1u : 0u);
    }
}

TEST_F(SessionTest, AWriterThatFailsToCloseDoesNotStopTheShutdown) {
    // The last argument makes close() fail. The factory captures the fixture's log, so the attempt
    // to close is still recorded there.
    session::module().virtual_camera_class = [log = writer](int, int,
                                                            double) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
        return std::make_unique<RecordingWriter>(log, "x", true);
    };
    windows->max_passes = 1;
    auto c = make_corvane();
    StdoutCapture out;
    ASSERT_EQ(run(*c), std::nullopt);
    EXPECT_EQ(writer->calls.back(), "close");
    // Each of the four workers is joined once, although the writer failed before that step. The
    // run also ends as normal, and the error text is not printed.
    EXPECT_EQ(workers->calls_of("join").size(), 4u);
    EXPECT_EQ(out.text().find("close failed"), std::string::npos);
}

TEST_F(SessionTest, ADamagedQueueIsReportedPerPassAndTheSessionStillEnds) {
    windows->max_passes = 2;
    windows->script = [this](int pass) {
        if (pass == 1) {
            // The queue needs items as well as the damage: the drain takes nothing from an empty
            // queue and would not meet the damage.
            skin_samples()->extra = 2;
            skin_samples()->damaged = true;
        }
        return -1;
    };
    auto c = make_corvane();
    StdoutCapture out;
    ASSERT_EQ(run(*c), std::nullopt);
    const std::string text = out.text();
    const std::string line = "[Corvane] discarding damaged queue contents: QueueDamaged(";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);  // the one pass over that queue
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    // Shown in assertion messages and turned into the test's name, so it must stay unique once its
    // spaces have become underscores.
    const char* name;
    bool mac = false;
    std::function<void(SessionTest&)> arrange;  // makes one step fail
    // The exact text run() must return.
    std::string failure;
    // False when the step fails before the writer is opened; then no close is expected at all.
    bool writer_opened = true;
    // Counted from the front of the start order, so 2 means Process0Worker and ProcessAWorker.
    int workers_started = 4;
};

class FailureExitTest : public SessionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureExitTest, EndsWorkersStopsTheServerAndClosesTheWriter) {
    const FailureCase& k = GetParam();
    Constants::set("IS_MACOS", k.mac);
    // Upload is switched on so that an empty upload list shows the effect of the failure and not
    // of the setting.
    Constants::set("ENABLE_AWS_UPLOAD", true);
    workers->alive_after_join = {"ProcessAWorker"};  // one worker needs terminating
    windows->max_passes = 3;
    windows->script = [this](int pass) {
        if (pass == 1) {
            camera_frames()->put(make_frame_item(5));
            logged_results()->put(make_result({}));
            analysis_frames()->extra = 7;
        }
        return -1;
    };
    // Runs after the common setup, so a case can override it, and before make_corvane(), because
    // on macOS the constructor already builds the frame server.
    k.arrange(*this);
    auto c = make_corvane();
    StdoutCapture out;
    const auto failure = run(*c);
    const std::string text = out.text();

    // Has to be fatal: the next line dereferences the optional.
    ASSERT_TRUE(failure.has_value()) << k.name;
    EXPECT_EQ(*failure, k.failure) << k.name;
    EXPECT_EQ(count_of(writer->calls, "close"), k.writer_opened ? 1 : 0) << k.name;
    // One stop is expected even where the server failed to start, and a stop that fails is not
    // tried again.
    if (k.mac) {
        EXPECT_EQ(count_of(server->calls, "stop"), 1) << k.name;
    }

    // Every started worker is joined; the one still alive is terminated
    // and joined again.
    std::vector<std::string> started = {"Process0Worker", "ProcessAWorker", "ProcessBWorker", "ProcessCWorker"};
    started.resize(k.workers_started);
    for (const auto& role : started) {
        EXPECT_FALSE(workers->calls_of("join " + role).empty()) << k.name << " " << role;
    }
    // ProcessAWorker is second in the start order, so it can be terminated only if at least two
    // workers were started.
    EXPECT_EQ(count_of(workers->calls, "terminate ProcessAWorker"), k.workers_started >= 2 ? 1 : 0) << k.name;
    if (!workers->started.empty()) {
        EXPECT_TRUE(workers->started.at(0).stop_event->is_set()) << k.name;
    }
    // A failure before the end of the shutdown uploads nothing.
    if (k.failure != "upload") {
        EXPECT_TRUE(uploads.empty()) << k.name;
    }
    EXPECT_EQ(text.find("[Corvane] after the failure"), std::string::npos) << text;
}

// The rows follow the order of start-up: workers, frame server, writer, then the meter. With
// ProcessBWorker failing, two workers run and no writer is open; with the server failing, all four
// run and still no writer. The later rows keep the defaults, an open writer and four workers.
const FailureCase kFailures[] = {
    {"a worker cannot start", false, [](SessionTest& t) { t.workers->fail_start = "ProcessBWorker"; },
     "cannot start ProcessBWorker", false, 2},
    {"the frame server cannot start", true, [](SessionTest& t) { t.server->fail_start = true; }, "port 8765 is taken",
     false, 4},
    {"the meter cannot be made", false,
     [](SessionTest&) {
         session::module().util.create_meter_gradient = [](std::int64_t) -> session::MeterGradient {
             throw std::runtime_error("no meter");
         };
     },
     "no meter"},
    {"drawing fails in the loop", false,
     [](SessionTest&) {
         // The generic parameter pack accepts whatever arguments the drawing function is called
         // with.
         session::module().util.draw_meter_overlay = [](auto&&...) { throw std::runtime_error("draw"); };
     },
     "draw"},
    {"the window callback fails", false, [](SessionTest& t) { t.frame_callback_failure = "window closed"; },
     "window closed"},
    {"the frame server fails to stop", true, [](SessionTest& t) { t.server->fail_stop = true; }, "stop failed"},
    {"the upload fails", false,
     [](SessionTest&) {
         // The test compares the expected failure with this same text to skip its check for an
         // empty upload list, so the two must stay equal.
         session::module().util.uploadToAWS = [](const host::Value&) { throw std::runtime_error("upload"); };
     },
     "upload"},
};

INSTANTIATE_TEST_SUITE_P(EveryExit, FailureExitTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // Test names may not hold spaces: "a worker cannot start" becomes
                             // "a_worker_cannot_start". The cast is needed because isalnum is
                             // undefined for negative char values.
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return n;
                         });

}  // namespace
}  // namespace session_test
