// The display loop: what each kind of pass draws, publishes and shows.
#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "host/textforms.h"
#include "tests/session/fakes.h"

namespace session_test {
namespace {

using settings::Constants;

// Runs whole sessions against fake queues, workers, windows, cameras and a fake clock, then
// compares what they recorded. run_passes builds a session and lets the scripted key wait, which
// comes at the end of a pass, queue the input for the next pass; pass 1 therefore finds nothing.
// Failure and console text are kept for the test to inspect. The recorders belong to the fixture
// and not to a run, so a test that runs several sessions must reset the button, the pass count and
// the lists it compares.
class DisplayLoopTest : public SessionTest {
protected:
    // Runs a session of `passes` passes; what feed(n) queues (at the end of
    // pass n - 1) is there for pass n.
    void run_passes(int passes, std::function<void(int)> feed, bool debug = false) {
        // Each run makes new queues; without this the list would still hold those of the run
        // before.
        queues->made.clear();
        windows->max_passes = passes;
        // The wait of pass 1 calls feed(2), and the wait of the last pass feeds one pass that
        // never comes. Tests either filter that extra call or let its items be left over.
        windows->script = [feed](int pass) {
            if (feed) feed(pass + 1);
            return -1;
        };
        // Assigned before the run starts, so that a feed function can reach the live session
        // through this member.
        corvane = make_corvane();
        corvane->debug_views = debug;
        if (without_window) corvane->update_frame_callback = nullptr;
        // Covers the run only; the text is taken after the shutdown, so its messages are included.
        StdoutCapture out;
        failure = run(*corvane);
        console = out.text();
    }
    std::unique_ptr<session::Corvane> corvane;
    // No value means that the session ended normally; otherwise the text of its failure.
    std::optional<std::string> failure;
    std::string console;
    bool without_window = false;  // the session gets no frame callback
};

TEST_F(DisplayLoopTest, BeforeTheFirstFrameAPassOnlySleeps) {
    const double start = clock.time();
    // An empty feed is allowed: the script tests it before calling.
    run_passes(3, nullptr);
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_TRUE(previews.empty());
    EXPECT_TRUE(labels.empty());
    // Each pass: 5 ms of idle sleep (the scripted key wait takes no time).
    EXPECT_NEAR(clock.time() - start, 3 * 0.005, 1e-6);
}

TEST_F(DisplayLoopTest, FramesWithoutResultsShowTheMeterWithTheStartValues) {
    // The test keeps the call for pass 4 from queuing a frame that no pass would show.
    run_passes(3, [this](int pass) {
        if (pass <= 3) camera_frames()->put(make_frame_item(10 * pass, {640, 480}));
    });
    ASSERT_EQ(failure, std::nullopt);
    // Pass 1 had no frame yet; passes 2 and 3 draw one each.
    ASSERT_EQ(previews.size(), 2u);
    // 480 lines grow to 540, a factor of 1.125, so 640 columns become 720 and leave (960 - 720) /
    // 2 = 120 on each side. Flattening the channels makes three columns of each pixel, hence the
    // factor 3 in the ranges.
    for (const cv::Mat& p : previews) {
        ASSERT_EQ(p.size(), cv::Size(960, 540));
        // The 4:3 picture keeps its aspect: 720 x 540 between black bands.
        EXPECT_EQ(cv::countNonZero(p.reshape(1).colRange(0, 3 * 120)), 0);
        EXPECT_EQ(cv::countNonZero(p.reshape(1).colRange(3 * 840, 3 * 960)), 0);
        EXPECT_GT(cv::countNonZero(p.reshape(1).colRange(3 * 120, 3 * 840)), 0);
    }
    // With no result yet, the meter is drawn at scale 0, fully opaque, without a label and with a
    // white marker.
    EXPECT_EQ(overlay_calls,
              (std::vector<std::string>{"scale=0 alpha=1.0 label=None marker=255,255,255",
                                        "scale=0 alpha=1.0 label=None marker=255,255,255"}));
    // Frames alone reach the window but not the virtual camera, which is sent a picture only once
    // there is a result.
    EXPECT_EQ(std::count(writer->calls.begin(), writer->calls.end(), "send"), 0);
    EXPECT_TRUE(labels.empty());
}

TEST_F(DisplayLoopTest, WindowsPassUsesOnlyTheNewestResultAndNewestFrame) {
    run_passes(2, [this](int pass) {
        if (pass != 2) return;
        camera_frames()->put(make_frame_item(1));
        camera_frames()->put(make_frame_item(2));
        // Three bad results wait for one pass. They tell apart a pass that skips the older ones
        // from a pass that works through them.
        for (int scale : {10, 20, 30}) {
            ResultFields r;
            r.bad_data = true;
            r.scale = scale;
            logged_results()->put(make_result(r));
        }
    });
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_EQ(overlay_calls.size(), 1u);
    // Opacity fell by a single step of 0.05. Had the two older results counted too, it would be
    // 0.85.
    EXPECT_EQ(overlay_calls[0], "scale=30 alpha=0.95 label=HR 70 bpm marker=0,0,0");
    EXPECT_EQ(writer->calls, (std::vector<std::string>{"open 1280x720@30.0", "send", "sleep", "close"}));
    ASSERT_EQ(writer->frames.size(), 1u);
    // The newest frame (value 2) under the meter, converted to RGB.
    EXPECT_EQ(writer->frames[0].at<cv::Vec3b>(0, 0), cv::Vec3b(2, 2, 2));
    // The older results were thrown away, not kept for a later pass.
    EXPECT_TRUE(logged_results()->items.empty());
    EXPECT_EQ(labels, std::vector<std::string>{"Live"});
}

TEST_F(DisplayLoopTest, WithoutAWindowNoPreviewIsMadeAndTheCameraPicturesAreCounted) {
    without_window = true;
    run_passes(4, [this](int pass) {
        camera_frames()->put(make_frame_item(pass));
        // Of the three passes with a frame only pass 3 has a result, so one picture is drawn and
        // sent although three are counted.
        if (pass == 3) logged_results()->put(make_result({}));
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_TRUE(previews.empty());
    EXPECT_EQ(corvane->camera_pictures, 3);  // passes 2 to 4
    EXPECT_EQ(overlay_calls.size(), 1u);     // only the picture the virtual camera gets is drawn
    EXPECT_EQ(writer->frames.size(), 1u);    // the virtual camera still gets its picture
    EXPECT_EQ(labels, std::vector<std::string>{"Live"});
}

TEST_F(DisplayLoopTest, PassesRunTheImageLibraryOnOneThreadAndTheCountComesBackAfter) {
    // Any count other than 1 would do: it must differ from what the loop sets, or the restore
    // could not be seen.
    const int before = 3;
    cv::setNumThreads(before);
    std::vector<int> during;
    run_passes(3, [this, &during](int pass) {
        // The feed runs inside the key wait, so this reads the count while the loop is at work,
        // once per pass.
        during.push_back(cv::getNumThreads());
        camera_frames()->put(make_frame_item(pass));
        logged_results()->put(make_result({}));
    });
    // Read before the line below changes it. That reset in turn comes before the assertions, so a
    // failing one cannot leave the changed count to other tests.
    const int after = cv::getNumThreads();
    cv::setNumThreads(-1);  // the library's default again, for the tests after this one
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(writer->frames.size(), 2u);
    EXPECT_EQ(during, std::vector<int>(3, 1));
    EXPECT_EQ(after, before);
}

TEST_F(DisplayLoopTest, OpacityStepsByResultAndStaysWithinZeroAndOne) {
    // 22 bad results, then 21 good ones, one per pass.
    const int bad = 22, good = 21;
    // One pass more than there are results, since pass 1 has none: 22 + 21 + 1 = 44.
    run_passes(bad + good + 1, [this, bad](int pass) {
        // The remainder keeps the grey value within a byte.
        camera_frames()->put(make_frame_item(pass % 200));
        ResultFields r;
        // Passes 2 to 23 bring the 22 bad results, pass 24 the first good one.
        r.bad_data = pass <= bad + 1;  // results begin at pass 2
        logged_results()->put(make_result(r));
    });
    ASSERT_EQ(failure, std::nullopt);
    std::vector<std::string> alphas;
    // Cuts out the text between "alpha=" and " label": from "scale=30 alpha=0.95 label=None" it
    // keeps "0.95".
    for (const auto& call : overlay_calls) alphas.push_back(call.substr(call.find("alpha=") + 6, call.find(" label") - call.find("alpha=") - 6));
    ASSERT_GE(alphas.size(), static_cast<std::size_t>(bad + good));
    // Index 19 is the twentieth result, and 20 x 0.05 uses up the whole opacity. The two bad
    // results after it must not push it below zero.
    EXPECT_EQ(alphas[19], "0.0");  // twenty bad results from 1.0
    EXPECT_EQ(alphas[20], "0.0");
    EXPECT_EQ(alphas[21], "0.0");
    // The good results start at index 22, so index 41 is the twentieth of them. The climb must
    // begin at 0, not at a hidden value below it, and the next result must not pass 1.
    EXPECT_EQ(alphas[bad + 19], "1.0");  // twenty good ones from 0.0
    EXPECT_EQ(alphas[bad + 20], "1.0");
}

TEST_F(DisplayLoopTest, OverlayToggleSendsTheRawFrameButTheWindowKeepsTheMeter) {
    overlay_toggle->set();
    cv::Mat raw(240, 320, CV_8UC3);
    // Random colours make the channel order count, which a grey frame would not.
    cv::randu(raw, 0, 256);
    run_passes(2, [&](int pass) {
        if (pass != 2) return;
        camera_frames()->put(host::encode(processes::CaptureMessage{true, raw}));
        logged_results()->put(make_result({}));
    });
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_EQ(writer->frames.size(), 1u);
    cv::Mat expected;
    cv::cvtColor(raw, expected, cv::COLOR_BGR2RGB);
    // No difference at all: the virtual camera gets the camera picture with only its channel order
    // changed.
    EXPECT_EQ(cv::norm(writer->frames[0], expected, cv::NORM_INF), 0.0);
    ASSERT_EQ(previews.size(), 1u);
    // The preview must differ from the plain letterboxed frame, which shows that the meter was
    // still drawn for the window.
    EXPECT_GT(cv::norm(previews[0], session::letterbox(raw, {960, 540}), cv::NORM_INF), 0.0);
}

TEST_F(DisplayLoopTest, MultipleFacesReachTheBannerOnlyForACountAboveOne) {
    // The first entry is a missing count, which must be treated like 0 and 1.
    const std::vector<host::Count> counts = {host::Count(), 0, 1, 2, 3};
    run_passes(static_cast<int>(counts.size()) + 1, [&](int pass) {
        // Feeding starts with pass 2, so the subtraction cannot go below zero. The extra call
        // after the last pass gives index 5 and is stopped by the check below.
        const std::size_t i = static_cast<std::size_t>(pass - 2);
        if (i >= counts.size()) return;
        camera_frames()->put(make_frame_item(1));
        ResultFields r;
        r.face_count = counts[i];
        logged_results()->put(make_result(r));
    });
    ASSERT_EQ(failure, std::nullopt);
    std::vector<std::string> multiple;
    // The banner records other calls too. Only the updates are kept, and of each only its last
    // word, the flag for several faces.
    for (const auto& call : banner->calls)
        if (call.rfind("update", 0) == 0) multiple.push_back(call.substr(call.rfind(' ') + 1));
    EXPECT_EQ(multiple, (std::vector<std::string>{"False", "False", "False", "True", "True"}));
    // The record's flags reach the banner as they are.
    EXPECT_EQ(banner->calls[1], "update False False False False False");
    // The pulse quality is set before the flags of the same result are updated.
    EXPECT_EQ(banner->calls[0], "set_pulse_quality warmup ''");
}

TEST_F(DisplayLoopTest, StatusLabelFollowsTheFirstMissingReading) {
    struct Case {
        double pulse_amplitude, rsa_mag;
        host::Count color_red;
        bool writer;
        std::string label;
    };
    const double nan = host::nan();
    // The readings are asked in a fixed order: pulse amplitude, RSA, colour. The second row lacks
    // all three and still gets the label of the first. The last row shows that a missing writer
    // adds its note to the label and does not replace it.
    const Case cases[] = {
        {nan, 40, 128, true, "Setting Up"},
        {nan, nan, {}, true, "Setting Up"},
        {0.5, nan, 128, true, "Collecting Pulses"},
        {0.5, 40, {}, true, "Creating Baseline"},
        {0.5, 40, 128, true, "Live"},
        {0.5, 40, {}, false, "Creating Baseline (Not Streaming)"},
    };
    for (const Case& k : cases) {
        // run_passes renews the session and its queues but not these, so what the row before left
        // in them would carry over.
        labels.clear();
        stop_button->clear();
        windows->passes = 0;
        // Nothing in this loop puts the class back, so a row without a writer has to stay the
        // last.
        if (!k.writer) session::module().virtual_camera_class = nullptr;
        run_passes(2, [&](int pass) {
            if (pass != 2) return;
            camera_frames()->put(make_frame_item(1));
            ResultFields r;
            r.pulse_amplitude = k.pulse_amplitude;
            r.rsa_mag = k.rsa_mag;
            r.color_red = k.color_red;
            logged_results()->put(make_result(r));
        });
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(labels, std::vector<std::string>{k.label});
    }
}

TEST_F(DisplayLoopTest, CameraUnavailableShowsTheBusyTextAndLeavesTheResults) {
    run_passes(2, [this](int pass) {
        if (pass != 2) return;
        camera_frames()->put(make_frame_item(1));
        // Queued behind a real frame: the notice is the newest item and wins, so that frame is not
        // shown.
        camera_frames()->put(host::encode(processes::CAMERA_UNAVAILABLE));
        logged_results()->put(make_result({}));
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(labels,
              std::vector<std::string>{"Camera busy \u2014 close other apps or switch them to Corvane Virtual Camera"});
    EXPECT_TRUE(previews.empty());
    EXPECT_EQ(logged_results()->items.size(), 0u);  // drained at shutdown, not taken by the pass
    EXPECT_EQ(logged_results()->takes, 1);
}

TEST_F(DisplayLoopTest, EscapeOrStopButtonEndsTheLoopAtTheEndOfThePass) {
    for (bool by_key : {true, false}) {
        stop_button->clear();
        windows->passes = 0;
        // Far above the three passes expected, so a stop that is ignored cannot look like the
        // normal limit.
        windows->max_passes = 50;
        windows->script = [&](int pass) {
            if (pass == 3 && !by_key) stop_button->set();
            // 27 is the code of the Escape key. In both variants the stop comes during the wait of
            // pass 3, and no fourth pass may follow.
            return pass == 3 && by_key ? 27 : -1;
        };
        auto c = make_corvane();
        StdoutCapture quiet;
        ASSERT_EQ(run(*c), std::nullopt);
        EXPECT_EQ(windows->passes, 3);
        // Either way out must also tell the workers to stop.
        EXPECT_TRUE(workers->started.at(0).stop_event->is_set());
    }
}

TEST_F(DisplayLoopTest, WindowsPassFeedsAFrameServerWhereOneExists) {
    run_passes(3, [this](int pass) {
        camera_frames()->put(make_frame_item(1));
        if (pass == 3) logged_results()->put(make_result({}));
        // Runs in the wait of pass 1, when the session is already going. The server is therefore
        // in place before the first frame arrives in pass 2.
        if (pass == 2 && !corvane->websocket_server) {
            corvane->websocket_server = std::make_unique<RecordingServer>(server);
        }
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_NE(console.find("[Corvane DEBUG] About to call websocket_server.send_frame() - early path\n"),
              std::string::npos);
    EXPECT_NE(console.find("[Corvane DEBUG] About to call websocket_server.send_frame() - processC path\n"),
              std::string::npos);
    // Pass 2 has a frame but no result and sends on the early path; pass 3 has both and sends on
    // the other. One send each makes two.
    EXPECT_EQ(std::count(server->calls.begin(), server->calls.end(), "send"), 2);
    // The server is stopped after its last frame, never before.
    EXPECT_EQ(server->calls.back(), "stop");
    EXPECT_NE(console.find("[Corvane] Stopping WebSocket server...\n"), std::string::npos);
}

// ---------------------------------------------------------------- stages that end, damaged queues

TEST_F(DisplayLoopTest, AStageThatEndsEndsTheSessionThroughTheShutdownSayingWhichAndHow) {
    struct Case {
        const char* role;
        int exitcode;  // minus the signal number
        const char* reason;
        const char* video = "";  // CAPTURE_SOURCE_FILE
    };
    // A negative code is reported as a signal with its sign removed, so -9 reads "signal 9"; other
    // codes are reported as an exit status. Only the capture stage has a special text for 0, which
    // for the pulse stage is an ordinary exit status.
    const Case cases[] = {
        {"ProcessCWorker", -9, "output gate (ProcessCWorker) ended with signal 9"},
        // The capture stage ends by itself with success only when it gave
        // up on its source: the reason names the source.
        {"Process0Worker", 0, "capture stage (Process0Worker) ended: cannot open camera 0"},
        {"Process0Worker", 0, "capture stage (Process0Worker) ended: cannot read video /videos/clip.mkv",
         "/videos/clip.mkv"},
        {"Process0Worker", 1, "capture stage (Process0Worker) ended with exit status 1"},
        {"ProcessAWorker", -6, "face and skin stage (ProcessAWorker) ended with signal 6"},
        {"ProcessBWorker", 1, "pulse and RSA stage (ProcessBWorker) ended with exit status 1"},
        {"ProcessBWorker", 0, "pulse and RSA stage (ProcessBWorker) ended with exit status 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        // Set for every row, including those without a file, so that the path of the video row
        // does not reach the next one.
        Constants::set("CAPTURE_SOURCE_FILE", k.video);
        workers->calls.clear();
        previews.clear();
        stop_button->clear();
        windows->passes = 0;
        run_passes(50, [&](int pass) {
            // This call comes in the wait of pass 2, so pass 3 is the first that can find the
            // frame and the ended worker together.
            if (pass != 3) return;
            camera_frames()->put(make_frame_item(7));
            workers->end(k.role, k.exitcode);
        });
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(corvane->end_reason, k.reason);
        EXPECT_NE(console.find(std::string("[Corvane] ") + k.reason + "; ending the session\n"), std::string::npos)
            << console;
        // The pass that noticed still showed what was there; no pass after it.
        EXPECT_EQ(windows->passes, 2);
        // The only frame was queued for pass 3, so one preview proves that this pass still drew.
        // It left before its key wait, which is why the windows counted just two passes.
        EXPECT_EQ(previews.size(), 1u);
        // The usual shutdown: the stop is set, every worker joined, the writer closed.
        EXPECT_TRUE(workers->started.at(0).stop_event->is_set());
        EXPECT_EQ(workers->calls_of("join").size(), 4u);
        EXPECT_EQ(writer->calls.back(), "close");
    }
    // A session the user stops has no reason to tell.
    stop_button->clear();
    windows->passes = 0;
    run_passes(2, nullptr);
    // The reason stays empty, so it can be used to tell a failed stage from a user's stop.
    EXPECT_EQ(corvane->end_reason, "");
}

TEST_F(DisplayLoopTest, ADamagedQueueIsTreatedAsTheDrainTreatsItAndTheSessionEndsNormally) {
    struct Case {
        const char* what;
        bool macos;
        // A function and not a pointer, because every run makes new queues: the right one exists
        // only once the session has started.
        std::function<std::shared_ptr<FakeQueue>()> queue;
        // The telemetry queue is the one not reported again at the end, so its row expects a
        // single line.
        bool in_drain;  // the shutdown's drain reports it once more
    };
    const Case cases[] = {
        {"direct queue", false, [this] { return camera_frames(); }, true},
        {"results queue", false, [this] { return logged_results(); }, true},
        {"results queue on macOS", true, [this] { return logged_results(); }, true},
        {"telemetry queue", false, [this] { return telemetry(); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Constants::set("IS_MACOS", k.macos);
        workers->calls.clear();
        stop_button->clear();
        windows->passes = 0;
        run_passes(4, [&](int pass) {
            camera_frames()->put(make_frame_item(pass));
            // The damage comes after a good first pass, and the session must carry on through the
            // passes that follow.
            if (pass == 2) {
                k.queue()->empty_fails = true;
                k.queue()->damaged = true;
            }
        });
        ASSERT_EQ(failure, std::nullopt);
        // The text depends on which queue is damaged, so the whole line is built for the row and a
        // wrong cause would not be counted.
        const std::string line = std::string("[Corvane] discarding damaged queue contents: QueueDamaged(") +
                                 (k.queue() == telemetry() ? "'a writer died in the middle of an item'"
                                                           : "'the producer died holding the lock'") +
                                 ")\n";
        int lines = 0;
        // Each search starts one character after the last match, so this counts every occurrence
        // until find reports none.
        for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, k.in_drain ? 2 : 1) << console;
        // The session ran on to the user's stop and ended through the shutdown.
        EXPECT_EQ(windows->passes, 4);
        // A damaged queue is not a reason to skip the shutdown: all four workers are still joined.
        EXPECT_EQ(workers->calls_of("join").size(), 4u);
        EXPECT_EQ(corvane->end_reason, "");
    }
}

// ---------------------------------------------------------------- macOS pass

class MacPassTest : public DisplayLoopTest {
protected:
    void SetUp() override {
        DisplayLoopTest::SetUp();
        // Set after the base set-up so that nothing done there can undo it, and before a test
        // makes its session.
        Constants::set("IS_MACOS", true);
    }
};

TEST_F(MacPassTest, ResultsAreUsedOnePerPassOldestFirstEachPublished) {
    // Three results arrive together for pass 2 and last until pass 4. Pass 5 has a frame but no
    // result left and draws the meter again with the values of the last one, which gives the
    // second line with scale 5.
    run_passes(5, [this](int pass) {
        camera_frames()->put(make_frame_item(pass));
        if (pass == 2) {
            for (int scale : {-5, 0, 5}) {
                ResultFields r;
                r.scale = scale;
                logged_results()->put(make_result(r));
            }
        }
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(overlay_calls,
              (std::vector<std::string>{"scale=-5 alpha=1.0 label=HR 70 bpm marker=0,0,0",
                                        "scale=0 alpha=1.0 label=HR 70 bpm marker=0,0,0",
                                        "scale=5 alpha=1.0 label=HR 70 bpm marker=0,0,0",
                                        "scale=5 alpha=1.0 label=HR 70 bpm marker=0,0,0"}));
    // The virtual camera gets one picture per result, the frame server one per frame: three
    // against four.
    EXPECT_EQ(std::count(writer->calls.begin(), writer->calls.end(), "send"), 3);
    EXPECT_EQ(std::count(server->calls.begin(), server->calls.end(), "send"), 4);
    EXPECT_EQ(labels, (std::vector<std::string>(3, "Live")));
}

TEST_F(MacPassTest, TheFrameServerGetsTheRawFrameWhileTheToggleIsSet) {
    overlay_toggle->set();
    run_passes(3, [this](int pass) {
        camera_frames()->put(make_frame_item(77));
        if (pass == 3) logged_results()->put(make_result({}));
    });
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_EQ(server->frames.size(), 2u);
    // Every pixel still has the value 77, so no meter was drawn into the picture in either pass,
    // with or without a result.
    for (const cv::Mat& f : server->frames) EXPECT_EQ(cv::norm(f, cv::Mat(f.size(), f.type(), cv::Scalar::all(77)), cv::NORM_INF), 0.0);
    ASSERT_EQ(writer->frames.size(), 1u);
    EXPECT_EQ(writer->frames[0].at<cv::Vec3b>(120, 160), cv::Vec3b(77, 77, 77));
}

TEST_F(MacPassTest, DebugModeShowsTheFourWindowsOfAResult) {
    // The result carries a face picture but no mask or meter picture: those
    // windows show a blank picture.
    const cv::Mat face(40, 30, CV_8UC3, cv::Scalar(9, 8, 7));
    run_passes(2, [&](int pass) {
        if (pass != 2) return;
        camera_frames()->put(make_frame_item(1));
        // The result helper returns an encoded item, so it is decoded to add the face picture and
        // encoded again.
        processes::ResultMessage r = host::decode<processes::ResultMessage>(make_result({}));
        r.display_dict.face = face;
        logged_results()->put(host::encode(r));
    }, true);
    ASSERT_EQ(failure, std::nullopt);
    std::vector<std::string> shows;
    for (const auto& [name, image] : windows->shown) shows.push_back(name);
    // The output window appears twice, first with the composed picture and last with the meter
    // picture of the result.
    EXPECT_EQ(shows, (std::vector<std::string>{"Corvane Output", "Camera", "Face", "Mask", "Corvane Output"}));
    ASSERT_EQ(windows->shown.size(), 5u);
    EXPECT_EQ(cv::norm(windows->shown[2].second, face, cv::NORM_INF), 0.0);
    // Entries 3 and 4 are the mask and the meter picture, which the result lacks. They must be
    // black and 300 x 300, not left out.
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(windows->shown[i].second.size(), cv::Size(300, 300)) << shows[i];
        EXPECT_EQ(cv::countNonZero(windows->shown[i].second.reshape(1)), 0) << shows[i];
    }
}

TEST_F(MacPassTest, CameraBusyPassSleepsLongerAndStopStillWorks) {
    const double start = clock.time();
    run_passes(2, [this](int pass) {
        if (pass == 2) camera_frames()->put(host::encode(processes::CAMERA_UNAVAILABLE));
    });
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(labels.size(), 1u);
    // Pass 1 is idle and sleeps 5 ms; the busy pass sleeps 10 ms. On the fake clock that is 15 ms
    // in total.
    EXPECT_NEAR(clock.time() - start, 0.005 + 0.010, 1e-6);
}

TEST_F(MacPassTest, WithoutWriterTheLabelStaysUnmarkedWhileTheServerServes) {
    session::module().virtual_camera_class = nullptr;
    run_passes(2, [this](int pass) {
        if (pass != 2) return;
        camera_frames()->put(make_frame_item(1));
        logged_results()->put(make_result({}));
    });
    ASSERT_EQ(failure, std::nullopt);
    // On its own a missing writer would add the note about not streaming. Here the frame server
    // still serves viewers, so the label stays plain.
    EXPECT_EQ(labels, std::vector<std::string>{"Live"});
}

TEST_F(MacPassTest, AMacosSessionWithoutFrameServerFailsAtItsFirstFrame) {
    run_passes(3, [this](int pass) {
        if (pass == 2) {
            // Taken away in the wait of pass 1, together with the arrival of the first frame. The
            // idle pass before it needs no server, so the failure belongs to pass 2.
            corvane->websocket_server.reset();
            camera_frames()->put(make_frame_item(1));
        }
    });
    // Asserted first, because the text below can only be read if there was a failure.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "the session has no frame server");
}

}  // namespace
}  // namespace session_test
