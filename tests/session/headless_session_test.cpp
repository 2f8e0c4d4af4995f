// Whole sessions of the application without a window (`corvane --headless`)
// on a generated pulse video with a known heart rate and breathing: what the
// session prints, the session CSV it leaves, how close its readings come to
// the truth, and that nothing outlives it, also when a worker is killed in
// the middle of the session.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "synthetic/synthetic_video.h"
#include "processes/messages.h"
#include "signal/signal_dsp.h"
#include "tests/session/session_traces.h"
#include "tests/support/hang_limit.h"

namespace {

namespace fs = std::filesystem;
using namespace session_traces;
using test_support::wait_until;

// Upper bounds only: a hang fails the test instead of blocking it.
constexpr double kExitBound = test_support::hang_limit(120.0);

// The application in `dir` with the test's settings file.
class App : public AppRun {
public:
    App(const fs::path& dir, const std::vector<std::string>& args, const fs::path& settings)
        : AppRun(CORVANE_APP, dir, args, {"CORVANE_SETTINGS=" + settings.string()}) {}
};

class HeadlessSession : public ::testing::Test {
protected:
    // One video for the suite: 640x480 at 30 fps, 72 bpm, breathing at
    // 0.25 Hz swinging the beat intervals by 80 ms. The test run makes it
    // once at CORVANE_E2E_VIDEO (the fixture session_e2e_video); a suite run
    // on its own makes it there when it is missing.
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("corvane-headless-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        const std::string made = CORVANE_E2E_VIDEO;
        if (fs::exists(made) && fs::exists(synth::ground_truth_path(made))) {
            video_ = made;
            truth_ = synth::load_ground_truth(synth::ground_truth_path(made));
        } else {
            synth::PulseVideoOptions o;
            o.seconds = kVideoSeconds;
            const synth::PulseVideo video(o);
            video_ = synth::write_pulse_video(video, made);
            truth_ = video.truth();
        }
        ASSERT_NEAR(truth_.options.seconds, kVideoSeconds, 1e-9) << video_;
        // A shorter RSA window than the product's, so that RSA comes within
        // the video; the video is read once; the end of the video and the
        // queue depths show soon.
        std::ofstream(root_ / "settings.json") << R"({"RSA_WINDOW_SEC": 20.0, "CAPTURE_SOURCE_LOOP": false,
            "CAMERA_STALL_WARNING_SEC": 1.0, "RUNTIME_TELEMETRY_INTERVAL_SEC": 1.0})";
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    fs::path fresh_dir(const std::string& name) {
        const fs::path d = root_ / name;
        fs::create_directories(d);
        return d;
    }

    static constexpr double kVideoSeconds = 45.0;
    static inline fs::path root_;
    static inline std::string video_;
    static inline synth::GroundTruth truth_;
};

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// True once the video has ended (the capture stage reports the missing
// frames) and a telemetry summary after that shows the analysis queues empty:
// every frame has gone through the pipeline.
bool video_worked_off(const std::string& out) {
    const auto ended = out.find("WARNING: no frame from the camera for");
    if (ended == std::string::npos) return false;
    for (const auto& line : split(out.substr(ended), '\n')) {
        if (line.find(" | Telemetry | Parent ") != std::string::npos &&
            line.find("p0_q=0 pa_q=0 pb_q=0 pc_q=") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The name of the session CSV the session announced (empty when none).
std::string csv_name_in(const std::vector<std::string>& lines) {
    std::string csv_name;
    for (const auto& l : lines)
        if (l.rfind("[Corvane] output_file set to ", 0) == 0) csv_name = l.substr(29);
    return csv_name;
}

// Every line of `expected` stands in `lines`, in that order.
void expect_lines_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                           const std::string& out) {
    auto at = lines.begin();
    for (const auto& want : expected) {
        at = std::find(at, lines.end(), want);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << want << "\n" << out;
    }
}

// The CSV's first line: the field names.
std::string csv_header() {
    std::string header;
    for (const auto& f : host::field_names<processes::MeasurementRecord>()) {
        if (!header.empty()) header += ',';
        header += f;
    }
    return header;
}

// The columns read from the CSV's rows: every row's time, and the readings
// after warm-up.
struct CsvReadings {
    std::vector<double> times, hr, rsa_mag, rsa_freq;
};

// Every row complete, the times rising.
void read_rows(const std::vector<std::string>& csv, CsvReadings& r) {
    for (std::size_t i = 1; i < csv.size(); ++i) {
        const auto f = csv_fields(csv[i]);
        ASSERT_EQ(f.size(), host::field_names<processes::MeasurementRecord>().size()) << "row " << i << ": " << csv[i];
        const double t = std::stod(f[0]);
        if (!r.times.empty()) {
            ASSERT_GT(t, r.times.back()) << "row " << i;
        }
        r.times.push_back(t);
        if (t - r.times.front() < 10.0) continue;  // warm-up: the first ten seconds
        if (f[16] == "False" && f[3] != "nan") r.hr.push_back(std::stod(f[3]));
        if (f[8] != "nan") r.rsa_mag.push_back(std::stod(f[8]));
        if (f[9] != "nan") r.rsa_freq.push_back(std::stod(f[9]));
    }
}

double widest_gap(const std::vector<double>& times) {
    double widest = 0;
    for (std::size_t k = 1; k < times.size(); ++k) widest = std::max(widest, times[k] - times[k - 1]);
    return widest;
}

// The median of a column over every row where the reading was measured and
// not flagged; a heart rate only where a face was seen and the pulse quality
// was neither warming up nor insufficient (a value held from earlier frames
// is no measurement).
double column_median(const std::vector<std::string>& csv, std::size_t value, std::size_t flag, bool pulse_read) {
    std::vector<double> v;
    for (std::size_t i = 1; i < csv.size(); ++i) {
        const auto f = csv_fields(csv[i]);
        if (pulse_read && (f[15] == "True" || f[23] == "insufficient" || f[23] == "warmup")) continue;
        if (f[value] != "nan" && f[flag] != "True") v.push_back(std::stod(f[value]));
    }
    return signal_proc::finite_median(v);
}

// The time the pulse quality was good, and all the time: each row stands for
// the time until the next one.
struct QualityTime {
    double good = 0, total = 0;
};

QualityTime quality_time(const std::vector<std::string>& csv) {
    QualityTime q;
    for (std::size_t i = 1; i + 1 < csv.size(); ++i) {
        const double dt = std::stod(csv_fields(csv[i + 1])[0]) - std::stod(csv_fields(csv[i])[0]);
        q.total += dt;
        if (csv_fields(csv[i])[23] == "good") q.good += dt;
    }
    return q;
}

TEST_F(HeadlessSession, RunsAWholeSessionAndLeavesItsCsv) {
    // The session runs until the whole video has been analysed, then the
    // user stops it; --seconds only bounds it.
    const fs::path dir = fresh_dir("whole");
    App app(dir, {"--headless", "--source", video_, "--seconds", "600"}, root_ / "settings.json");
    wait_until([&] { return video_worked_off(app.out()); }, [&] { return app.wait(0.0).has_value(); }, 500.0,
               std::chrono::milliseconds(200));
    ASSERT_TRUE(video_worked_off(app.out())) << app.out() << app.err();
    app.interrupt();
    const auto code = app.wait(kExitBound);
    ASSERT_TRUE(code.has_value()) << "the session did not end";
    EXPECT_EQ(*code, 0) << app.err();
    const std::string out = app.out();

    // The session's own lines, in their order.
    const std::vector<std::string> lines = split(out, '\n');
    const std::string csv_name = csv_name_in(lines);
    ASSERT_FALSE(csv_name.empty()) << out;
    const std::vector<std::string> expected = {
        "[Corvane] run() called",
        "[Corvane] output_file set to " + csv_name,
        "[Corvane] camera_source_index: 0",
        "corvane.Corvane.run() - camera_source_index from callback = 0 (<class 'int'>)",
        "[Corvane] starting worker processes",
        "[Corvane] worker processes started: process0, processA, processB, processC",
        "[Corvane] Virtual camera initialized (backend: OBSVirtualCamVideo shared memory)",
    };
    ASSERT_NO_FATAL_FAILURE(expect_lines_in_order(lines, expected, out));
    EXPECT_NE(out.find(" | Telemetry | Parent direct_q="), std::string::npos);
    EXPECT_NE(out.find("[Corvane headless] status: Collecting Pulses"), std::string::npos);

    // The CSV: the field names, then one complete row per analysed frame.
    EXPECT_EQ(csv_name.rfind("cvData_", 0), 0u);
    const auto csv = split(read_file(dir / csv_name), '\n');
    ASSERT_GT(csv.size(), 1u);
    EXPECT_EQ(csv[0], csv_header());
    // The face stage's loop rate needs a previous pass: none for the first row.
    EXPECT_EQ(csv_fields(csv.at(1)).at(1), "nan");
    CsvReadings readings;
    ASSERT_NO_FATAL_FAILURE(read_rows(csv, readings));
    const auto& [times, hr, rsa_mag, rsa_freq] = readings;
    // No frame is analysed twice, and the readout stays current: a face stage
    // that falls further behind than a detection puts it passes the oldest
    // frames over, so the rows follow the video to its end without a long gap.
    const auto frames = static_cast<std::size_t>(truth_.frame_count());
    EXPECT_LE(times.size(), frames);
    EXPECT_GE(times.back() - times.front(), kVideoSeconds - 10.0);
    EXPECT_LT(widest_gap(times), 2.0);

    double mean_ibi = 0;
    for (double ibi : truth_.ibis_ms) mean_ibi += ibi / truth_.ibis_ms.size();
    ASSERT_GT(hr.size(), 100u);
    EXPECT_NEAR(signal_proc::finite_median(hr), 60000.0 / mean_ibi, 3.0);
    ASSERT_FALSE(rsa_mag.empty()) << "no RSA within the session";
    EXPECT_NEAR(signal_proc::finite_median(rsa_mag), truth_.options.rsa_depth_ms, 0.3 * truth_.options.rsa_depth_ms);
    EXPECT_NEAR(signal_proc::finite_median(rsa_freq), truth_.options.breathing_hz, 0.03);

    // The run ends with one line on what it recorded.
    std::smatch m;
    const std::regex summary(
        R"(\[Corvane headless\] session: ([0-9.]+) s analysed, ([0-9]+) rows written to (\S+), )"
        R"(median heart rate ([0-9.]+) bpm, median RSA ([0-9.]+) ms, pulse quality good ([0-9.]+)% of the time)");
    ASSERT_TRUE(std::regex_match(lines.back(), m, summary)) << lines.back();
    EXPECT_NEAR(std::stod(m[1]), times.back() - times.front(), 0.05);
    EXPECT_EQ(std::stoul(m[2]), csv.size() - 1);
    EXPECT_EQ(m[3], csv_name);
    // The medians of the measured, unflagged readings.
    EXPECT_NEAR(std::stod(m[4]), column_median(csv, 3, 16, true), 0.051);
    EXPECT_NEAR(std::stod(m[5]), column_median(csv, 8, 17, false), 0.051);
    // The share of time the pulse quality was good.
    const QualityTime quality = quality_time(csv);
    ASSERT_GT(quality.good, 0.0);
    EXPECT_NEAR(std::stod(m[6]), 100.0 * quality.good / quality.total, 0.051);

    // Clean shutdown: the capture stage saw the stop and ended itself (the
    // later stages, left waiting for input once the video was worked off,
    // are ended by the join time-outs), and nothing is left behind.
    EXPECT_NE(out.find("Process0Worker.run() - Process0 ended."), std::string::npos);
    EXPECT_EQ(workers_of(app.pid()), std::vector<std::string>{});
    EXPECT_EQ(queues_of(app.pid()), std::vector<std::string>{});
}

// The lines of the session CSV in `dir` (none while there is none).
std::vector<std::string> csv_lines(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("cvData_", 0) == 0) return split(read_file(entry.path()), '\n');
    return {};
}

// Waits until the session in `dir` has written more than `rows` rows.
bool wait_for_rows(AppRun& app, const fs::path& dir, std::size_t rows) {
    return wait_until([&] { return csv_lines(dir).size() > rows + 1; }, [&] { return app.wait(0.0).has_value(); },
                      300.0, std::chrono::milliseconds(100));
}

TEST_F(HeadlessSession, AStageKilledMidSessionEndsTheSessionWithAnErrorAndKeepsTheCsv) {
    struct Case {
        const char* role;
        const char* stage;
    };
    const Case cases[] = {
        {"ProcessCWorker", "output gate"},
        {"Process0Worker", "capture stage"},
        {"ProcessAWorker", "face and skin stage"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.role);
        const fs::path dir = fresh_dir(std::string("killed-") + k.role);
        App app(dir, {"--headless", "--source", video_, "--seconds", "600"}, root_ / "settings.json");
        ASSERT_TRUE(wait_for_rows(app, dir, 60)) << "the session never produced results\n" << app.out() << app.err();
        pid_t victim = -1;
        for (const auto& w : workers_of(app.pid()))
            if (w.find(k.role) != std::string::npos) victim = std::stoi(w.substr(0, w.find(':')));
        ASSERT_GT(victim, 0) << k.role << " is not running";
        ASSERT_EQ(::kill(victim, SIGKILL), 0);

        // The session ends by itself, says which stage ended and how, and
        // fails; what was recorded stays, in whole rows.
        const auto code = app.wait(kExitBound);
        ASSERT_TRUE(code.has_value()) << "the session did not end after a stage died\n" << app.out();
        EXPECT_EQ(*code, 1) << app.err();
        const std::string reason = std::string(k.stage) + " (" + k.role + ") ended with signal 9";
        EXPECT_NE(app.err().find("corvane: the session ended early: " + reason + "\n"), std::string::npos)
            << app.err();
        EXPECT_NE(app.out().find("[Corvane] " + reason + "; ending the session\n"), std::string::npos) << app.out();
        const auto csv = csv_lines(dir);
        ASSERT_GT(csv.size(), 61u);
        for (std::size_t i = 1; i < csv.size(); ++i)
            EXPECT_EQ(csv_fields(csv[i]).size(), host::field_names<processes::MeasurementRecord>().size())
                << "row " << i;
        EXPECT_EQ(workers_of(app.pid()), std::vector<std::string>{});
        EXPECT_EQ(queues_of(app.pid()), std::vector<std::string>{});
    }
}

TEST_F(HeadlessSession, WithADebugViewAndNoDisplayTheSessionRunsWithoutTheView) {
    std::ofstream(root_ / "debug_view.json") << R"({"RSA_WINDOW_SEC": 20.0, "CAPTURE_SOURCE_LOOP": false,
        "ENABLE_SKIN_CALIBRATION_DEBUG_VIEW": true})";
    struct Case {
        const char* display;
        std::string line;
    };
    const Case cases[] = {
        {"", "Debug views are not shown: no display (DISPLAY is not set); going on without them."},
        {":97", "Debug views are not shown: the display :97 does not answer; going on without them."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.display);
        const fs::path dir = fresh_dir(std::string("debug-view") + k.display);
        AppRun app(CORVANE_APP, dir, {"--headless", "--source", video_, "--seconds", "600"},
                   {"CORVANE_SETTINGS=" + (root_ / "debug_view.json").string(), std::string("DISPLAY=") + k.display,
                    "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY="});
        wait_for_rows(app, dir, 30);
        ASSERT_GT(csv_lines(dir).size(), 31u) << "no results with the debug view on\n" << app.out() << app.err();
        app.interrupt();
        const auto code = app.wait(kExitBound);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << app.err();
        EXPECT_EQ(count_of(app.out(), k.line + "\n"), 1) << app.out();
        EXPECT_EQ(app.err().find("ended early"), std::string::npos) << app.err();
    }
}

TEST_F(HeadlessSession, BadArgumentsAreRefusedWithAClearLine) {
    const fs::path dir = fresh_dir("args");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;
    };
    std::ofstream(dir / "notes.txt") << "not a video\n";
    const Case cases[] = {
        {{"--help"}, 0, "usage: corvane --headless --source FILE|INDEX --seconds N"},
        {{"-h"}, 0, "  -h, --help         print this help and exit"},
        {{"--headless", "--source", "x.mkv", "--help"}, 0, "usage: corvane [--debug]"},
        {{"--bogus"}, 2, "usage: corvane --headless --source FILE|INDEX --seconds N"},
        {{"--headless", "--source", "x.mkv"}, 2, "corvane: --headless needs --source FILE|INDEX and --seconds N"},
        {{"--headless", "--source", "x.mkv", "--seconds", "-3"},
         2,
         "corvane: --seconds needs a positive number of seconds, not '-3'"},
        {{"--headless", "--source", "missing.mkv", "--seconds", "3"},
         1,
         "corvane: the video file missing.mkv does not exist"},
        {{"--headless", "--source", "notes.txt", "--seconds", "3"}, 1, "corvane: cannot read video notes.txt"},
        {{"--headless", "--source", ".", "--seconds", "3"}, 1, "corvane: . is a directory, not a video file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        App app(dir, k.args, root_ / "settings.json");
        const auto code = app.wait(kExitBound);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, k.code);
        // Help goes to standard output, a refusal to standard error.
        const std::string text = k.code == 0 ? app.out() : app.err();
        EXPECT_NE(text.find(k.line + "\n"), std::string::npos) << text;
        if (k.code == 0) {
            for (const char* option : {"--debug", "--headless", "--source FILE", "--source INDEX", "--seconds N"})
                EXPECT_NE(text.find("  " + std::string(option) + " "), std::string::npos) << option;
        }
    }
}

TEST_F(HeadlessSession, AFolderWhereTheSessionFileCannotBeMadeStopsTheRunInOneLine) {
    // Even its owner cannot create files in /sys.
    const fs::path dir = fresh_dir("unwritable");
    AppRun app(CORVANE_APP, dir, {"--headless", "--source", video_, "--seconds", "600"},
               {"CORVANE_SETTINGS=" + (root_ / "settings.json").string()}, "/sys");
    const auto code = app.wait(kExitBound);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::regex line(R"(corvane: the session file cannot be created: create_session_csv: cannot create )"
                          R"('cvData_[0-9_]+\.csv': Permission denied\n)");
    EXPECT_TRUE(std::regex_match(app.err(), line)) << app.err();
    EXPECT_EQ(app.out().find("[Corvane] starting worker processes"), std::string::npos) << app.out();
}

TEST_F(HeadlessSession, ATerminateOrAHangUpEndsTheRunLikeAnInterrupt) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path dir = fresh_dir("signal-" + std::to_string(signal));
        App app(dir, {"--headless", "--source", video_, "--seconds", "600"}, root_ / "settings.json");
        ASSERT_TRUE(wait_for_rows(app, dir, 30)) << "the session never produced results\n" << app.out() << app.err();
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        const auto code = app.wait(kExitBound);
        ASSERT_TRUE(code.has_value()) << "the session did not end";
        EXPECT_EQ(*code, 0) << app.err();
        const auto lines = split(app.out(), '\n');
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("[Corvane headless] session: ", 0), 0u) << lines.back();
        EXPECT_EQ(workers_of(app.pid()), std::vector<std::string>{});
    }
}

}  // namespace
