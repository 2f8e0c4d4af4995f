// Whole-session accuracy of heart rate, beat intervals and RSA, on idle and
// on busy cores.
//
//   build/bench/accuracy/accuracy_bench [--corvane PATH] [--work DIR]
//       [--cases NAME,NAME,...] [--seconds N] [--runs N] [--busy 0,1,2]
//       [--jobs J] [--cores LIST] [--keep-videos] [--analyse-only] [--quick]
//       [--list]
//
// For every case (camera rates, dropped frames, jitter, heart rates with a
// dicrotic wave, breathing rates, a changing breathing rate, a heart-rate
// ramp, a Mayer wave with breathing that changes breath by breath, 1/f
// variability, light drift, large pictures, Motion JPEG at a webcam's
// quality, darker skin with a weaker pulse, head turns, a dim room) it
// writes a synthetic pulse video with its ground truth into the work folder
// (default ./accuracy-work/<case>/) and runs whole headless sessions of the
// application on it (`corvane --headless --source VIDEO --seconds N`, real
// worker processes), --runs times (default 2) in each busy mode of --busy
// (default 0,1):
//  - every session is pinned to two cores of --cores (default: all; e.g.
//    4-7 or 0,1,4,5), so at most one session per pair runs at once (--jobs,
//    default 2);
//  - busy mode B (1 or 2) starts, beside the session, another process with
//    B threads that only spin, pinned to the same two cores: one of the two
//    cores' worth of work taken, or both (a video call beside the session).
// It compares each session's CSV with the truth:
//  - HR MAE: mean heart rate per 10-second window of video time against
//    60000 / the mean true interval ending in that window;
//  - IBI MAE: rows and beats are matched by delay. A row is placed in the
//    video at its time (the face stage's pass, through the logged frames
//    below); its ibi is compared with the true interval that ends at the
//    latest true beat at or before (that time - d). The delay d (0-3 s, 50 ms
//    steps) is the one that fits the whole session best; it is printed per
//    line (the pipeline's delay in placing a beat, the largest of the runs);
//  - RSA frequency error: each row's RSA frequency against the breaths per
//    second over the RSA window (RSA_WINDOW_SEC) ending at the row;
//  - RSA magnitude error: each row's RSA magnitude against the mean
//    peak-to-trough of the breathing's part of the true intervals (the
//    heart-rate trend, the Mayer wave and the 1/f wander taken out) over
//    each breath lying wholly within that window, in percent;
//  - the share of the session's time the pulse quality says "good" and the
//    RSA quality says "rsa_reliable", and the errors on those rows only
//    (the targets: HR 1 bpm, IBI 15 ms from 20 fps up and 25 ms below, RSA
//    frequency 0.02 Hz, magnitude 15%; a figure over its target is marked
//    with "!").
// The table has one line per case and busy mode: in every column the worst
// of its counted runs. A row's video time comes from the capture stage's
// "Frame: N" lines (wall clock; sessions run with TZ=UTC), each placed in
// the video by its logged brightness against the decoded frames' (a reader
// that falls behind passes frames over, as a camera's frames go on coming;
// one that cannot keep up at all slows the video down), and the face
// stage's session epoch. A run that fell behind real time (rt, video
// seconds per wall second, below 0.95: the video slowed down) or whose
// logged frames could not be placed (fewer than 80%) is marked and not
// counted; when no run counts, the line shows only what does not need the
// rows placed (rows/s, rt, the shares of good and reliable time, worst of
// all runs).
//
// Videos are uncompressed BGR (video-raw.avi), as a webcam's raw frames
// cost the reader next to nothing: a lossless codec (FFV1 takes 23 ms to
// decode a 640x480 frame) would make a session beside a busy core fall
// behind the camera on decoding that no camera asks for. Cases with dropped
// frames or jitter are lossless FFV1 (video.mkv; only Matroska carries each
// frame's own time), the 60 fps case's is RGB HuffYUV (video-huffyuv.mkv),
// the Motion JPEG cases' is Motion JPEG (video-mjpeg.mkv); all but FFV1 are
// written by the ffmpeg program. Videos are large: all are written before
// the first session and deleted after the last unless --keep-videos is
// given; a kept video whose truth matches is used again. --analyse-only
// prints the table of the sessions already in the work folder (same
// --seconds, --runs and --busy) without running any. --quick runs three
// cases for 50 seconds, idle, once, as a smoke run. Videos with dropped
// frames or jitter need mkvmerge (MKVToolNix).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "host/textforms.h"
#include "settings/constants.h"
#include "synthetic/synthetic_video.h"

namespace {

namespace fs = std::filesystem;
using app::synth::GroundTruth;
using app::synth::PulseVideo;
using app::synth::PulseVideoOptions;
using app::synth::VideoCodec;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The capture stage passes over about this many frames before it counts
// its first.
constexpr int kMaxSkippedFrames = 40;

// ---------------------------------------------------------------- the matrix

struct Case {
    std::string name;
    std::string what;
    std::function<void(PulseVideoOptions&, double seconds)> set;
    VideoCodec codec = VideoCodec::raw_bgr;
};

// The case's video file in its folder.
std::string video_name(const Case& c) {
    switch (c.codec) {
        case VideoCodec::huffyuv_rgb: return "video-huffyuv.mkv";
        case VideoCodec::mjpeg: return "video-mjpeg.mkv";
        case VideoCodec::raw_bgr: return "video-raw.avi";
        case VideoCodec::ffv1: break;
    }
    return "video.mkv";
}

std::vector<Case> matrix() {
    auto dicrotic = [](double bpm, double rsa_ms) {
        return [bpm, rsa_ms](PulseVideoOptions& o, double) {
            o.heart_rate_bpm = bpm;
            o.rsa_depth_ms = rsa_ms;
            o.dicrotic_depth = 0.5;
        };
    };
    auto fps = [](double rate) { return [rate](PulseVideoOptions& o, double) { o.fps = rate; }; };
    auto heart = [](double bpm, double breathing_hz, double rsa_ms) {
        return [=](PulseVideoOptions& o, double) {
            o.heart_rate_bpm = bpm;
            o.breathing_hz = breathing_hz;
            o.rsa_depth_ms = rsa_ms;
        };
    };
    auto webcam = [](int width, int height) {
        return [width, height](PulseVideoOptions& o, double) {
            o.width = width;
            o.height = height;
        };
    };
    return {
        {"fps15", "camera at 15 fps, settings at their defaults", fps(15)},
        {"fps20", "camera at 20 fps", fps(20)},
        {"fps25", "camera at 25 fps", fps(25)},
        {"fps30", "camera at 30 fps (the settings' rate)", fps(30)},
        {"fps60", "camera at 60 fps; lossless RGB HuffYUV video (FFV1 decodes too slowly for 60 fps)", fps(60),
         VideoCodec::huffyuv_rgb},
        {"drop10", "30 fps, 10% of frames dropped at random", [](PulseVideoOptions& o, double) { o.drop_share = 0.1; },
         VideoCodec::ffv1},
        {"jitter8", "30 fps, frame times +-8 ms", [](PulseVideoOptions& o, double) { o.jitter_ms = 8.0; },
         VideoCodec::ffv1},
        {"hr45", "45 bpm, RSA 80 ms, dicrotic wave 0.5", dicrotic(45, 80)},
        {"hr72", "72 bpm, RSA 80 ms, dicrotic wave 0.5", dicrotic(72, 80)},
        {"hr110", "110 bpm, RSA 30 ms, dicrotic wave 0.5", dicrotic(110, 30)},
        {"hr150", "150 bpm, RSA 20 ms, dicrotic wave 0.5", dicrotic(150, 20)},
        {"br0.1", "breathing 0.1 Hz", [](PulseVideoOptions& o, double) { o.breathing_hz = 0.1; }},
        {"br0.4", "breathing 0.4 Hz", [](PulseVideoOptions& o, double) { o.breathing_hz = 0.4; }},
        {"brvary", "breathing 0.15 <-> 0.30 Hz, 20 s each way",
         [](PulseVideoOptions& o, double) {
             o.breathing_hz = 0.15;
             o.breathing_change_hz = 0.15;
             o.breathing_sweep_s = 20.0;
         }},
        {"ramp", "60 -> 90 bpm over 10 s at mid-session, RSA 50 ms",
         [](PulseVideoOptions& o, double seconds) {
             o.heart_rate_bpm = 60;
             o.rsa_depth_ms = 50;
             o.hr_ramp_bpm = 30;
             o.hr_ramp_s = 10;
             o.hr_ramp_start_s = seconds / 2;
         }},
        {"drift", "light drift 5% at 0.05 Hz",
         [](PulseVideoOptions& o, double) {
             o.drift_percent = 5.0;
             o.drift_hz = 0.05;
         }},
        {"hd", "1280x720", webcam(1280, 720)},
        {"hr95", "95 bpm, breathing 0.2 Hz, RSA 60 ms", heart(95, 0.2, 60)},
        {"hr52", "52 bpm, breathing 0.1 Hz, RSA 80 ms", heart(52, 0.1, 80)},
        {"mayer", "72 bpm, Mayer wave 0.1 Hz 40 ms, breathing 0.18-0.30 Hz changing breath by breath, RSA 60 ms",
         [](PulseVideoOptions& o, double) {
             o.rsa_depth_ms = 60;
             o.breathing_hz = 0.24;
             o.heart.breath_spread_hz = 0.06;
             o.heart.mayer_depth_ms = 40;
             o.heart.mayer_hz = 0.1;
         }},
        {"pink", "72 bpm, 1/f variability 25 ms, breathing 0.25 Hz +-0.05 breath by breath, RSA 60 ms",
         [](PulseVideoOptions& o, double) {
             o.rsa_depth_ms = 60;
             o.heart.pink_sd_ms = 25;
             o.heart.breath_spread_hz = 0.05;
         }},
        {"mjpeg720", "1280x720 Motion JPEG at a webcam's quality", webcam(1280, 720), VideoCodec::mjpeg},
        {"mjpeg1080", "1920x1080 Motion JPEG at a webcam's quality", webcam(1920, 1080), VideoCodec::mjpeg},
        {"dark", "darker skin (darkened 60%), pulse half as strong",
         [](PulseVideoOptions& o, double) {
             o.skin_darkening = 0.6;
             o.pulse_depth = 0.005;
         }},
        {"turns", "head turns of 20 degrees and 30 px, out and back over 3 s, every 10 s",
         [](PulseVideoOptions& o, double) {
             o.turn_deg = 20;
             o.turn_shift_px = 30;
             o.turn_s = 3;
             o.turn_every_s = 10;
         }},
        {"lowlight", "dim room: exposure 0.3, sensor noise 3 levels plus shot noise 0.5 per level",
         [](PulseVideoOptions& o, double) {
             o.exposure = 0.3;
             o.noise_sigma = 3;
             o.shot_noise = 0.5;
         }},
    };
}

// ---------------------------------------------------------------- small helpers

std::mutex print_mutex;
void progress(const std::string& text) {
    std::lock_guard lock(print_mutex);
    std::fprintf(stderr, "accuracy_bench: %s\n", text.c_str());
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double median_of(std::vector<double> v) {
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One CSV line split into fields (double quotes honoured).
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

double number(const std::string& s) {
    if (s.empty() || s == "nan" || s == "None") return kNaN;
    try {
        return std::stod(s);
    } catch (const std::exception&) {
        return kNaN;
    }
}

// "YYYY-mm-dd HH:MM:SS.mmm" (UTC) as unix seconds; NaN when it is not one.
double parse_stamp(const std::string& s) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return kNaN;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// ---------------------------------------------------------------- one session

struct Row {
    double video_t = kNaN;  // seconds into the video
    double dt = 0.0;        // time until the next row (weight)
    double hr = kNaN, ibi = kNaN, rsa_mag = kNaN, rsa_freq = kNaN, fps = kNaN;
    bool pulse_good = false, rsa_reliable = false;
};

struct Session {
    std::vector<Row> rows;
    double rt = kNaN;      // video seconds per wall second
    double placed = kNaN;  // share of the logged frames placed in the video
    std::string error;
};

// Starts `args` (args[0] a path) with `actions`, pinned to `cores` (none:
// unpinned): the child takes the affinity of the thread that starts it, so
// this thread takes the cores for the start and gives them back. Its pid,
// or -1 with `error`.
pid_t spawn_pinned(const std::vector<std::string>& args, const std::vector<int>& cores,
                   const posix_spawn_file_actions_t* actions, char* const* envp, std::string& error) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    cpu_set_t before, pinned;
    CPU_ZERO(&pinned);
    for (int c : cores) CPU_SET(c, &pinned);
    const bool pin = !cores.empty();
    if (pin &&
        (sched_getaffinity(0, sizeof before, &before) != 0 || sched_setaffinity(0, sizeof pinned, &pinned) != 0)) {
        error = std::string("cannot pin to the cores asked for: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp != nullptr ? envp : environ);
    if (pin) sched_setaffinity(0, sizeof before, &before);
    if (rc != 0) {
        error = "cannot start " + args[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

// The busy work of another program on the session's cores: `threads`
// threads that only spin, until the process is killed (or its parent dies).
[[noreturn]] void spin(int threads) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([] {
            volatile double x = 1.0;
            for (;;) x = x * 1.0000001 + 1e-9;
        });
    for (std::thread& t : pool) t.join();
    std::_Exit(0);
}

// Ends and reaps the child `pid`.
void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs the application in `dir` on `video` for `seconds`, pinned to `cores`,
// with `busy` spinning threads of another process on the same cores; its
// output goes to session.log and session.err there. False (with `error`)
// when it failed.
bool run_session(const std::string& app, const fs::path& dir, const std::string& video, double seconds,
                 const std::vector<int>& cores, int busy, std::string& error) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("cvData_", 0) == 0) fs::remove(e.path());
    const std::string seconds_text = std::to_string(static_cast<long long>(std::llround(seconds)));
    const std::vector<std::string> args = {app, "--headless", "--source", video, "--seconds", seconds_text};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TZ=", 0) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("TZ=UTC");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t spinner = -1;
    if (busy > 0) {
        // This program itself, even when its file has been replaced since.
        spinner = spawn_pinned({"/proc/self/exe", "--spin", std::to_string(busy)}, cores, nullptr, nullptr, error);
        if (spinner < 0) return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "session.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "session.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn_pinned(args, cores, &fa, envp.data(), error);
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) {
        kill_and_reap(spinner);
        return false;
    }
    // Bounded: interrupted well after its time, killed if that does not end it.
    const auto start = std::chrono::steady_clock::now();
    const auto interrupt_at = start + std::chrono::duration<double>(seconds + 120.0);
    const auto kill_at = interrupt_at + std::chrono::seconds(20);
    bool interrupted = false;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            kill_and_reap(spinner);
            error = "lost the session process";
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= kill_at) {
            kill(pid, SIGKILL);
        } else if (now >= interrupt_at && !interrupted) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kill_and_reap(spinner);
    if (interrupted) {
        error = "the session overran its time and was interrupted";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the session failed (see " + (dir / "session.err").string() + ")";
        return false;
    }
    return true;
}

// Reads the session CSV and log in `dir` and places every row in the video.
// A frame the capture stage logged: wall time, its count, its brightness.
struct Logged {
    double wall;
    long n;
    double level;
};

// Places the logged frames in the video: the video frame index of each, or
// -1 where it cannot be placed. The capture stage counts only the frames it
// delivers: a reader that falls behind passes frames over and the video
// keeps real time (as a camera's frames go on coming), and a reader that
// cannot keep up at all slows the video down. So from each placed frame the
// next is about as far on as the wall time says, as far as the count says,
// or between the two (a reader that slowed down for a while); of these, the
// one whose decoded brightness is the logged one, nearest the wall time.
// The first is the one from which most of the next few follow.
std::vector<long> place_frames(const std::vector<Logged>& logged, const GroundTruth& truth,
                               const std::vector<double>& brightness) {
    const long frames = static_cast<long>(std::min(brightness.size(), truth.frame_times.size()));
    // Logged to two decimals; a reader decodes the same pixels.
    auto matches = [&](long f, double level) {
        return f >= 0 && f < frames && std::abs(brightness[static_cast<std::size_t>(f)] - level) <= 0.0055;
    };
    auto follow = [&](long first, std::size_t until) {
        std::vector<long> at(logged.size(), -1);
        at[0] = first;
        std::size_t anchor = 0;
        for (std::size_t i = 1; i < until; ++i) {
            const long fa = at[anchor];
            const double due = truth.frame_times[static_cast<std::size_t>(fa)] + (logged[i].wall - logged[anchor].wall);
            const long by_time =
                static_cast<long>(std::lower_bound(truth.frame_times.begin(), truth.frame_times.begin() + frames, due) -
                                  truth.frame_times.begin());
            const long by_count = fa + (logged[i].n - logged[anchor].n);
            // The wall time of a logged line is a few frames off the frame's
            // own when reads are slow (a large picture on a busy machine).
            // A reader that slowed down for a while and then passed frames
            // over again lies between the two: nearest the wall time first.
            std::vector<long> tries = {by_time,     by_time - 1, by_time + 1, by_time - 2, by_time + 2,
                                       by_time - 3, by_time + 3, by_time + 4, by_count};
            for (long d = 4; d <= std::abs(by_time - by_count); ++d)
                tries.push_back(by_count < by_time ? by_time - d : by_time + d + 1);
            for (const long f : tries)
                if (f > fa && matches(f, logged[i].level)) {
                    at[i] = f;
                    anchor = i;
                    break;
                }
        }
        return at;
    };
    auto placed = [](const std::vector<long>& at) {
        return std::count_if(at.begin(), at.end(), [](long v) { return v >= 0; });
    };
    if (logged.empty()) return {};
    long best_first = -1;
    long best_score = 0;
    const std::size_t probe = std::min<std::size_t>(logged.size(), 6);
    for (long f = logged[0].n - 1; f <= logged[0].n - 1 + kMaxSkippedFrames + 10 * 30 && f < frames; ++f) {
        if (!matches(f, logged[0].level)) continue;
        const long score = placed(follow(f, probe));
        if (score > best_score) {
            best_score = score;
            best_first = f;
        }
    }
    if (best_first < 0) return std::vector<long>(logged.size(), -1);
    return follow(best_first, logged.size());
}

// Reads the session CSV and log in `dir` and places every row in the video
// (`brightness`: of every video frame as a reader decodes it).
Session read_session(const fs::path& dir, const GroundTruth& truth, const std::vector<double>& brightness) {
    Session s;
    const std::string log = read_text(dir / "session.log");
    std::istringstream lines(log);
    std::string line;
    double epoch = kNaN;
    std::vector<Logged> logged;
    while (std::getline(lines, line)) {
        const std::string epoch_key = "Session epoch (unix s, CSV time 0): ";
        if (const auto at = line.find(epoch_key); at != std::string::npos) {
            epoch = number(line.substr(at + epoch_key.size()));
            continue;
        }
        const auto at = line.find(" | Frame: ");
        const auto b = line.find("| Brightness: ");
        if (at == std::string::npos || at != 23 || b == std::string::npos) continue;
        const double wall = parse_stamp(line.substr(0, 23));
        const long n = std::strtol(line.c_str() + at + 10, nullptr, 10);
        if (!std::isfinite(wall) || n <= 0) continue;
        // A looping file starts its count over: the first round only.
        if (!logged.empty() && n <= logged.back().n) break;
        logged.push_back({wall, n, number(line.substr(b + 14))});
    }
    const std::vector<long> at = place_frames(logged, truth, brightness);
    std::vector<std::pair<double, double>> marks;  // (wall time, video time)
    for (std::size_t i = 0; i < logged.size(); ++i)
        if (at[i] >= 0) marks.emplace_back(logged[i].wall, truth.frame_times[static_cast<std::size_t>(at[i])]);
    if (!std::isfinite(epoch) || marks.size() < 2) {
        s.error = "no session epoch, or the logged frames cannot be placed in the video";
        return s;
    }
    s.placed = static_cast<double>(marks.size()) / static_cast<double>(logged.size());
    s.rt = (marks.back().second - marks.front().second) / (marks.back().first - marks.front().first);
    auto video_time = [&](double wall) {
        if (wall <= marks.front().first) return marks.front().second + (wall - marks.front().first);
        if (wall >= marks.back().first) return marks.back().second + (wall - marks.back().first);
        const auto hi = std::lower_bound(marks.begin(), marks.end(), std::make_pair(wall, -1e300));
        const auto lo = hi - 1;
        const double f = (wall - lo->first) / (hi->first - lo->first);
        return lo->second + f * (hi->second - lo->second);
    };

    fs::path csv;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("cvData_", 0) == 0) csv = e.path();
    if (csv.empty()) {
        s.error = "no session CSV";
        return s;
    }
    std::ifstream in(csv);
    std::getline(in, line);
    const std::vector<std::string> header = csv_fields(line);
    std::map<std::string, std::size_t> col;
    for (std::size_t i = 0; i < header.size(); ++i) col[header[i]] = i;
    for (const char* need : {"time", "fps", "hr", "ibi", "rsa_mag", "rsa_freq", "pulse_quality_state", "rsa_quality_state"})
        if (!col.count(need)) {
            s.error = std::string("the session CSV has no column ") + need;
            return s;
        }
    const double end = truth.frame_times.back();
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csv_fields(line);
        if (f.size() != header.size()) continue;
        Row r;
        r.video_t = video_time(epoch + number(f[col["time"]]));
        if (!(r.video_t >= 0 && r.video_t <= end)) continue;
        r.hr = number(f[col["hr"]]);
        r.ibi = number(f[col["ibi"]]);
        r.rsa_mag = number(f[col["rsa_mag"]]);
        r.rsa_freq = number(f[col["rsa_freq"]]);
        r.fps = number(f[col["fps"]]);
        r.pulse_good = f[col["pulse_quality_state"]] == "good";
        r.rsa_reliable = f[col["rsa_quality_state"]] == "rsa_reliable";
        s.rows.push_back(r);
    }
    for (std::size_t i = 0; i + 1 < s.rows.size(); ++i)
        s.rows[i].dt = std::clamp(s.rows[i + 1].video_t - s.rows[i].video_t, 0.0, 1.0);
    if (s.rows.size() > 1) s.rows.back().dt = s.rows[s.rows.size() - 2].dt;
    if (s.rows.empty()) s.error = "no CSV row within the video";
    return s;
}

// The mean level of every frame of the video file, as the capture stage
// logs it, decoded as a reader decodes them (a lossy video's frames are not
// the generated ones).
std::vector<double> frame_brightness(const std::string& video) {
    std::vector<double> out;
    cv::VideoCapture cap(video, cv::CAP_FFMPEG);
    cv::Mat f;
    while (cap.read(f)) {
        const cv::Scalar m = cv::mean(f);
        out.push_back((m[0] + m[1] + m[2]) / 3.0);
    }
    return out;
}

// ---------------------------------------------------------------- truth

struct Truth {
    const GroundTruth& g;
    double rsa_window;
    std::vector<double> breath_p2t;  // per breath k: [breath_times[k], breath_times[k+1])

    Truth(const GroundTruth& truth, double window) : g(truth), rsa_window(window) {
        const auto& b = g.breath_times;
        for (std::size_t k = 0; k + 1 < b.size(); ++k) {
            double lo = 1e300, hi = -1e300;
            for (std::size_t i = 0; i < g.ibis_ms.size(); ++i) {
                if (g.beat_times[i] < b[k] || g.beat_times[i] >= b[k + 1]) continue;
                // The breathing's part: the trend, Mayer wave and 1/f wander out.
                const double rsa = g.ibis_ms[i] - g.trend_ms[i];
                lo = std::min(lo, rsa);
                hi = std::max(hi, rsa);
            }
            breath_p2t.push_back(hi >= lo ? hi - lo : kNaN);
        }
    }
    // The last interval completed at t (ms).
    double ibi_at(double t) const {
        const auto it = std::upper_bound(g.beat_times.begin(), g.beat_times.end(), t);
        const std::size_t k = static_cast<std::size_t>(it - g.beat_times.begin());
        if (k < 2) return kNaN;
        return g.ibis_ms[k - 2];
    }
    // 60000 / mean interval of the intervals ending in [a, b).
    double hr_in(double a, double b) const {
        std::vector<double> v;
        for (std::size_t i = 0; i < g.ibis_ms.size(); ++i)
            if (g.beat_times[i + 1] >= a && g.beat_times[i + 1] < b) v.push_back(g.ibis_ms[i]);
        return v.empty() ? kNaN : 60000.0 / mean_of(v);
    }
    // Breaths taken by t (interpolated between breath starts).
    double breaths_at(double t) const {
        const auto& b = g.breath_times;
        if (b.size() < 2 || t < b.front()) return kNaN;
        const auto it = std::upper_bound(b.begin(), b.end(), t);
        const std::size_t k = static_cast<std::size_t>(it - b.begin()) - 1;
        if (k + 1 >= b.size()) return kNaN;
        return static_cast<double>(k) + (t - b[k]) / (b[k + 1] - b[k]);
    }
    double rsa_freq_at(double t) const {
        const double a = breaths_at(t - rsa_window), b = breaths_at(t);
        return std::isfinite(a) && std::isfinite(b) ? (b - a) / rsa_window : kNaN;
    }
    // Mean per-breath peak-to-trough of the breaths wholly within the window.
    double rsa_mag_at(double t) const {
        std::vector<double> v;
        for (std::size_t k = 0; k < breath_p2t.size(); ++k)
            if (g.breath_times[k] >= t - rsa_window && g.breath_times[k + 1] <= t && std::isfinite(breath_p2t[k]))
                v.push_back(breath_p2t[k]);
        return mean_of(v);
    }
};

// ---------------------------------------------------------------- figures

struct Errors {
    double hr_mae = kNaN;
    int hr_windows = 0;
    double ibi_mae = kNaN;
    double rsa_freq_err = kNaN;
    double rsa_mag_err_pct = kNaN;
    double rsa_mag_measured = kNaN, rsa_mag_true = kNaN;
};

struct Figures {
    std::string status = "ok";
    double rt = kNaN, fps = kNaN, placed = kNaN;
    double pulse_good = kNaN, rsa_reliable = kNaN;
    double ibi_lag = kNaN;
    Errors all, good;
};

Errors errors(const std::vector<Row>& rows, const Truth& truth, double ibi_lag,
              const std::function<bool(const Row&)>& pulse_ok, const std::function<bool(const Row&)>& rsa_ok) {
    Errors e;
    // Heart rate per 10-second window of video time; a window counts when at
    // least half its time has a heart rate that passes.
    if (!rows.empty()) {
        std::vector<double> diffs;
        for (double a = std::floor(rows.front().video_t / 10) * 10; a < rows.back().video_t; a += 10) {
            std::vector<double> hr;
            double covered = 0;
            for (const Row& r : rows)
                if (r.video_t >= a && r.video_t < a + 10 && std::isfinite(r.hr) && pulse_ok(r)) {
                    hr.push_back(r.hr);
                    covered += r.dt;
                }
            const double t = truth.hr_in(a, a + 10);
            if (covered >= 5.0 && std::isfinite(t)) diffs.push_back(std::abs(mean_of(hr) - t));
        }
        e.hr_mae = mean_of(diffs);
        e.hr_windows = static_cast<int>(diffs.size());
    }
    std::vector<double> ibi, freq, mag_rel, mag_m, mag_t;
    for (const Row& r : rows) {
        if (pulse_ok(r) && std::isfinite(r.ibi)) {
            const double t = truth.ibi_at(r.video_t - ibi_lag);
            if (std::isfinite(t)) ibi.push_back(std::abs(r.ibi - t));
        }
        if (!rsa_ok(r)) continue;
        if (std::isfinite(r.rsa_freq)) {
            const double t = truth.rsa_freq_at(r.video_t);
            if (std::isfinite(t)) freq.push_back(std::abs(r.rsa_freq - t));
        }
        if (std::isfinite(r.rsa_mag)) {
            const double t = truth.rsa_mag_at(r.video_t);
            if (std::isfinite(t) && t > 0) {
                mag_rel.push_back(100.0 * std::abs(r.rsa_mag - t) / t);
                mag_m.push_back(r.rsa_mag);
                mag_t.push_back(t);
            }
        }
    }
    e.ibi_mae = mean_of(ibi);
    e.rsa_freq_err = mean_of(freq);
    e.rsa_mag_err_pct = mean_of(mag_rel);
    e.rsa_mag_measured = mean_of(mag_m);
    e.rsa_mag_true = mean_of(mag_t);
    return e;
}

Figures figures_of(const Session& s, const Truth& truth) {
    Figures f;
    f.rt = s.rt;
    f.placed = s.placed;
    std::vector<double> fps;
    double total = 0, good = 0, reliable = 0;
    for (const Row& r : s.rows) {
        total += r.dt;
        if (r.pulse_good) good += r.dt;
        if (r.rsa_reliable) reliable += r.dt;
        if (std::isfinite(r.fps)) fps.push_back(r.fps);
    }
    f.fps = median_of(fps);
    f.pulse_good = total > 0 ? 100.0 * good / total : kNaN;
    f.rsa_reliable = total > 0 ? 100.0 * reliable / total : kNaN;
    // The delay of the interval series: the one that fits best.
    double best = 1e300;
    for (double lag = 0; lag <= 3.0 + 1e-9; lag += 0.05) {
        std::vector<double> d;
        for (const Row& r : s.rows)
            if (std::isfinite(r.ibi)) {
                const double t = truth.ibi_at(r.video_t - lag);
                if (std::isfinite(t)) d.push_back(std::abs(r.ibi - t));
            }
        const double m = mean_of(d);
        if (std::isfinite(m) && m < best) {
            best = m;
            f.ibi_lag = lag;
        }
    }
    const double lag = std::isfinite(f.ibi_lag) ? f.ibi_lag : 0.0;
    const auto any = [](const Row&) { return true; };
    f.all = errors(s.rows, truth, lag, any, any);
    f.good = errors(s.rows, truth, lag, [](const Row& r) { return r.pulse_good; },
                    [](const Row& r) { return r.rsa_reliable; });
    return f;
}

// ---------------------------------------------------------------- one case

struct Options {
    double seconds = 60.0;
    int runs = 2;
    std::vector<int> busy = {0, 1};
    int jobs = 2;
    std::vector<int> cores;  // empty: every core of the machine
    fs::path work = "accuracy-work";
    std::vector<std::string> only;
    bool keep_videos = false;
    bool analyse_only = false;
    std::string app = CORVANE_APP_PATH;
};

// One case's video, written once for all its sessions.
struct CaseVideo {
    std::unique_ptr<PulseVideo> video;
    fs::path dir;
    std::string path;                // absolute
    bool written = false;            // by this run
    std::vector<double> brightness;  // of every frame as decoded
    std::string error;
};

// Where the decoded brightness of a case's frames is kept (the video may be
// gone when its sessions are analysed again).
fs::path brightness_file(const fs::path& dir) { return dir / "frame-brightness.txt"; }

CaseVideo prepare_video(const Case& c, const Options& opt) {
    CaseVideo v;
    v.dir = fs::absolute(opt.work / c.name);
    fs::create_directories(v.dir);
    PulseVideoOptions o;
    // The video outlasts the session, which spends its first seconds starting.
    c.set(o, opt.seconds);
    o.seconds = opt.seconds + 10.0;
    o.seed = std::hash<std::string>{}(c.name) % 1000003 + 1;
    v.video = std::make_unique<PulseVideo>(o);
    v.path = (v.dir / video_name(c)).string();
    const std::string truth_text = app::synth::to_json(v.video->truth()) + "\n";
    const bool same_truth = read_text(app::synth::ground_truth_path(v.path)) == truth_text;
    if (opt.analyse_only && !same_truth) {
        v.error = "no session of this case in " + v.dir.string();
        return v;
    }
    // A video is written for sessions to come, or, when its frames' brightness
    // is not kept, again for placing the sessions' frames.
    const bool need = !opt.analyse_only || !fs::exists(brightness_file(v.dir));
    if (need && !(same_truth && fs::exists(v.path))) {
        progress(c.name + ": writing the video (" + std::to_string(v.video->frame_count()) + " frames)");
        fs::remove(brightness_file(v.dir));
        app::synth::write_pulse_video(*v.video, v.path, c.codec);
        v.written = true;
    }
    if (fs::exists(v.path)) {
        v.brightness = frame_brightness(v.path);
        std::ofstream out(brightness_file(v.dir));
        for (double b : v.brightness) out << host::real_repr(b) << "\n";
    } else {
        std::istringstream in(read_text(brightness_file(v.dir)));
        for (std::string line; std::getline(in, line);) v.brightness.push_back(number(line));
    }
    if (v.brightness.empty()) v.error = "cannot read the first frames of " + v.path;
    return v;
}

// The folder of one session: <case>/<idle|busyB>-<run>.
fs::path session_dir(const CaseVideo& v, int busy, int run) {
    return v.dir / ((busy == 0 ? std::string("idle") : "busy" + std::to_string(busy)) + "-" + std::to_string(run));
}

Figures run_one(const Case& c, const CaseVideo& v, const Options& opt, int busy, int run, const std::vector<int>& cores,
                double rsa_window) {
    Figures out;
    if (!v.error.empty()) {
        out.status = v.error;
        return out;
    }
    const fs::path dir = session_dir(v, busy, run);
    fs::create_directories(dir);
    const std::string label = c.name + " " + dir.filename().string();
    if (!opt.analyse_only) {
        progress(label + ": session of " + std::to_string(static_cast<int>(opt.seconds)) + " s");
        std::string error;
        if (!run_session(opt.app, dir, v.path, opt.seconds, cores, busy, error)) {
            out.status = error;
            return out;
        }
    } else if (!fs::exists(dir / "session.log")) {
        out.status = "no session in " + dir.string();
        return out;
    }
    const Session s = read_session(dir, v.video->truth(), v.brightness);
    if (!s.error.empty()) {
        out.status = s.error;
        return out;
    }
    const Truth truth(v.video->truth(), rsa_window);
    out = figures_of(s, truth);
    progress(label + ": done");
    return out;
}

// ---------------------------------------------------------------- table

// A run counts when it ran, kept the camera's pace and most of its logged
// frames could be placed in the video.
bool counts(const Figures& f) { return f.status == "ok" && f.rt >= 0.95 && f.placed >= 0.8; }

// The worst of `runs` in every column: the largest error, the smallest
// share of good or reliable time.
Figures worst_of(const std::vector<Figures>& runs) {
    Figures w;
    w.rt = w.fps = w.placed = w.pulse_good = w.rsa_reliable = w.ibi_lag = kNaN;
    auto high = [](double& to, double v) {
        if (std::isfinite(v) && !(to >= v)) to = v;
    };
    auto low = [](double& to, double v) {
        if (std::isfinite(v) && !(to <= v)) to = v;
    };
    auto errors = [&](Errors& to, const Errors& e) {
        high(to.hr_mae, e.hr_mae);
        high(to.ibi_mae, e.ibi_mae);
        high(to.rsa_freq_err, e.rsa_freq_err);
        if (std::isfinite(e.rsa_mag_err_pct) && !(to.rsa_mag_err_pct >= e.rsa_mag_err_pct)) {
            to.rsa_mag_err_pct = e.rsa_mag_err_pct;
            to.rsa_mag_measured = e.rsa_mag_measured;
            to.rsa_mag_true = e.rsa_mag_true;
        }
        to.hr_windows = to.hr_windows == 0 ? e.hr_windows : std::min(to.hr_windows, e.hr_windows);
    };
    for (const Figures& f : runs) {
        low(w.rt, f.rt);
        low(w.placed, f.placed);
        low(w.fps, f.fps);
        low(w.pulse_good, f.pulse_good);
        low(w.rsa_reliable, f.rsa_reliable);
        high(w.ibi_lag, f.ibi_lag);
        errors(w.all, f.all);
        errors(w.good, f.good);
    }
    return w;
}

std::string cell(double v, int decimals, int width, double target = kNaN) {
    char buf[64];
    if (!std::isfinite(v)) std::snprintf(buf, sizeof buf, "%*s", width, "-");
    else
        std::snprintf(buf, sizeof buf, "%*.*f%s", width, decimals, v, v > target ? "!" : " ");
    return buf;
}

struct Line {
    std::string name, mode;
    double fps_asked;
    std::vector<Figures> runs;
};

void print_table(const std::vector<Line>& lines, const std::vector<Case>& cases, const Options& opt, double rsa_window,
                 bool pinned) {
    std::printf("Whole-session accuracy: %g s headless sessions, %d run(s) per case and mode, RSA window %g s\n",
                opt.seconds, opt.runs, rsa_window);
    std::printf("Sessions %s; busy B: another process's B spinning threads on the session's two cores.\n",
                pinned ? "pinned to two cores each" : "not pinned (fewer than two cores given)");
    std::printf(
        "Each column: the worst of the counted runs (runs: counted/made; a run below rt 0.95 fell behind real "
        "time and is not counted; with none counted, only rows/s, rt and the quality shares are shown).\n");
    std::printf(
        "HR: MAE of 10-s window means (bpm) [windows]; IBI: MAE (ms) against the true interval ending at the "
        "latest true beat at or before (the row's video time - d), d (s) the delay that fits the session "
        "best; RSA f: mean |error| (Hz); RSA mag: mean |error| (%%) (measured / true ms, breathing's part)\n");
    std::printf(
        "good/rel: share of time pulse quality \"good\" / RSA quality \"rsa_reliable\"; rows/s: median CSV "
        "fps; rt: video s per wall s (frames passed over keep real time); \"!\": over the target (HR 1 bpm, IBI 15 ms, "
        "25 ms below 20 fps, "
        "RSA f 0.02 Hz, mag 15%%)\n\n");
    std::printf("%-9s %-5s %5s %6s %5s | %5s %5s | %11s %6s | %11s %9s %8s %19s\n", "case", "busy", "runs", "rows/s",
                "rt", "good%", "rel%", "HR all", "IBI all", "HR good", "IBI good", "RSAf rel", "RSA mag rel");
    for (const Line& l : lines) {
        std::vector<Figures> counted;
        std::string failed;
        for (const Figures& f : l.runs) {
            if (counts(f)) counted.push_back(f);
            if (f.status != "ok" && failed.empty()) failed = f.status;
        }
        std::vector<Figures> made;
        for (const Figures& f : l.runs)
            if (f.status == "ok") made.push_back(f);
        if (made.empty()) {
            std::printf("%-9s %-5s failed: %s\n", l.name.c_str(), l.mode.c_str(), failed.c_str());
            continue;
        }
        const std::string runs = std::to_string(counted.size()) + "/" + std::to_string(l.runs.size());
        if (counted.empty()) {
            // Rows of a session that fell behind cannot be placed in the
            // video: only what does not depend on that is shown.
            const Figures w = worst_of(made);
            std::printf("%-9s %-5s %5s %6s %5s | %5s %5s | fell behind real time in every run: not measured\n",
                        l.name.c_str(), l.mode.c_str(), runs.c_str(), cell(w.fps, 1, 5).c_str(),
                        cell(w.rt, 2, 4).c_str(), cell(w.pulse_good, 0, 4).c_str(), cell(w.rsa_reliable, 0, 4).c_str());
            if (!failed.empty()) std::printf("%-9s %-5s (a run failed: %s)\n", "", "", failed.c_str());
            continue;
        }
        const Figures w = worst_of(counted);
        const double ibi_target = l.fps_asked < 20 ? 25.0 : 15.0;
        auto hr = [](const Errors& e, double target) {
            return cell(e.hr_mae, 2, 5, target) + "[" + std::to_string(e.hr_windows) + "]";
        };
        auto mag = [](const Errors& e, double target) {
            return cell(e.rsa_mag_err_pct, 0, 4, target) + "% (" + cell(e.rsa_mag_measured, 0, 3) + "/" +
                   cell(e.rsa_mag_true, 0, 3) + ")";
        };
        std::printf("%-9s %-5s %5s %6s %5s | %5s %5s | %11s %6s | %11s %5s(%3.1f) %8s %19s\n", l.name.c_str(),
                    l.mode.c_str(), runs.c_str(), cell(w.fps, 1, 5).c_str(), cell(w.rt, 2, 4).c_str(),
                    cell(w.pulse_good, 0, 4).c_str(), cell(w.rsa_reliable, 0, 4).c_str(), hr(w.all, kNaN).c_str(),
                    cell(w.all.ibi_mae, 0, 5).c_str(), hr(w.good, 1.0).c_str(),
                    cell(w.good.ibi_mae, 0, 4, ibi_target).c_str(), std::isfinite(w.ibi_lag) ? w.ibi_lag : 0.0,
                    cell(w.good.rsa_freq_err, 3, 7, 0.02).c_str(), mag(w.good, 15.0).c_str());
        if (!failed.empty()) std::printf("%-9s %-5s (a run failed: %s)\n", "", "", failed.c_str());
    }
    std::printf("\nCases:\n");
    for (const Case& c : cases) std::printf("  %-9s %s\n", c.name.c_str(), c.what.c_str());
}

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "accuracy_bench: %s\nusage: accuracy_bench [--corvane PATH] [--work DIR] [--cases NAME,...] "
                 "[--seconds N] [--runs N] [--busy 0,1,2] [--jobs J] [--cores LIST] [--keep-videos] "
                 "[--analyse-only] [--quick] [--list]\n",
                 why.c_str());
    return 2;
}

// "4-7", "0,1,4,5", "0-3,6,7": the cores, in order, without repeats; empty
// when the text is not such a list.
std::vector<int> parse_cores(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    std::string part;
    while (std::getline(s, part, ',')) {
        int a = -1, b = -1;
        char dash = 0;
        std::istringstream p(part);
        if (!(p >> a) || a < 0) return {};
        if (p >> dash) {
            if (dash != '-' || !(p >> b) || b < a) return {};
        } else {
            b = a;
        }
        if (p >> dash || b >= CPU_SETSIZE) return {};
        for (int c = a; c <= b; ++c)
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--spin") spin(std::clamp(std::atoi(argv[2]), 1, 64));
    Options opt;
    bool quick = false, list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--quick") {
            quick = true;
        } else if (a == "--keep-videos") {
            opt.keep_videos = true;
        } else if (a == "--analyse-only") {
            opt.analyse_only = true;
        } else if (a == "--list") {
            list = true;
        } else if (a == "--seconds" || a == "--jobs" || a == "--work" || a == "--cases" || a == "--corvane" ||
                   a == "--runs" || a == "--busy" || a == "--cores") {
            const auto v = value();
            if (!v) return usage(a + " needs a value");
            if (a == "--seconds") opt.seconds = number(*v);
            if (a == "--jobs") opt.jobs = static_cast<int>(number(*v));
            if (a == "--runs") opt.runs = static_cast<int>(number(*v));
            if (a == "--work") opt.work = *v;
            if (a == "--corvane") opt.app = *v;
            if (a == "--cores") {
                opt.cores = parse_cores(*v);
                if (opt.cores.empty()) return usage("--cores needs a list such as 4-7 or 0,1,4,5, not " + *v);
            }
            if (a == "--cases" || a == "--busy") {
                std::vector<std::string> items;
                std::stringstream s(*v);
                for (std::string item; std::getline(s, item, ',');) items.push_back(item);
                if (a == "--cases") opt.only = items;
                if (a == "--busy") {
                    opt.busy.clear();
                    for (const std::string& item : items) {
                        if (item != "0" && item != "1" && item != "2")
                            return usage("--busy takes 0 (idle), 1 or 2 (busy threads on the session's two cores)");
                        opt.busy.push_back(std::stoi(item));
                    }
                }
            }
        } else {
            return usage("unknown option " + a);
        }
    }
    std::vector<Case> cases = matrix();
    if (list) {
        for (const Case& c : cases) std::printf("%-9s %s\n", c.name.c_str(), c.what.c_str());
        return 0;
    }
    if (quick) {
        if (opt.only.empty()) opt.only = {"fps30", "fps15", "drop10"};
        opt.seconds = 50.0;
        opt.runs = 1;
        opt.busy = {0};
    }
    if (!opt.only.empty()) {
        std::vector<Case> chosen;
        for (const std::string& name : opt.only) {
            const auto it = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
            if (it == cases.end()) return usage("no case named " + name + " (see --list)");
            chosen.push_back(*it);
        }
        cases = chosen;
    }
    if (!(opt.seconds >= 20)) return usage("--seconds needs at least 20");
    if (!(opt.runs >= 1)) return usage("--runs needs at least 1");
    if (opt.busy.empty()) return usage("--busy needs at least one mode");
    if (opt.cores.empty()) {
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine)) opt.cores.push_back(c);
    }
    // Two cores per session, one session per pair at a time.
    std::vector<std::vector<int>> pairs;
    for (std::size_t i = 0; i + 1 < opt.cores.size(); i += 2) pairs.push_back({opt.cores[i], opt.cores[i + 1]});
    const bool pinned = !pairs.empty();
    if (!pinned) pairs.push_back({});
    opt.jobs = std::clamp(opt.jobs, 1, static_cast<int>(pairs.size()));
    if (!fs::exists(opt.app)) return usage("the application " + opt.app + " does not exist (build corvane first)");
    // Sessions start in their own folder: a relative path would point there.
    opt.app = fs::absolute(opt.app).string();
    const double rsa_window = app::Constants::real("RSA_WINDOW_SEC");
    fs::create_directories(opt.work);

    // Every case's video first (on every core, before any session runs).
    std::vector<CaseVideo> videos(cases.size());
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (int j = 0; j < opt.jobs; ++j)
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < cases.size(); i = next++) {
                    try {
                        videos[i] = prepare_video(cases[i], opt);
                    } catch (const std::exception& e) {
                        videos[i].error = e.what();
                    }
                    if (!videos[i].error.empty()) progress(cases[i].name + ": " + videos[i].error);
                }
            });
        for (std::thread& t : pool) t.join();
    }

    // Then the sessions: every case in every busy mode, --runs times; each
    // job on its own pair of cores.
    struct Item {
        std::size_t line;
        std::size_t c;
        int busy, run;
    };
    std::vector<Line> lines;
    std::vector<Item> items;
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (int busy : opt.busy) {
            lines.push_back({cases[c].name, busy == 0 ? "idle" : std::to_string(busy), 0.0,
                             std::vector<Figures>(static_cast<std::size_t>(opt.runs))});
            if (videos[c].video) lines.back().fps_asked = videos[c].video->truth().options.fps;
            for (int run = 1; run <= opt.runs; ++run) items.push_back({lines.size() - 1, c, busy, run});
        }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < opt.jobs; ++j)
        pool.emplace_back([&, j] {
            for (std::size_t i = next++; i < items.size(); i = next++) {
                const Item& it = items[i];
                Figures& f = lines[it.line].runs[static_cast<std::size_t>(it.run - 1)];
                try {
                    f = run_one(cases[it.c], videos[it.c], opt, it.busy, it.run, pairs[static_cast<std::size_t>(j)],
                                rsa_window);
                } catch (const std::exception& e) {
                    f.status = e.what();
                }
                if (f.status != "ok") progress(cases[it.c].name + ": " + f.status);
            }
        });
    for (std::thread& t : pool) t.join();
    if (!opt.keep_videos)
        for (const CaseVideo& v : videos)
            if (!v.path.empty() && (v.written || !opt.analyse_only)) fs::remove(v.path);
    print_table(lines, cases, opt, rsa_window, pinned);
    return 0;
}
