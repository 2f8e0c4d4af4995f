// Construction of Corvane, the capture-warning rule and session start-up.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "host/textforms.h"
#include "processes/stages.h"
#include "tests/session/fakes.h"

namespace session_test {
namespace {

using settings::Constants;
using session::should_surface_capture;

// Checks what a session prints, creates, starts and opens from its construction up to its first
// passes, with fakes in place of queues, workers, windows and writer. The capture-warning rule is
// a plain function tested by a table; the start-up tests go through make_corvane() and run(). Most
// runs last a single pass, since only the start matters. Platform settings must be in place before
// the session is constructed, because the constructor reads them. A test that runs several
// sessions has to clear the stop button and the pass counter in between.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // A closing newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives
    // none, while a blank line in the middle is kept.
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Without a further newline, end is npos and the length is huge, which substr cuts to what
        // remains. The break must come before end + 1, which would wrap to 0 and start over.
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Compares whole lines, so text that merely occurs inside a longer line does not count.
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// ---------------------------------------------------------------- rule

TEST(ShouldSurfaceCapture, AnswersByTheFourTestsInOrder) {
    const std::set<std::string> none_shown;
    const std::set<std::string> dark_shown = {"dark_scene"};
    struct Case {
        std::string condition;
        // A pointer, so that the rows share the two sets above; those must outlive the table.
        const std::set<std::string>* shown;
        bool flag;
        bool callback;
        bool expected;
    };
    // The first row passes all tests. The others vary the input: a condition already shown, a new
    // condition beside one already shown, an empty condition, the flag off, and no callback.
    const Case cases[] = {
        {"dark_scene", &none_shown, true, true, true},   {"dark_scene", &dark_shown, true, true, false},
        {"too_bright", &dark_shown, true, true, true},   {"", &none_shown, true, true, false},
        {"dark_scene", &none_shown, false, true, false}, {"dark_scene", &none_shown, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(should_surface_capture(c.condition, *c.shown, c.flag, c.callback), c.expected)
            << c.condition << " flag=" << c.flag;
    }
}

TEST_F(SessionTest, TheModuleBindsTheQueueWriterAndAnnouncesItOnWindowsOnly) {
    for (bool windows_build : {false, true}) {
        Constants::set("IS_WINDOWS", windows_build);
        // A module of its own, so that the fakes bound in session::module() stay untouched.
        session::Module m;
        StdoutCapture out;
        session::bind_corvane_module(m);
        EXPECT_EQ(out.text(), windows_build ? "[Corvane] Using Windows native virtual camera (no pyvirtualcam needed)\n"
                                            : "");
        EXPECT_TRUE(m.virtual_camera_class);
        // Binding leaves the frame server unset on both platforms tried here; a macOS session
        // needs it set before construction.
        EXPECT_FALSE(m.WebSocketFrameServer);
        EXPECT_TRUE(m.util.uploadToAWS && m.util.draw_meter_overlay && m.queues && m.workers && m.windows);
    }
}

// ---------------------------------------------------------------- construction

TEST_F(SessionTest, ConstructionStoresTheArgumentsAndOpensNothing) {
    session::Corvane c(stop_button, overlay_toggle, nullptr, nullptr, nullptr, host::Value());
    // A placeholder until run() gives the file its real name.
    EXPECT_EQ(c.output_file, "no_date_found");
    EXPECT_FALSE(c.debug_views);
    EXPECT_FALSE(c.performance_alert_callback);
    EXPECT_FALSE(c.capture_alert_callback);
    EXPECT_EQ(c.websocket_server, nullptr);
    EXPECT_TRUE(server->calls.empty());
    // Queues are made by run(), not by the constructor.
    EXPECT_TRUE(queues->made.empty());
    EXPECT_TRUE(writer->calls.empty());
}

TEST_F(SessionTest, OnMacosTheConstructorBuildsAFrameServerThatDoesNotServeYet) {
    Constants::set("IS_MACOS", true);
    session::Corvane c(stop_button, overlay_toggle, nullptr, nullptr, nullptr, host::Value());
    ASSERT_NE(c.websocket_server, nullptr);
    // The single entry is the construction; a server that had begun to serve would have added
    // another.
    EXPECT_EQ(server->calls, std::vector<std::string>{"new 127.0.0.1 8765 85"});

    // On macOS a missing server factory stops the construction with an exception instead of giving
    // a session without a server.
    session::module().WebSocketFrameServer = nullptr;
    EXPECT_THROW(session::Corvane(stop_button, overlay_toggle, nullptr, nullptr, nullptr, host::Value()),
                 std::runtime_error);
}

// ---------------------------------------------------------------- start-up

TEST_F(SessionTest, StartUpNamesTheFileAsksTwiceBuildsAndStartsTheWorkersInOrder) {
    // Years count from 1900 and months from 0, so month 2 is March and the file name begins with
    // 03_07_2025.
    std::tm when{};
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 7;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    // Lets mktime work out daylight saving itself. The time is built as local time and the file
    // name is formatted as local time, so the expected name holds in any time zone.
    when.tm_isdst = -1;
    clock.set_time(static_cast<double>(std::mktime(&when)));
    // A platform switch is needed here, since without one no camera profile is resolved.
    Constants::set("IS_WINDOWS", true);
    // The two answers differ in value and in type, the number 1 and the text "2", so the printed
    // lines and the stage arguments show which of them was used.
    sources = {capture::CameraSource(1), capture::CameraSource("2")};
    // The missing gain cap is printed as None, and the band 70.0 to 230.0 as 70-230.
    const capture::CameraProfile profile{"C920", std::nullopt, 70.0, 230.0};
    profile_answer = profile;
    windows->max_passes = 1;

    auto c = make_corvane();
    StdoutCapture out;
    EXPECT_EQ(run(*c), std::nullopt);
    const std::string text = out.text();

    EXPECT_EQ(c->output_file, "cvData_03_07_2025_14_05_09.csv");
    const std::vector<std::string> expected = {
        "[Corvane] run() called",
        "[Corvane] output_file set to cvData_03_07_2025_14_05_09.csv",
        "[Corvane] camera_source_index: 1",
        "corvane.Corvane.run() - camera_source_index from callback = 2 (<class 'str'>)",
        "[Corvane] camera profile: C920 (gain_cap=None, red_band=70-230)",
        "[Corvane] starting worker processes",
        "[Corvane] worker processes started: process0, processA, processB, processC",
        "[Corvane] Virtual camera initialized (backend: recording)",
    };
    const auto got = lines_of(text);
    ASSERT_GE(got.size(), expected.size());
    // Only the first lines are compared, as many as are expected; later output is free to change.
    // The size check before it keeps the range inside the vector.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);

    // The second answer is the one the profile and the capture stage get.
    ASSERT_EQ(profile_requests.size(), 1u);
    EXPECT_EQ(profile_requests[0], capture::CameraSource("2"));
    EXPECT_EQ(workers->calls_of("start"),
              (std::vector<std::string>{"start Process0Worker", "start ProcessAWorker", "start ProcessBWorker",
                                        "start ProcessCWorker"}));

    // Fatal, because the pointers below reach into these four elements.
    ASSERT_EQ(workers->started.size(), 4u);
    const StageArgs* p0 = &workers->started[0];
    const StageArgs* pa = &workers->started[1];
    const StageArgs* pb = &workers->started[2];
    const StageArgs* pc = &workers->started[3];
    EXPECT_EQ(p0->camera_source, capture::CameraSource("2"));
    // The capture stage and the face stage both need the profile.
    for (const StageArgs* stage : {p0, pa}) {
        ASSERT_TRUE(stage->camera_profile);
        EXPECT_EQ(stage->camera_profile->matched, "C920");
        EXPECT_EQ(stage->camera_profile->face_red_low, 70.0);
        EXPECT_EQ(stage->camera_profile->face_red_high, 230.0);
    }
    EXPECT_EQ(pc->output_file, c->output_file);
    // The queues chain the stages; telemetry and the events are shared.
    EXPECT_EQ(p0->camera_frames, camera_frames());
    // Queues are compared by identity: the output of one stage must be the very object the next
    // stage reads.
    EXPECT_EQ(p0->output, analysis_frames());
    EXPECT_EQ(pa->input, analysis_frames());
    EXPECT_EQ(pa->output, skin_samples());
    EXPECT_EQ(pb->input, skin_samples());
    EXPECT_EQ(pb->output, results());
    EXPECT_EQ(pc->input, results());
    EXPECT_EQ(pc->output, logged_results());
    for (host::QueuePtr q : {p0->telemetry, pa->telemetry, pb->telemetry, pc->telemetry}) EXPECT_EQ(q, telemetry());
    EXPECT_EQ(pa->stop_event, p0->stop_event);
    EXPECT_EQ(pc->pause_event, p0->pause_event);
    EXPECT_NE(p0->stop_event, p0->pause_event);
    EXPECT_TRUE(p0->stop_event->is_set());   // the stop ended the session
    EXPECT_FALSE(p0->pause_event->is_set());  // nothing ever pauses
}

TEST_F(SessionTest, QueueKindsFollowThePlatform) {
    struct Case {
        bool mac;
        // Compared in order, so changing the sequence in which a session creates its queues fails
        // here even if the kinds stay the same.
        std::vector<std::pair<std::string, std::int64_t>> kinds;  // creation order
    };
    const Case cases[] = {
        {false,
         {{"NewestWinsQueue", processes::kFaceStageFramesBehind},
          {"Queue", 0},
          {"Queue", 1},
          {"Queue", 1},
          {"NewestWinsQueue", 2},
          {"Queue", 100}}},
        {true,
         {{"CountedQueue", 0}, {"Queue", 2}, {"CountedQueue", 10}, {"CountedQueue", 10}, {"CountedQueue", 10},
          {"Queue", 100}}},
    };
    for (const Case& k : cases) {
        // Queues of earlier runs stay in this list; without clearing it, the second round would
        // compare twelve entries with six.
        queues->made.clear();
        Constants::set("IS_MACOS", k.mac);
        windows->passes = 0;
        windows->max_passes = 1;
        stop_button->clear();
        auto c = make_corvane();
        StdoutCapture quiet;
        ASSERT_EQ(run(*c), std::nullopt);
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& q : queues->made) got.emplace_back(q->kind, q->maxsize);
        EXPECT_EQ(got, k.kinds) << "macOS " << k.mac;
    }
}

TEST_F(SessionTest, WithoutAPlatformSwitchNoProfileIsResolved) {
    // An answer is prepared so that a lookup made by mistake would show up in the output and in
    // the worker's arguments.
    profile_answer = capture::CameraProfile{.matched = "x"};
    windows->max_passes = 1;
    auto c = make_corvane();
    StdoutCapture out;
    ASSERT_EQ(run(*c), std::nullopt);
    EXPECT_EQ(out.text().find("camera profile"), std::string::npos);
    EXPECT_TRUE(profile_requests.empty());
    EXPECT_FALSE(workers->started.at(0).camera_profile);
}

TEST_F(SessionTest, AWriterThatCannotOpenLeavesTheSessionPreviewOnly) {
    struct Case {
        const char* name;
        // May be null, which stands for a platform without a writer.
        corvane::vcam::VirtualCameraClass writer_class;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no writer class", nullptr,
         "[Corvane] Virtual camera unavailable: Virtual camera backend not available - running preview-only."},
        {"writer fails to open",
         [](int, int, double) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
             throw std::runtime_error("queue OBSVirtualCamVideo is already in use");
         },
         "[Corvane] Virtual camera unavailable: queue OBSVirtualCamVideo is already in use - running "
         "preview-only."},
        {"writer without a backend name",
         [log = writer](int, int, double) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
             // This writer opens but has no backend name, so it is reported as "unknown" and the
             // session still counts as streaming.
             return std::make_unique<RecordingWriter>(log, std::nullopt, false);
         },
         "[Corvane] Virtual camera initialized (backend: unknown)"},
    };
    for (const Case& k : cases) {
        session::module().virtual_camera_class = k.writer_class;
        queues->made.clear();
        labels.clear();
        stop_button->clear();
        windows->passes = 0;
        windows->max_passes = 3;
        // The first pass supplies one frame and one result, so the session has something to show
        // and sets its label.
        windows->script = [this](int pass) {
            if (pass == 1) {
                camera_frames()->put(make_frame_item(50));
                logged_results()->put(make_result({}));
            }
            return -1;
        };
        auto c = make_corvane();
        StdoutCapture out;
        ASSERT_EQ(run(*c), std::nullopt) << k.name;
        EXPECT_TRUE(has_line(out.text(), k.line)) << k.name << "\n" << out.text();
        // Derived from the expected line: of the three rows, only the last says "initialized".
        const bool streaming = k.line.find("initialized") != std::string::npos;
        // One label over three passes: it is set once and not again on each pass.
        ASSERT_EQ(labels.size(), 1u) << k.name;
        EXPECT_EQ(labels[0], streaming ? "Live" : "Live (Not Streaming)") << k.name;
    }
}

TEST_F(SessionTest, TheWriterIsOpenedWithTheVirtualCameraSettings) {
    // Values chosen for the test, so the recorded call proves that the settings are read. The rate
    // 25 arrives as a double and is recorded as 25.0.
    Constants::set("VIRTUAL_CAM_WIDTH", 640);
    Constants::set("VIRTUAL_CAM_HEIGHT", 360);
    Constants::set("VIRTUAL_CAM_FPS", 25);
    windows->max_passes = 1;
    auto c = make_corvane();
    StdoutCapture quiet;
    ASSERT_EQ(run(*c), std::nullopt);
    ASSERT_FALSE(writer->calls.empty());
    EXPECT_EQ(writer->calls.front(), "open 640x360@25.0");
    EXPECT_EQ(writer->calls.back(), "close");
}

TEST_F(SessionTest, DebugWindowsOpenOnlyInDebugMode) {
    windows->max_passes = 1;
    // Starts each run with empty window records, so that the two modes can be compared call by
    // call.
    auto quiet_run = [this](bool debug) {
        windows->calls.clear();
        windows->shown.clear();
        windows->passes = 0;
        stop_button->clear();
        auto c = make_corvane();
        c->debug_views = debug;
        StdoutCapture quiet;
        EXPECT_EQ(run(*c), std::nullopt);
    };
    quiet_run(false);
    // Without debug mode a pass still waits for a key, but opens no window and has none to
    // destroy.
    EXPECT_EQ(windows->calls, std::vector<std::string>{"wait_key 1"});

    quiet_run(true);
    EXPECT_EQ(windows->calls,
              (std::vector<std::string>{"named_window Corvane Output normal", "show Corvane Output",
                                        "named_window Camera", "named_window Face", "named_window Mask",
                                        "wait_key 1", "destroy_all"}));
    ASSERT_FALSE(windows->shown.empty());
    // The first picture shown is the placeholder for the output window, shown before the other
    // windows are opened.
    const cv::Mat& blank = windows->shown.front().second;
    EXPECT_EQ(blank.size(), cv::Size(300, 300));
    EXPECT_EQ(blank.type(), CV_8UC3);
    // countNonZero takes one channel only, so the 300 by 300 picture with three channels is viewed
    // as 300 rows of 900 values.
    EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
}

TEST_F(SessionTest, RecordPicturesTravelOnlyWhileTheirDebugViewsShow) {
    // The face, mask and meter-colour windows are shown by the macOS pass
    // in debug mode only: only then do the stages put those pictures in the
    // display record.
    windows->max_passes = 1;
    // Covers all four combinations; pictures are expected only where both switches are on.
    struct Case {
        bool debug, macos, pictures;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& k : cases) {
        settings::Constants::set("IS_MACOS", k.macos);
        windows->passes = 0;
        stop_button->clear();
        auto c = make_corvane();
        c->debug_views = k.debug;
        StdoutCapture quiet;
        EXPECT_EQ(run(*c), std::nullopt);
        // Four in every round: this list holds the workers of the latest run, whereas
        // workers->calls adds up over runs.
        ASSERT_EQ(workers->started.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            const bool carries = i == 1 || i == 2;  // the face and skin stage, the pulse stage
            EXPECT_EQ(workers->started[i].debug_pictures, carries && k.pictures)
                << "debug " << k.debug << " macOS " << k.macos << " " << workers->started[i].role;
        }
    }
}

TEST_F(SessionTest, SessionsInTheSameSecondEachCreateTheirOwnFileAndNeverFollowALink) {
    windows->max_passes = 1;
    // The test clock does not move during the three cases, so each session starts from this same
    // stem.
    const std::string stem = "cvData_" + host::format_local_time(clock.time(), "%m_%d_%Y_%H_%M_%S");
    // The target of the planted link. Its content is compared at the end to show that no session
    // wrote through the link.
    std::ofstream("target.txt") << "not this session's\n";
    struct Case {
        const char* what;
        std::string planted_link;  // a symbolic link to target.txt put there first
        std::string expected;
    };
    // The order matters, because each case relies on the files the earlier ones left. When the
    // third starts, the plain name and _2 are taken and the link holds _3, so _4 is the first free
    // name.
    const Case cases[] = {
        {"the first session takes the name", "", stem + ".csv"},
        {"the second in that second the next", "", stem + "_2.csv"},
        {"a link under the next name is passed over", stem + "_3.csv", stem + "_4.csv"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.planted_link.empty()) std::filesystem::create_symlink("target.txt", k.planted_link);
        stop_button->clear();
        windows->passes = 0;
        auto c = make_corvane();
        // During the session: the file is there, empty, its owner's only;
        // the output gate writes a row to it.
        struct stat st {};
        // Starts as a failure value, so the test cannot pass if the script is not called.
        int found = -1;
        windows->script = [&](int) {
            // lstat does not follow links, so a link in place of the file would fail the
            // regular-file check. It has to run before the row is appended, or the size would no
            // longer be 0.
            found = ::lstat(c->output_file.c_str(), &st);
            // The row also keeps the file in place after the session, since an empty one is
            // removed; the next case needs the name to be taken.
            std::ofstream(c->output_file, std::ios::app) << "time\n1.0\n";
            return -1;
        };
        StdoutCapture out;
        ASSERT_EQ(run(*c), std::nullopt);
        const std::string text = out.text();
        EXPECT_EQ(c->output_file, k.expected);
        EXPECT_EQ(workers->started.at(3).output_file, k.expected);
        EXPECT_NE(text.find("[Corvane] output_file set to " + k.expected + "\n"), std::string::npos) << text;
        // The notice names the plain file even when further names were taken: the third session
        // says that the plain name exists and that it writes _4.
        if (k.expected != stem + ".csv") {
            EXPECT_NE(text.find("[Corvane] " + stem + ".csv exists already; this session writes " + k.expected + "\n"),
                      std::string::npos)
                << text;
        }
        ASSERT_EQ(found, 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type and keeps all permission bits, including the set-user and
        // sticky ones; 0600 is read and write for the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    std::ifstream in("target.txt");
    // The extra parentheses keep this from being read as a function declaration.
    std::string target((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target, "not this session's\n");

    // A session that recorded nothing leaves no file, and without session
    // logging none is made.
    windows->script = nullptr;
    for (bool logging : {true, false}) {
        Constants::set("ENABLE_SESSION_LOGGING", logging);
        // Moves to a new second, so that the name is not one of those the cases above left behind.
        clock.advance(61.0);
        stop_button->clear();
        windows->passes = 0;
        auto c = make_corvane();
        StdoutCapture quiet;
        ASSERT_EQ(run(*c), std::nullopt);
        // symlink_status looks at the name itself, so even a link pointing nowhere would count as
        // something left behind.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c->output_file))) << logging;
    }
}

TEST_F(SessionTest, ASecondRunIsANewSession) {
    windows->max_passes = 1;
    auto c = make_corvane();
    StdoutCapture quiet;
    ASSERT_EQ(run(*c), std::nullopt);
    const std::string first_file = c->output_file;
    const auto first_queue = queues->made.front();

    // Needed for a different name: the first session recorded nothing, so its file is gone and the
    // same second would give the same name again.
    clock.advance(61.0);
    stop_button->clear();
    windows->passes = 0;
    ASSERT_EQ(run(*c), std::nullopt);
    EXPECT_NE(c->output_file, first_file);
    // Both sessions' queues stay in the list, six each, so index 6 is the first queue of the
    // second session.
    EXPECT_EQ(queues->made.size(), 12u);
    EXPECT_NE(queues->made[6], first_queue);
    // The call list is not cleared between runs: two sessions with four workers each.
    EXPECT_EQ(workers->calls_of("start").size(), 8u);
}

}  // namespace
}  // namespace session_test
