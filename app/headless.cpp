#include "app/headless.h"

#include <csignal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <opencv2/videoio.hpp>

#include "capture/video_io.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/csv.h"
#include "host/event.h"
#include "host/process.h"
#include "host/textforms.h"
#include "session/corvane.h"
#include "session/session_watch.h"
#include "settings/constants.h"
#include "signal/signal_dsp.h"

namespace app {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

bool is_index(const std::string& s) {
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Sets the stop event once the session has run its time or the user
// interrupts it; ends early when the session ends by itself.
class StopTimer {
public:
    StopTimer(host::EventPtr stop, double seconds) : stop_(std::move(stop)) {
        thread_ = std::thread([this, seconds] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (g_interrupted != 0 || std::chrono::steady_clock::now() >= deadline) {
                    stop_->set();
                    return;
                }
                cv_.wait_for(lock, std::chrono::milliseconds(50));
            }
        });
    }
    ~StopTimer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    host::EventPtr stop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

double number(const std::string& text) {
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' ? x : std::nan("");
}

}  // namespace

namespace {

// What the summary says of a session file's rows.
struct SessionFigures {
    std::size_t rows = 0;
    std::vector<double> times;  // each row's time, where it has one
    std::vector<bool> good;     // whether that row's pulse quality was good
    std::vector<double> hr;     // heart rates that were measurements
    std::vector<double> rsa;    // RSA magnitudes that were measurements
};

SessionFigures session_figures(const host::CsvTable& table) {
    const auto time_col = table.column("time"), hr_col = table.column("hr"), bad_ibi_col = table.column("bad_ibi"),
               rsa_col = table.column("rsa_mag"), bad_rsa_col = table.column("bad_rsa"),
               quality_col = table.column("pulse_quality_state"), bad_face_col = table.column("bad_face");
    SessionFigures f;
    for (const std::vector<std::string>& row : table.rows) {
        if (row.size() != table.header.size()) continue;
        ++f.rows;
        auto field = [&row](const std::optional<std::size_t>& col) { return col ? row[*col] : std::string(); };
        const std::string quality = field(quality_col);
        const double t = number(field(time_col));
        if (!std::isnan(t)) {
            f.times.push_back(t);
            f.good.push_back(quality == "good");
        }
        // A heart rate held over from earlier frames (no face now, a pulse
        // too poor to read, still warming up) is no measurement.
        const bool pulse_read = field(bad_face_col) != "True" && quality != "insufficient" && quality != "warmup";
        const double h = number(field(hr_col));
        if (!std::isnan(h) && field(bad_ibi_col) != "True" && pulse_read) f.hr.push_back(h);
        const double r = number(field(rsa_col));
        if (!std::isnan(r) && field(bad_rsa_col) != "True") f.rsa.push_back(r);
    }
    return f;
}

// Seconds analysed, and of them the seconds with good pulse quality: each
// row stands for the time until the next one, except across a gap in the
// analysis (a stage that stood still, a camera that gave nothing).
std::pair<double, double> analysed_seconds(const SessionFigures& f) {
    double analysed = 0.0, good_time = 0.0;
    for (std::size_t i = 0; i + 1 < f.times.size(); ++i) {
        const double dt = f.times[i + 1] - f.times[i];
        if (!(dt > 0) || dt > session::kAnalysisGapSec) continue;
        analysed += dt;
        if (f.good[i]) good_time += dt;
    }
    return {analysed, good_time};
}

}  // namespace

std::string session_summary(const std::string& csv_path, std::int64_t rows_lost) {
    const std::string lost =
        rows_lost > 0 ? ", " + std::to_string(rows_lost) + (rows_lost == 1 ? " row" : " rows") + " lost (not written)"
                      : std::string();
    const std::optional<host::CsvTable> table = host::read_csv(csv_path);
    if (!table) return "no measurements were recorded" + lost;
    const SessionFigures f = session_figures(*table);
    const auto [analysed, good_time] = analysed_seconds(f);
    std::string text = host::fixed(analysed, 1) + " s analysed, " + std::to_string(f.rows) +
                       (f.rows == 1 ? " row" : " rows") + " written to " + csv_path + lost;
    text += f.hr.empty() ? ", heart rate not measured"
                         : ", median heart rate " + host::fixed(signal_proc::finite_median(f.hr), 1) + " bpm";
    text += f.rsa.empty() ? ", RSA not measured"
                          : ", median RSA " + host::fixed(signal_proc::finite_median(f.rsa), 1) + " ms";
    if (analysed > 0) text += ", pulse quality good " + host::percent(good_time / analysed) + " of the time";
    return text;
}

namespace {

// Standard error goes nowhere for the life of the scope: the video
// libraries' own complaints about a file they cannot read would bury the
// one line that says so.
class QuietErrors {
public:
    QuietErrors() {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) return;
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0) ::dup2(null_fd, 2);
        ::close(null_fd);
    }
    ~QuietErrors() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    int saved_ = -1;
};

// The slowest decoding a session can work with, as a share of real time.
constexpr double kLeastDecodeSpeed = 1.0;
// How long the decoding speed is measured, at most (seconds, frames).
constexpr double kDecodeProbeSec = 1.0;
constexpr int kDecodeProbeFrames = 30;

// Why the video `path` cannot feed a session, or nothing when it can: it
// must give a first picture, and decode at least as fast as it plays. The
// speed counts the lesser of the time taken and the processor time used: a
// machine that is merely busy right now still decodes a video that needs
// less than a second of work per second, and a decoder's threads working
// side by side count by the time they took.
std::optional<std::string> video_problem(const std::string& path) {
    const std::string cannot_read = "cannot read video " + path;
    QuietErrors quiet;
    std::unique_ptr<capture::VideoSource> video;
    cv::Mat frame;
    try {
        video = capture::make_video_source();
        if (!video->open(path) || !video->read(frame) || frame.empty()) return cannot_read;
    } catch (const std::exception&) {
        return cannot_read;
    }
    const double fps = video->get(cv::CAP_PROP_FPS);
    if (!(std::isfinite(fps) && fps > 0)) return std::nullopt;  // paced by the session's own rate
    host::Clock& clock = host::clock();
    const double start = clock.monotonic(), cpu_start = clock.process_cpu();
    int decoded = 0;
    double spent = 0.0, worked = 0.0;
    while (decoded < kDecodeProbeFrames && spent < kDecodeProbeSec) {
        if (!video->read(frame) || frame.empty()) break;  // a short video: what was read counts
        ++decoded;
        spent = clock.monotonic() - start;
        worked = clock.process_cpu() - cpu_start;
    }
    const double cost = std::min(spent, worked);
    if (decoded == 0 || !(cost > 0)) return std::nullopt;
    const double speed = decoded / fps / cost;
    if (speed >= kLeastDecodeSpeed) return std::nullopt;
    return "the video cannot be decoded in real time on this machine: " + host::fixed(speed, 1) + "x";
}

// How long the check of a video may take before it counts as unreadable: a
// decoder that hangs must not hang the application.
constexpr int kVideoCheckLimitMs = 60000;

// video_problem(path), asked of a copy of this process: reading the video
// loads the image library's video and codec libraries, which would stay
// mapped in this process for the whole session (the capture stage reads the
// video in a process of its own). A copy that ends without an answer (a
// decoder that crashed or hung on the file) means the video cannot be read.
std::optional<std::string> video_problem_apart(const std::string& path) {
    const std::string cannot_read = "cannot read video " + path;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return video_problem(path);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return video_problem(path);
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string answer;
        try {
            const std::optional<std::string> problem = video_problem(path);
            answer = problem ? "1" + *problem : "0";
        } catch (...) {
            answer = "1" + cannot_read;
        }
        const char* at = answer.data();
        std::size_t left = answer.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVideoCheckLimitMs);
    bool hung = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {  // no answer in time, or no way left to wait for one
            hung = true;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (hung) ::kill(child, SIGKILL);
    const bool whole = host::wait_exit(child) == 0 && !hung && !answer.empty();
    if (!whole) return cannot_read;
    if (answer[0] == '0') return std::nullopt;
    return answer.substr(1);
}

// Why `source` cannot be a session's source, or nothing when it can.
std::optional<std::string> source_problem(const std::string& source) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (is_index(source)) {
        // Linux names every camera it has by its index.
        const std::string device = "/dev/video" + std::to_string(std::stoll(source));
        if (fs::exists(device, ec)) return std::nullopt;
        return "there is no camera with index " + source + " (no " + device + ")";
    }
    const fs::file_status status = fs::status(source, ec);
    if (!fs::exists(status)) return "the video file " + source + " does not exist";
    if (fs::is_directory(status)) return source + " is a directory, not a video file";
    return video_problem_apart(source);
}

}  // namespace

std::optional<HeadlessOptions> parse_headless_options(const std::vector<std::string>& args, std::string& error) {
    HeadlessOptions o;
    bool have_source = false, have_seconds = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--source" || a == "--seconds") && i + 1 >= args.size()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        if (a == "--source") {
            o.source = args[++i];
            have_source = !o.source.empty();
        } else if (a == "--seconds") {
            const std::string& text = args[++i];
            std::size_t used = 0;
            double value = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != text.size() || !std::isfinite(value) || value <= 0) {
                error = "--seconds needs a positive number of seconds, not '" + text + "'";
                return std::nullopt;
            }
            o.seconds = value;
            have_seconds = true;
        } else {
            error = "unknown argument '" + a + "'";
            return std::nullopt;
        }
    }
    if (!have_source || !have_seconds) {
        error = "--headless needs --source FILE|INDEX and --seconds N";
        return std::nullopt;
    }
    return o;
}

int run_headless(const HeadlessOptions& options) {
    // The camera: an index, or a video file that the capture stage reads in
    // the camera's place (the workers inherit the setting).
    if (const std::optional<std::string> problem = source_problem(options.source)) {
        host::print_err_line("corvane: " + *problem);
        return 1;
    }
    capture::CameraSource source;
    if (is_index(options.source)) {
        source = static_cast<std::int64_t>(std::stoll(options.source));
    } else {
        settings::Constants::set("CAPTURE_SOURCE_FILE", std::filesystem::absolute(options.source).string());
        source = 0;
    }

    // An interrupt, a terminate and a hang-up (the terminal closed) all end
    // the session the same way: through the stop, with its summary.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    auto stop = std::make_shared<host::Event>();
    auto overlay = std::make_shared<host::Event>();
    std::string status;
    host::Dict credentials;  // local mode: a role and no secret
    credentials.set("role", "local");

    session::Corvane corvane(
        stop, overlay, session::FrameCallback(),  // no window: no preview is made
        [&status](const std::string& text) {
            if (text == status) return;
            status = text;
            host::print_line("[Corvane headless] status: " + text);
        },
        [source] { return source; }, credentials);

    int code = 0;
    {
        StopTimer timer(stop, options.seconds);
        try {
            corvane.run();
        } catch (const session::SessionFileError& e) {
            // Nothing ran: one line says why.
            host::print_err_line(std::string("corvane: ") + e.what());
            return 1;
        } catch (const std::exception& e) {
            host::print_err_line(std::string("corvane: the session failed: ") + e.what());
            code = 1;
        }
    }
    if (code == 0 && !corvane.end_reason.empty()) {
        // The session ended by itself: what was recorded is kept, but the
        // run did not do what it was asked.
        host::print_err_line("corvane: the session ended early: " + corvane.end_reason);
        code = 1;
    }
    if (code == 0 && corvane.rows_lost > 0) {
        host::print_err_line("corvane: " + std::to_string(corvane.rows_lost) + " rows could not be written to " +
                             corvane.output_file);
        code = 1;
    }
    if (code == 0 && corvane.camera_pictures == 0) {
        host::print_err_line(status.empty() ? "corvane: the session ended without a camera picture"
                                            : "corvane: the session ended without a camera picture: " + status);
        code = 1;
    }
    if (settings::Constants::flag("ENABLE_SESSION_LOGGING")) {
        host::print_line("[Corvane headless] session: " + session_summary(corvane.output_file, corvane.rows_lost));
    }
    return code;
}

}  // namespace app
