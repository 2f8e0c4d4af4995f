// Whether a long session stays as it starts: memory, rows and the readout's
// lateness over an hour.
//
//   corvane_soak_bench [--minutes N] [--every M] [--cores LIST] [--corvane PATH] [--video-dir DIR] [--keep]
//
// Runs the application itself, `corvane --headless`, with its real worker
// processes for N minutes (default 60) on a 1280x720 pulse video of 20 s
// (the benchmarks' numbered video, made by the project's generator) that the
// session plays over and over: CAPTURE_SOURCE_LOOP, set in a settings file
// the run hands it through CORVANE_SETTINGS, starts a video file over at its
// end. With --video-dir the video is kept there and used again by later
// runs. Every M minutes (default 5) it prints, for the M minutes just past:
//   - the proportional set size of each of the session's processes (the
//     application and its four stage workers, from smaps_rollup every 5 s)
//     and beside it their private memory (Private_Clean + Private_Dirty):
//     the mean over those minutes, and of their sums also the largest. The
//     proportional set size shares each page among every process that maps
//     it, so it moves when other programs on the machine start or end; the
//     private memory moves only with the session's own;
//   - the rows the session file gained per second (the camera gives 30);
//   - the readout's lateness: from the start of the analysis pass that
//     measured a readout (its row's `time`, on the session's monotonic clock:
//     the face stage prints the wall time of the session's time 0, which
//     this program turns into its own monotonic time) to the first frame the
//     virtual camera published after the row was in the session file (the
//     output gate writes the row before it hands the result to the display
//     loop, which publishes one frame for each result it takes; a readout
//     the display loop passed over for a newer one is not counted).
//     Polled every millisecond; the analysis pass begins while its stage
//     waits for the frame, so the figure lies within a frame's time (33 ms)
//     of the lateness from the frame's due time that corvane_session_bench
//     prints.
// At the end: the change of the memory (both sums) from the first period to
// the last,
// the fewest rows per second of any period and the readout's lateness in the
// first and the last period. Targets: memory flat within 5 %, 30 rows per
// second, the lateness unchanged.
//
// --cores LIST pins this program and so the application and its workers
// (they inherit it), e.g. 6,7 or 6-7. The session's own output goes to
// corvane.log and corvane.err in the run's folder, which --keep keeps (with
// the session file).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "host/clock.h"
#include "host/csv.h"

namespace {

namespace fs = std::filesystem;

const cv::Size kVideo(1280, 720);
constexpr double kVideoSeconds = 15;  // + 5: a 20 s clip, played over and over
constexpr double kPssEverySec = 5.0;
constexpr double kPollSec = 0.001;

double mono() { return host::clock().monotonic(); }

struct Options {
    double minutes = 60;
    double every = 5;
    std::vector<int> cores;
    std::string corvane = CORVANE_APP_PATH;
    std::string video_dir;
    bool keep = false;
};

int usage(const std::string& why) {
    std::fprintf(stderr, "corvane_soak_bench: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: corvane_soak_bench [--minutes N] [--every M] [--cores LIST] [--corvane PATH] "
                 "[--video-dir DIR] [--keep]\n");
    return 2;
}

// "6,7", "6-7" or "0-1,4": the cores; empty on a malformed list.
std::vector<int> parse_cores(const std::string& text) {
    std::vector<int> cores;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, comma - at);
        int first = -1, last = -1;
        char dash = 0;
        const int got = std::sscanf(part.c_str(), "%d%c%d", &first, &dash, &last);
        if (got == 1) last = first;
        if ((got != 1 && (got != 3 || dash != '-')) || first < 0 || last < first || last >= CPU_SETSIZE) return {};
        for (int c = first; c <= last; ++c) cores.push_back(c);
        at = comma + 1;
    }
    return cores;
}

std::optional<double> positive(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

// What a process is in the session.
std::string process_name(const std::string& role) {
    static const std::map<std::string, std::string> names = {{"Process0Worker", "capture stage"},
                                                             {"ProcessAWorker", "face stage"},
                                                             {"ProcessBWorker", "pulse stage"},
                                                             {"ProcessCWorker", "output gate"}};
    const auto it = names.find(role);
    return it == names.end() ? role : it->second;
}

// The application, running: its standard output read line by line on a
// thread of its own (the session's time 0 taken from it, every line kept in
// corvane.log), its standard error in corvane.err.
class Application {
public:
    Application(const Options& o, const fs::path& dir, const std::string& video, const fs::path& settings) {
        const fs::path work = dir / "session";
        fs::create_directories(work);
        const std::string seconds = std::to_string(static_cast<long long>(o.minutes * 60 + 120));
        std::vector<std::string> args = {o.corvane, "--headless", "--source", video, "--seconds", seconds};
        std::vector<std::string> env = {"CORVANE_SETTINGS=" + settings.string()};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "CORVANE_SETTINGS=", 17) != 0) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        const std::string err = (dir / "corvane.err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + o.corvane + ": " + std::strerror(rc));
        }
        reader_ = std::thread([this, fd = out[0], log = dir / "corvane.log"] { read_output(fd, log); });
    }
    ~Application() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(60);
        }
        if (reader_.joinable()) reader_.join();
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    pid_t pid() const { return pid_; }
    // The session's time 0 on this program's monotonic clock, once printed.
    std::optional<double> epoch() const {
        std::lock_guard lock(mu_);
        return epoch_;
    }
    std::string summary() const {
        std::lock_guard lock(mu_);
        return summary_;
    }
    // The exit status (minus the signal for a process a signal ended), once
    // it has ended; waits up to `seconds`.
    std::optional<int> wait(double seconds) {
        const double until = mono() + seconds;
        while (!status_) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            } else if (got < 0 || mono() >= until) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return status_;
    }

private:
    void read_output(int fd, const fs::path& log_path) {
        std::ofstream log(log_path);
        std::string pending;
        char buffer[1 << 14];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            log.write(buffer, n);
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                note(pending.substr(0, end));
        }
        ::close(fd);
    }
    void note(const std::string& line) {
        static const std::string kEpoch = "CSV time 0): ";
        static const std::string kSummary = "[Corvane headless] session: ";
        std::lock_guard lock(mu_);
        if (const auto at = line.find(kEpoch); at != std::string::npos && !epoch_) {
            // The wall time of the session's time 0, turned into this
            // program's monotonic time (the two clocks' distance read now).
            const double wall = std::strtod(line.c_str() + at + kEpoch.size(), nullptr);
            epoch_ = wall - (host::clock().time() - mono());
        }
        if (line.rfind(kSummary, 0) == 0) summary_ = line.substr(kSummary.size());
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::optional<double> epoch_;
    std::string summary_;
    std::thread reader_;
};

// The application's virtual camera queue ("/OBSVirtualCamVideo.<pid>.<n>"),
// once it has made it.
std::optional<std::string> queue_of(pid_t pid) {
    const std::string prefix = "OBSVirtualCamVideo." + std::to_string(pid) + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && e.file_size(ec) > 0) return "/" + name;
    }
    return std::nullopt;
}

// One period's figures.
struct Period {
    double from = 0, to = 0;
    long long rows_from = 0, rows_to = 0;
    // Sums of KiB samples (proportional set size, private memory) and their
    // count: per process, and of the processes' sum.
    struct MemorySamples {
        double pss_kib = 0, private_kib = 0;  // sums
        int samples = 0;
        double pss_mean_mb() const { return samples ? pss_kib / samples / 1024.0 : 0.0; }
        double private_mean_mb() const { return samples ? private_kib / samples / 1024.0 : 0.0; }
    };
    std::map<std::string, MemorySamples> memory;  // by process
    MemorySamples memory_sum;
    double pss_sum_largest = 0, private_sum_largest = 0;
    std::vector<double> lateness_ms;

    double rows_per_second() const { return to > from ? (rows_to - rows_from) / (to - from) : 0.0; }
};

void print_period(const Period& p, double start) {
    const auto clock_text = [](double s) {
        const long m = std::lround(s) / 60, sec = std::lround(s) % 60;
        char text[48];
        std::snprintf(text, sizeof text, "%ld:%02ld", m, sec);
        return std::string(text);
    };
    std::printf("[%s-%s] rows per second %6.2f  readout lateness p50 %6.1f ms  p95 %6.1f ms  max %6.1f ms  (n=%zu)\n",
                clock_text(p.from - start).c_str(), clock_text(p.to - start).c_str(), p.rows_per_second(),
                bench::percentile(p.lateness_ms, 0.5), bench::percentile(p.lateness_ms, 0.95),
                bench::percentile(p.lateness_ms, 1.0), p.lateness_ms.size());
    std::printf("            PSS / private mean MB:");
    for (const auto& [name, m] : p.memory)
        std::printf("  %s %.1f / %.1f", name.c_str(), m.pss_mean_mb(), m.private_mean_mb());
    std::printf("  | sum %.1f / %.1f (largest %.1f / %.1f)\n", p.memory_sum.pss_mean_mb(),
                p.memory_sum.private_mean_mb(), p.pss_sum_largest / 1024.0, p.private_sum_largest / 1024.0);
    std::fflush(stdout);
}

// The session's readouts as they reach its file and the virtual camera's
// publications, and the readout's lateness from them. Rows come in on the
// polling thread, publications on the watcher's.
class Readouts {
public:
    // A line of the session file: the header names the time column; a row
    // is kept with when it was seen and when its analysis pass began (none
    // before the session's time 0 is known).
    void row_line(const std::string& line, const Application& app) {
        const std::vector<std::string> fields = host::csv_fields(line);
        if (!time_column_) {  // the header
            const auto at = std::find(fields.begin(), fields.end(), "time");
            if (at != fields.end()) time_column_ = static_cast<std::size_t>(at - fields.begin());
            return;
        }
        const std::optional<double> epoch = app.epoch();
        const std::string field = *time_column_ < fields.size() ? fields[*time_column_] : std::string();
        char* end = nullptr;
        const double t = std::strtod(field.c_str(), &end);
        if (!epoch || end == field.c_str() || !std::isfinite(t)) return;
        std::lock_guard lock(mu_);
        rows_seen_.push_back({mono(), *epoch + t});
    }

    void published(double seen) {
        std::lock_guard lock(mu_);
        publications_.push_back(seen);
    }

    // Each publication since the last call shows the newest readout in the
    // file before it, when that one was not published already: its
    // lateness (ms) goes to `lateness_ms`.
    void match(std::vector<double>& lateness_ms) {
        std::lock_guard lock(mu_);
        for (; matched_pubs_ < publications_.size(); ++matched_pubs_) {
            const double p = publications_[matched_pubs_];
            std::optional<std::size_t> newest;
            while (matched_rows_ < rows_seen_.size() && rows_seen_[matched_rows_].at <= p) newest = matched_rows_++;
            if (newest) lateness_ms.push_back((p - rows_seen_[*newest].pass) * 1000.0);
        }
    }

private:
    struct Seen {
        double at;
        double pass;
    };
    std::optional<std::size_t> time_column_;
    std::mutex mu_;
    std::vector<Seen> rows_seen_;
    std::vector<double> publications_;
    std::size_t matched_rows_ = 0, matched_pubs_ = 0;
};

// The proportional set size and the private memory of the application and
// each of its workers, and of their sums, added to the period's samples.
void sample_memory(Period& period, pid_t app_pid) {
    std::map<std::string, bench::Memory> kib = {{"application", bench::memory_kib(app_pid)}};
    for (const auto& [pid, role] : bench::worker_processes(app_pid)) kib[process_name(role)] = bench::memory_kib(pid);
    const auto add = [](Period::MemorySamples& to, const bench::Memory& m) {
        to.pss_kib += static_cast<double>(m.pss_kib);
        to.private_kib += static_cast<double>(m.private_kib);
        ++to.samples;
    };
    bench::Memory sum;
    for (const auto& [name, m] : kib) {
        add(period.memory[name], m);
        sum.pss_kib += m.pss_kib;
        sum.private_kib += m.private_kib;
    }
    add(period.memory_sum, sum);
    period.pss_sum_largest = std::max(period.pss_sum_largest, static_cast<double>(sum.pss_kib));
    period.private_sum_largest = std::max(period.private_sum_largest, static_cast<double>(sum.private_kib));
}

// The watch over a running session, polled every kPollSec: the virtual
// camera's queue looked for until it is there, the memory sampled every
// kPssEverySec, the publications matched with the rows, and a period
// printed and closed every --every minutes.
class SessionWatch {
public:
    SessionWatch(const Options& o, Application& app, const fs::path& dir)
        : o_(o),
          app_(app),
          rows_(dir / "session", [this](const std::string& line) { readouts_.row_line(line, app_); }) {}

    // Until the session ends or its time is up: its exit status when it ended.
    std::optional<int> run() {
        start_ = mono();
        const double end = start_ + o_.minutes * 60;
        period_.from = start_;
        next_pss_ = start_;
        next_queue_look_ = start_;
        std::optional<int> ended;
        while (!(ended = app_.wait(0))) {
            const double now = mono();
            const long long total = rows_.rows();
            look_for_queue(now);
            if (now >= next_pss_) {
                next_pss_ += kPssEverySec;
                sample_memory(period_, app_.pid());
            }
            readouts_.match(period_.lateness_ms);
            const bool last = now >= end;
            if (now >= period_.from + o_.every * 60 - 1e-9 || last) {
                close_period(now, total);
                if (last) break;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(kPollSec));
        }
        if (watcher_) watcher_->stop();
        return ended;
    }

    double start() const { return start_; }
    const std::vector<Period>& done() const { return done_; }

private:
    void look_for_queue(double now) {
        if (watcher_ || now < next_queue_look_) return;
        next_queue_look_ = now + 0.1;
        if (const auto name = queue_of(app_.pid()))
            watcher_ = std::make_unique<bench::PublicationWatcher>(
                *name, [this](double seen, const cv::Mat&) { readouts_.published(seen); });
    }

    void close_period(double now, long long total) {
        period_.to = now;
        period_.rows_to = total;
        print_period(period_, start_);
        done_.push_back(period_);
        period_ = Period{};
        period_.from = now;
        period_.rows_from = total;
        next_pss_ = now;
    }

    const Options& o_;
    Application& app_;
    Readouts readouts_;
    bench::RowCounter rows_;
    std::unique_ptr<bench::PublicationWatcher> watcher_;
    double start_ = 0, next_pss_ = 0, next_queue_look_ = 0;
    Period period_;
    std::vector<Period> done_;
};

bool pin_to(const std::vector<int>& cores) {
    if (cores.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Ends the session as a user's interrupt does (killed if that does not end
// it) unless it `ended` already, and says how it ended; its exit status.
std::optional<int> end_session(Application& app, std::optional<int> ended, double start, const fs::path& dir) {
    if (ended) {
        std::printf("the session ended after %.1f min, before its time (status %d); see %s\n", (mono() - start) / 60,
                    *ended, (dir / "corvane.err").string().c_str());
    } else {
        ::kill(app.pid(), SIGINT);
        ended = app.wait(120);
        if (!ended) {
            ::kill(app.pid(), SIGKILL);
            ended = app.wait(60);
        }
        std::printf("the session ended with status %d\n", ended.value_or(-1));
    }
    if (!app.summary().empty()) std::printf("  %s\n", app.summary().c_str());
    return ended;
}

// The change from the first period to the last (with two or more).
void print_summary(const std::vector<Period>& done) {
    if (done.size() < 2) return;
    const Period& first = done.front();
    const Period& last = done.back();
    double fewest_rows = 1e300;
    for (const Period& p : done) fewest_rows = std::min(fewest_rows, p.rows_per_second());
    const auto change = [](const char* what, double first_mb, double last_mb) {
        std::printf("memory (%s sum, mean): first period %.1f MB, last %.1f MB, %+.1f %%  (target: within 5 %%)\n",
                    what, first_mb, last_mb, first_mb > 0 ? 100.0 * (last_mb / first_mb - 1.0) : 0.0);
    };
    change("PSS", first.memory_sum.pss_mean_mb(), last.memory_sum.pss_mean_mb());
    change("private", first.memory_sum.private_mean_mb(), last.memory_sum.private_mean_mb());
    std::printf("rows per second: fewest in a period %.2f  (target: 30)\n", fewest_rows);
    std::printf(
        "readout lateness p50: first period %.1f ms, last %.1f ms; p95: %.1f ms, %.1f ms  (target: "
        "unchanged)\n",
        bench::percentile(first.lateness_ms, 0.5), bench::percentile(last.lateness_ms, 0.5),
        bench::percentile(first.lateness_ms, 0.95), bench::percentile(last.lateness_ms, 0.95));
}

int run(const Options& o) {
    if (!pin_to(o.cores)) return usage("cannot pin to the cores asked for");
    const fs::path dir = fs::temp_directory_path() / ("corvane-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string video =
        bench::stamped_video(o.video_dir.empty() ? dir : fs::path(o.video_dir), kVideoSeconds, kVideo);
    const fs::path settings = dir / "settings.json";
    std::ofstream(settings) << "{\"CAPTURE_SOURCE_LOOP\": true}\n";

    std::printf(
        "soak: corvane --headless, %dx%d video of %.0f s played over and over, %g min, a report every %g min, "
        "cores %s\n",
        kVideo.width, kVideo.height, kVideoSeconds + 5, o.minutes, o.every, bench::allowed_cores().c_str());
    std::printf("      run folder %s\n", dir.string().c_str());
    std::fflush(stdout);

    Application app(o, dir, video, settings);
    SessionWatch watch(o, app, dir);
    const std::optional<int> ended = end_session(app, watch.run(), watch.start(), dir);
    print_summary(watch.done());
    std::fflush(stdout);
    if (!o.keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return ended == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= argc) return usage(a + " needs a value, or is no option");
        const char* v = argv[++i];
        if (a == "--minutes" || a == "--every") {
            const std::optional<double> x = positive(v);
            if (!x) return usage(a + " needs a positive number of minutes, not " + v);
            (a == "--minutes" ? o.minutes : o.every) = *x;
        } else if (a == "--cores") {
            o.cores = parse_cores(v);
            if (o.cores.empty()) return usage(std::string("--cores needs a list such as 6,7 or 6-7, not ") + v);
        } else if (a == "--corvane") {
            o.corvane = v;
        } else if (a == "--video-dir") {
            o.video_dir = v;
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (o.every > o.minutes) return usage("--every is longer than --minutes");
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_soak_bench: %s\n", e.what());
        return 1;
    }
}
