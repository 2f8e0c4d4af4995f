// Whole-session accuracy of heart rate, beat intervals and RSA.
//
//   build/bench/accuracy/accuracy_bench [--quick] [--seconds N] [--jobs J]
//       [--work DIR] [--cases NAME,NAME,...] [--keep-videos] [--analyse-only]
//       [--corvane PATH] [--list]
//
// For every case of the matrix (camera rates, dropped frames, jitter, heart
// rates with a dicrotic wave, breathing rates, a changing breathing rate, a
// heart-rate ramp, light drift, a large picture) it writes a synthetic pulse
// video with its ground truth into the work folder (default
// ./accuracy-work/<case>/), runs a whole headless session of the application
// on it (`corvane --headless --source video.mkv --seconds N`, real worker
// processes; at most J sessions at once, J bounded by the cores) and compares
// the session CSV with the truth:
//  - HR MAE: mean heart rate per 10-second window of video time against
//    60000 / the mean true interval ending in that window;
//  - IBI MAE: each row's interval against the last true interval completed
//    at the row's time, at the one delay (0-3 s) that fits the session best;
//  - RSA frequency error: each row's RSA frequency against the breaths per
//    second over the RSA window (RSA_WINDOW_SEC) ending at the row;
//  - RSA magnitude error: each row's RSA magnitude against the mean
//    peak-to-trough of the true intervals of each breath lying wholly within
//    that window, in percent;
//  - the share of the session's time the pulse quality says "good" and the
//    RSA quality says "rsa_reliable", and the same errors on those rows only.
// A row's video time comes from the capture stage's "Frame: N" lines (wall
// clock; sessions run with TZ=UTC) and the face stage's session epoch, so
// the alignment holds when the machine is too slow to keep the camera's
// pace ("rt" is video seconds per wall second; below 0.95 the session did
// not see the camera's real timing).
//
// Videos are lossless, so the pulse (a colour change of about 1%) reaches
// the session exactly as made: FFV1 (video.mkv), except the 60 fps case.
// FFV1 takes about 17 ms to decode a 640x480 frame on one core, longer than
// a 60 fps frame lasts, so that session would play slowed down; its video
// is RGB HuffYUV (video-huffyuv.mkv, written by the ffmpeg program): the
// same pixels, about 4 ms per frame to decode, well within a frame's time
// like the Motion JPEG or raw frames real 60 fps cameras deliver.
// Videos are large: each is deleted after its session unless --keep-videos
// is given; a kept video whose truth matches is used again.
// --analyse-only prints the table of the sessions already in the work folder
// (same --seconds) without running any.
// --quick runs three cases for 50 seconds as a smoke run. Videos with
// dropped frames or jitter need mkvmerge (MKVToolNix), the 60 fps video
// the ffmpeg program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "settings/constants.h"
#include "synthetic/synthetic_video.h"

namespace {

namespace fs = std::filesystem;
using app::synth::GroundTruth;
using app::synth::PulseVideo;
using app::synth::PulseVideoOptions;
using app::synth::VideoCodec;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- the matrix

struct Case {
    std::string name;
    std::string what;
    std::function<void(PulseVideoOptions&, double seconds)> set;
    VideoCodec codec = VideoCodec::ffv1;
};

// The case's video file in its folder.
std::string video_name(const Case& c) {
    return c.codec == VideoCodec::ffv1 ? "video.mkv" : "video-huffyuv.mkv";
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
    return {
        {"fps15", "camera at 15 fps, settings at their defaults", fps(15)},
        {"fps20", "camera at 20 fps", fps(20)},
        {"fps25", "camera at 25 fps", fps(25)},
        {"fps30", "camera at 30 fps (the settings' rate)", fps(30)},
        {"fps60", "camera at 60 fps; lossless RGB HuffYUV video (FFV1 decodes too slowly for 60 fps)", fps(60),
         VideoCodec::huffyuv_rgb},
        {"drop10", "30 fps, 10% of frames dropped at random", [](PulseVideoOptions& o, double) { o.drop_share = 0.1; }},
        {"jitter8", "30 fps, frame times +-8 ms", [](PulseVideoOptions& o, double) { o.jitter_ms = 8.0; }},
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
        {"drift", "light drift 5% at 0.05 Hz", [](PulseVideoOptions& o, double) {
             o.drift_percent = 5.0;
             o.drift_hz = 0.05;
         }},
        {"hd", "1280x720", [](PulseVideoOptions& o, double) {
             o.width = 1280;
             o.height = 720;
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
    double rt = kNaN;  // video seconds per wall second
    std::string error;
};

// Runs the application in `dir` on `video` for `seconds`; its output goes to
// session.log and session.err there. False (with `error`) when it failed.
bool run_session(const std::string& app, const fs::path& dir, const std::string& video, double seconds,
                 std::string& error) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("cvData_", 0) == 0) fs::remove(e.path());
    const std::string seconds_text = std::to_string(static_cast<long long>(std::llround(seconds)));
    std::vector<std::string> args = {app, "--headless", "--source", video, "--seconds", seconds_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TZ=", 0) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("TZ=UTC");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "session.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "session.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, app.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = "cannot start " + app + ": " + std::strerror(rc);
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
Session read_session(const fs::path& dir, const GroundTruth& truth, int skipped_frames) {
    Session s;
    // Capture: (wall time, video time) of every logged frame, first round only.
    const std::string log = read_text(dir / "session.log");
    std::istringstream lines(log);
    std::string line;
    double epoch = kNaN;
    std::vector<std::pair<double, double>> marks;
    const int count = truth.frame_count();
    while (std::getline(lines, line)) {
        const std::string epoch_key = "Session epoch (unix s, CSV time 0): ";
        if (const auto at = line.find(epoch_key); at != std::string::npos) {
            epoch = number(line.substr(at + epoch_key.size()));
            continue;
        }
        const auto at = line.find(" | Frame: ");
        if (at == std::string::npos || at != 23) continue;
        const double wall = parse_stamp(line.substr(0, 23));
        const long n = std::strtol(line.c_str() + at + 10, nullptr, 10);
        const long index = n - 1 + skipped_frames;
        if (!std::isfinite(wall) || n <= 0 || index >= count) continue;
        marks.emplace_back(wall, truth.frame_times[static_cast<std::size_t>(index)]);
    }
    if (!std::isfinite(epoch) || marks.size() < 2) {
        s.error = "no session epoch or frame lines in the session log";
        return s;
    }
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

// Frames the capture stage read before its first counted frame: found by
// matching the brightness it logged at its first counted frames with the
// video's frames.
int find_skipped_frames(const fs::path& dir, const PulseVideo& video) {
    std::istringstream lines(read_text(dir / "session.log"));
    std::string line;
    std::vector<std::pair<long, double>> logged;
    while (std::getline(lines, line) && logged.size() < 3) {
        const auto at = line.find(" | Frame: ");
        const auto b = line.find("| Brightness: ");
        if (at != 23 || b == std::string::npos) continue;
        logged.emplace_back(std::strtol(line.c_str() + at + 10, nullptr, 10), number(line.substr(b + 14)));
    }
    int best = -1;
    double best_err = 1e300;
    for (int skip = 0; skip <= 40 && !logged.empty(); ++skip) {
        double err = 0;
        for (const auto& [n, brightness] : logged) {
            const long index = n - 1 + skip;
            if (index < 0 || index >= video.frame_count()) {
                err = 1e300;
                break;
            }
            const cv::Scalar m = cv::mean(video.frame(static_cast<int>(index)));
            err += std::abs((m[0] + m[1] + m[2]) / 3.0 - brightness);
        }
        if (err < best_err) {
            best_err = err;
            best = skip;
        }
    }
    return best_err < 0.02 * static_cast<double>(logged.size()) + 1e-9 ? best : -1;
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
                lo = std::min(lo, g.ibis_ms[i]);
                hi = std::max(hi, g.ibis_ms[i]);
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
    double rt = kNaN, fps = kNaN;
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
    double seconds = 120.0;
    int jobs = 3;
    fs::path work = "accuracy-work";
    std::vector<std::string> only;
    bool keep_videos = false;
    bool analyse_only = false;
    std::string app = CORVANE_APP_PATH;
};

Figures run_case(const Case& c, const Options& opt, double rsa_window) {
    Figures out;
    const fs::path dir = opt.work / c.name;
    fs::create_directories(dir);
    PulseVideoOptions o;
    // The video outlasts the session, which spends its first seconds starting.
    c.set(o, opt.seconds);
    o.seconds = opt.seconds + 10.0;
    o.seed = std::hash<std::string>{}(c.name) % 1000003 + 1;
    const PulseVideo video(o);
    const std::string video_path = (dir / video_name(c)).string();
    const std::string truth_text = app::synth::to_json(video.truth()) + "\n";
    const bool same_truth = read_text(app::synth::ground_truth_path(video_path)) == truth_text;
    if (opt.analyse_only) {
        if (!same_truth || !fs::exists(dir / "session.log")) {
            out.status = "no session of this case in " + dir.string();
            return out;
        }
    } else if (!(fs::exists(video_path) && read_text(app::synth::ground_truth_path(video_path)) == truth_text)) {
        progress(c.name + ": writing the video (" + std::to_string(video.frame_count()) + " frames)");
        app::synth::write_pulse_video(video, video_path, c.codec);
    }
    if (!opt.analyse_only) {
        progress(c.name + ": session of " + std::to_string(static_cast<int>(opt.seconds)) + " s");
        std::string error;
        const bool ran = run_session(opt.app, dir, video_name(c), opt.seconds, error);
        if (!ran) {
            out.status = error;
            if (!opt.keep_videos) fs::remove(video_path);
            return out;
        }
    }
    const int skipped = find_skipped_frames(dir, video);
    if (!opt.keep_videos) fs::remove(video_path);
    if (skipped < 0) {
        out.status = "cannot place the logged frames in the video";
        return out;
    }
    const Session s = read_session(dir, video.truth(), skipped);
    if (!s.error.empty()) {
        out.status = s.error;
        return out;
    }
    const Truth truth(video.truth(), rsa_window);
    out = figures_of(s, truth);
    progress(c.name + ": done");
    return out;
}

// ---------------------------------------------------------------- table

std::string cell(double v, int decimals, int width) {
    char buf[64];
    if (!std::isfinite(v)) std::snprintf(buf, sizeof buf, "%*s", width, "-");
    else std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
    return buf;
}

void print_table(const std::vector<Case>& cases, const std::vector<Figures>& figures, const Options& opt,
                 double rsa_window) {
    std::printf("Whole-session accuracy: %g s headless sessions, RSA window %g s\n", opt.seconds, rsa_window);
    std::printf("HR: MAE of 10-s window means (bpm) [windows]; IBI: MAE (ms) at the best delay (s); "
                "RSA f: mean |error| (Hz); RSA mag: mean |error| (%%) (measured / true ms)\n");
    std::printf("good/rel: share of time pulse quality \"good\" / RSA quality \"rsa_reliable\"; "
                "fps: median CSV fps; rt: video s per wall s\n\n");
    std::printf("%-8s %6s %5s | %5s %5s | %9s %11s %7s %17s | %9s %8s %7s %17s\n", "case", "fps", "rt", "good%",
                "rel%", "HR all", "IBI all", "RSAf", "RSA mag all", "HR good", "IBI good", "RSAf", "RSA mag rel");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Figures& f = figures[i];
        if (f.status != "ok") {
            std::printf("%-8s failed: %s\n", cases[i].name.c_str(), f.status.c_str());
            continue;
        }
        auto hr = [](const Errors& e) { return cell(e.hr_mae, 2, 5) + " [" + std::to_string(e.hr_windows) + "]"; };
        auto mag = [](const Errors& e) {
            return cell(e.rsa_mag_err_pct, 0, 4) + "% (" + cell(e.rsa_mag_measured, 0, 3) + "/" +
                   cell(e.rsa_mag_true, 0, 3) + ")";
        };
        std::printf("%-8s %6s %5s | %5s %5s | %9s %5s (%3.1f) %7s %17s | %9s %8s %7s %17s\n", cases[i].name.c_str(),
                    cell(f.fps, 1, 6).c_str(), cell(f.rt, 2, 5).c_str(), cell(f.pulse_good, 0, 5).c_str(),
                    cell(f.rsa_reliable, 0, 5).c_str(), hr(f.all).c_str(), cell(f.all.ibi_mae, 0, 5).c_str(),
                    std::isfinite(f.ibi_lag) ? f.ibi_lag : 0.0, cell(f.all.rsa_freq_err, 3, 7).c_str(),
                    mag(f.all).c_str(), hr(f.good).c_str(), cell(f.good.ibi_mae, 0, 8).c_str(),
                    cell(f.good.rsa_freq_err, 3, 7).c_str(), mag(f.good).c_str());
    }
    bool slow = false;
    for (const Figures& f : figures) slow = slow || (f.status == "ok" && !(f.rt >= 0.95));
    if (slow)
        std::printf("\nWARNING: some sessions ran slower than real time (rt below 0.95): the machine could not keep\n"
                    "the camera's pace, so their application saw the video slowed down (no frame lost). Their\n"
                    "figures do not show the camera's real timing; run them again on a quieter machine.\n");
    std::printf("\nCases:\n");
    for (const Case& c : cases) std::printf("  %-8s %s\n", c.name.c_str(), c.what.c_str());
}

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "accuracy_bench: %s\nusage: accuracy_bench [--quick] [--seconds N] [--jobs J] [--work DIR] "
                 "[--cases NAME,...] [--keep-videos] [--analyse-only] [--corvane PATH] [--list]\n",
                 why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
        } else if (a == "--seconds" || a == "--jobs" || a == "--work" || a == "--cases" || a == "--corvane") {
            const auto v = value();
            if (!v) return usage(a + " needs a value");
            if (a == "--seconds") opt.seconds = number(*v);
            if (a == "--jobs") opt.jobs = static_cast<int>(number(*v));
            if (a == "--work") opt.work = *v;
            if (a == "--corvane") opt.app = *v;
            if (a == "--cases") {
                std::stringstream s(*v);
                std::string name;
                while (std::getline(s, name, ',')) opt.only.push_back(name);
            }
        } else {
            return usage("unknown option " + a);
        }
    }
    std::vector<Case> cases = matrix();
    if (list) {
        for (const Case& c : cases) std::printf("%-8s %s\n", c.name.c_str(), c.what.c_str());
        return 0;
    }
    if (quick) {
        if (opt.only.empty()) opt.only = {"fps30", "fps15", "drop10"};
        opt.seconds = 50.0;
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
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A session keeps about two cores busy (four worker processes): more
    // sessions than half the cores would measure a starved machine.
    opt.jobs = std::clamp(opt.jobs, 1, std::max(1, cores / 2));
    if (!fs::exists(opt.app)) return usage("the application " + opt.app + " does not exist (build corvane first)");
    // Sessions start in their case's folder: a relative path would point there.
    opt.app = fs::absolute(opt.app).string();
    const double rsa_window = app::Constants::real("RSA_WINDOW_SEC");
    fs::create_directories(opt.work);

    std::vector<Figures> figures(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < opt.jobs; ++j)
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                try {
                    figures[i] = run_case(cases[i], opt, rsa_window);
                } catch (const std::exception& e) {
                    figures[i].status = e.what();
                }
                if (figures[i].status != "ok") progress(cases[i].name + ": " + figures[i].status);
            }
        });
    for (std::thread& t : pool) t.join();
    print_table(cases, figures, opt, rsa_window);
    return 0;
}
