// Whole-session accuracy of heart rate, beat intervals and RSA, and whether
// the quality fields say so when they are right and only then, on idle and
// on busy cores, on two sets of videos.
//
//   build/bench/accuracy/accuracy_bench [--corvane PATH] [--work DIR]
//       [--outside DIR [--outside-videos DIR]] [--sets own,outside]
//       [--cases NAME,NAME,...] [--seeds tune|report] [--seconds N]
//       [--settle S] [--runs N] [--busy 0,1,2] [--jobs J] [--cores LIST]
//       [--keep-videos] [--disk-reserve GB] [--analyse-only] [--verbose]
//       [--quick] [--list]
//
// The own set: videos of the project's own generator (camera rates, dropped
// frames, jitter, heart rates with a dicrotic wave, breathing rates, a
// changing breathing rate, a heart-rate ramp, a Mayer wave with breathing
// that changes breath by breath, 1/f variability, light drift, large
// pictures, Motion JPEG at a webcam's quality, darker skin with a weaker
// pulse, head turns, a dim room; pulse waves whose systole stretches with
// the interval or keeps its time, dicrotic waves of other sizes and places,
// other faces, noise that wanders in time or comes in blotches), each made
// with the tuning seeds (--seeds tune, the default) or the report seeds
// (--seeds report, work folder <work>/report/), so that what is tuned on
// one set of videos is reported on another. Video length: --seconds + 10.
//
// The outside set (--outside DIR, the folder of an outside generator: its
// make_video.py, cases.txt and score.py): the cases listed in its cases.txt
// and the bench's own cases made with the same generator (other faces,
// Motion JPEG at 720p, head turns, 24 fps with jittered frame times, a
// realistic heart, light drift, darker skin, low light, 60 bpm), each
// session as long as its case says. It is held out: for checking, never for
// tuning. Its videos are made on demand with Debian's /usr/bin/python3 (the
// bench says in one line which packages are missing), in
// <work>/outside/<case>/, or found there or in --outside-videos DIR (videos
// named after their cases with their truth beside them, made with the same
// arguments). A lossless (FFV1) video is copied without loss to uncompressed
// BGR for the sessions (checked against it on a few frames; with variable
// frame times in Matroska, every frame's time checked too), as FFV1 takes
// about 23 ms to decode a 640x480 frame, so that a session beside a busy
// core would fall behind the camera on decoding that no camera asks for;
// Motion JPEG is read as it is. Each session is also scored with the
// outside scorer (outside-score.json beside it; printed with --verbose).
//
// Every case runs whole headless sessions of the application on its video
// (`corvane --headless --source VIDEO --seconds N`, real worker processes),
// --runs times (default 2) in each busy mode of --busy (default 0,1):
//  - every session is pinned to two cores of --cores (default: all; e.g.
//    4-7 or 0,1,4,5), so at most one session per pair runs at once (--jobs,
//    default 2);
//  - busy mode B (1 or 2) starts, beside the session, another process with
//    B threads that only spin, pinned to the same two cores: one of the two
//    cores' worth of work taken, or both (a video call beside the session).
// It compares each session's CSV with the truth over the settled time
// (after the first --settle seconds of the session, default 60), each row
// weighing the video time until the next:
//  - a row is placed in the video at its time (the face stage's pass,
//    through the logged frames below), and matched with the truth after a
//    delay d (0-3 s, 50 ms steps): the one that fits the session's
//    intervals best (the pipeline's delay in placing a beat);
//  - the pulse of a row is right when its heart rate is within 1 bpm of
//    60000 / the mean of the true intervals wholly within the interval window
//    (IBI_WINDOW_SEC, or down to 1.5 s less: the span the beats of a reading
//    cover) ending at its video time - d, and its interval within 15
//    ms (25 ms at 24-25 fps, 40 ms at 15 fps; other rates: the nearest) of the
//    true interval ending at the latest true beat at or before that time,
//    either for some time within 0.2 s of it (a row's frame time and pass move
//    its window's end a little, and a beat at the edge would otherwise move a
//    right heart rate by more than 1 bpm); its RSA is right when its frequency
//    is within 0.02 Hz and its magnitude within 15% of the truth over the RSA
//    window before it: own set: the breaths per second over RSA_WINDOW_SEC and
//    the mean peak-to-trough of the breathing's part of the true intervals (the
//    heart-rate trend, the Mayer wave and the 1/f wander taken out; each
//    beat's own change stays in) over each breath wholly within it; outside
//    set, as its scorer reads its truth: the breathing rate (of the breaths
//    in the last 30 s when it wanders) and the median peak-to-trough of the
//    true intervals of the breaths completed in the last 30 s;
//  - per case and busy mode, the share of the settled time the pulse
//    quality says "good" and the RSA quality "rsa_reliable", the share
//    right, the share claimed (good, reliable) while not right, and the
//    errors over all settled rows and over the claimed ones: HR MAE of 10-s
//    window means of video time against 60000 / the mean true interval
//    ending in the window; IBI MAE; RSA frequency (Hz) and magnitude (%)
//    mean |error|. Every figure that misses its target is marked "!".
// The tables (pulse, then RSA, for each set, the own set first) have one
// line per case and busy mode: in every column the worst of its counted
// runs. A row's video time comes from the capture stage's "Frame: N" lines
// (wall clock; sessions run with TZ=UTC), each placed in the video by its
// logged brightness against the decoded frames' (a reader that falls
// behind passes frames over, as a camera's frames go on coming; one that
// cannot keep up at all slows the video down), and the face stage's
// session epoch. A run that fell behind real time (rt, video seconds per
// wall second, below 0.95: the video slowed down) or whose logged frames
// could not be placed (fewer than 80%) is marked and not counted.
//
// Beside each session's CSV, rows-in-video.csv says where each CSV row lies
// in the video: row (the CSV's data rows counted from 0), time (the CSV's),
// frame (the video frame the row was most likely measured on: the newest
// frame due by the row's time when it came after the previous row's frame,
// else the next one) and frame_time (that frame's time in the video, s);
// frame and frame_time are empty for a row that could not be placed.
// --analyse-only prints the tables of the sessions already in the work
// folder (same --seconds, --settle, --runs, --busy and --seeds) without
// running any: it reads each session folder's session.log and its cvData_*
// CSV (which may be replaced by one with the same rows and columns), and
// each case folder's truth and frame-brightness.txt (the videos may be
// gone).
//
// Videos: the own set's are uncompressed BGR (video-raw.avi) as a webcam's
// raw frames cost the reader next to nothing; cases with dropped frames or
// jitter are lossless FFV1 (video.mkv; Matroska carries each frame's own
// time), the 60 fps case's is RGB HuffYUV (video-huffyuv.mkv), the Motion
// JPEG cases' Motion JPEG (video-mjpeg.mkv); all but FFV1 are written by the
// ffmpeg program. Videos are large (a 130-s 640x480 one is 3.6 GB): the
// outside set's generated videos are made first (they take minutes each),
// then each case's video for the sessions is made just before its first
// session (on the cores --cores leaves, when it leaves any) and deleted
// after its last (generated outside videos too) unless --keep-videos is
// given; at most three cases' videos are on disk at once. --keep-videos
// keeps them while the disk keeps --disk-reserve GB (default 20) free; a
// kept video whose truth matches is used again. --quick runs three cases
// for 50 seconds, idle, once, scored after 20 s, as a smoke run. Videos
// with dropped frames or jitter need mkvmerge (MKVToolNix).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "bench/accuracy/bench_util.h"
#include "bench/accuracy/outside.h"
#include "bench/accuracy/own_cases.h"
#include "bench/accuracy/scoring.h"
#include "bench/accuracy/table.h"
#include "capture/camera_capture.h"
#include "host/memory.h"
#include "host/textforms.h"
#include "settings/constants.h"
#include "synthetic/synthetic_video.h"

namespace {

using namespace accuracy;
using synth::PulseVideo;
using synth::PulseVideoOptions;
using synth::VideoCodec;

// At most this many cases have their videos on disk for their sessions at
// once (the ones whose sessions run and the next).
constexpr int kMaxOpenCases = 3;
// Videos made at once for the sessions.
constexpr int kMakers = 2;
constexpr double kGB = 1e9;

struct Options {
    double seconds = 120.0;
    double settle = 60.0;
    int runs = 2;
    std::vector<int> busy = {0, 1};
    int jobs = 2;
    std::vector<int> cores;  // empty: every core of the machine
    fs::path work = "accuracy-work";
    std::vector<std::string> only;
    bool keep_videos = false;
    bool analyse_only = false;
    bool verbose = false;
    std::string app = CORVANE_APP_PATH;
    fs::path outside;         // the outside generator's folder; empty: no outside set
    fs::path outside_videos;  // kept outside videos to use again
    bool own_set = true, outside_set = true;
    Seeds seeds = Seeds::tune;
    double disk_reserve_gb = 20.0;
};

// A case of either set.
struct Case {
    bool outside = false;
    OwnCase own;
    OutsideCase out;
    const std::string& name() const { return outside ? out.name : own.name; }
    const std::string& what() const { return outside ? out.what : own.what; }
};

// One case's video, made once for all its sessions.
struct CaseVideo {
    fs::path dir;
    std::string path;  // the video the sessions read, absolute
    Truth truth;
    double fps = 30.0;
    double session_seconds = 0.0;
    OutsideVideo outside;            // outside set
    std::vector<double> brightness;  // of every frame as decoded
    std::vector<fs::path> videos;    // removed after the case's sessions unless kept
    std::vector<fs::path> copies;    // removed after them (made again from a kept video)
    std::string error;
};

// ---------------------------------------------------------------- videos

// The own set's video file in its folder.
std::string video_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::huffyuv_rgb: return "video-huffyuv.mkv";
        case VideoCodec::mjpeg: return "video-mjpeg.mkv";
        case VideoCodec::raw_bgr: return "video-raw.avi";
        case VideoCodec::ffv1: break;
    }
    return "video.mkv";
}

// About how large a written video is against its uncompressed frames.
double size_share(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::huffyuv_rgb: return 0.7;
        case VideoCodec::mjpeg: return 0.1;
        case VideoCodec::ffv1: return 0.5;
        case VideoCodec::raw_bgr: break;
    }
    return 1.0;
}

fs::path case_dir(const Case& c, const Options& opt) {
    if (c.outside) return fs::absolute(opt.work / "outside" / c.out.name);
    return fs::absolute(opt.seeds == Seeds::report ? opt.work / "report" / c.own.name : opt.work / c.own.name);
}

// Where the decoded brightness of a case's frames is kept (the video may be
// gone when its sessions are analysed again).
fs::path brightness_file(const fs::path& dir) { return dir / "frame-brightness.txt"; }

// The mean level of every frame of the video file, as the capture stage
// logs it, decoded as the capture stage decodes them (a lossy video's frames
// are not the generated ones, and another JPEG decoder's pixels differ by
// more than the brightness that places a frame). A frame that does not
// decode keeps its place, as NaN.
std::vector<double> frame_brightness(const std::string& video) {
    std::vector<double> out;
    capture::FileCapture::each_frame(video, [&](const cv::Mat& f) {
        if (f.empty()) {
            out.push_back(kNaN);
            return;
        }
        const cv::Scalar m = cv::mean(f);
        out.push_back((m[0] + m[1] + m[2]) / 3.0);
    });
    return out;
}

// The brightness of the video's frames, decoded and kept, or, when the
// video is gone, as kept.
void load_brightness(CaseVideo& v) {
    if (!v.path.empty() && fs::exists(v.path)) {
        v.brightness = frame_brightness(v.path);
        std::ofstream out(brightness_file(v.dir));
        for (double b : v.brightness) out << host::real_repr(b) << "\n";
    } else {
        std::istringstream in(read_text(brightness_file(v.dir)));
        for (std::string line; std::getline(in, line);) v.brightness.push_back(number(line));
    }
    if (v.brightness.empty()) v.error = "cannot read the frames of " + v.path;
}

PulseVideoOptions own_options(const Case& c, const Options& opt) {
    PulseVideoOptions o;
    // The video outlasts the session, which spends its first seconds starting.
    c.own.set(o, opt.seconds);
    o.seconds = opt.seconds + 10.0;
    o.seed = seed_of(c.own.name, opt.seeds);
    return o;
}

// The own set's case video: its truth, and the video written (when
// `write`) unless one with the same truth is there.
CaseVideo prepare_own(const Case& c, const Options& opt, const double rsa_window, bool write) {
    CaseVideo v;
    v.dir = case_dir(c, opt);
    fs::create_directories(v.dir);
    const PulseVideo video(own_options(c, opt));
    v.truth = own_truth(video.truth(), rsa_window);
    v.fps = video.truth().options.fps;
    v.session_seconds = opt.seconds;
    v.path = (v.dir / video_name(c.own.codec)).string();
    const std::string truth_text = synth::to_json(video.truth()) + "\n";
    const bool same_truth = read_text(synth::ground_truth_path(v.path)) == truth_text;
    if (!write) {
        if (!same_truth)
            v.error = "no session of this case in " + v.dir.string();
        else
            load_brightness(v);
        return v;
    }
    if (!(same_truth && fs::exists(v.path))) {
        progress(c.own.name + ": writing the video (" + std::to_string(video.frame_count()) + " frames)");
        fs::remove(brightness_file(v.dir));
        synth::write_pulse_video(video, v.path, c.own.codec);
    }
    v.videos.push_back(v.path);
    load_brightness(v);
    return v;
}

// The outside set's case video: found or made (`make`), and, when
// `for_sessions`, the copy the sessions read.
CaseVideo prepare_outside_case(const Case& c, const Options& opt, bool make, bool for_sessions) {
    CaseVideo v;
    v.dir = case_dir(c, opt);
    v.session_seconds = c.out.seconds;
    v.outside = outside_source(opt.outside, c.out, v.dir, opt.outside_videos, make);
    v.truth = outside_truth(v.outside.truth);
    v.fps = v.truth.fps;
    if (!for_sessions) {
        if (!make) load_brightness(v);
        return v;
    }
    make_session_video(v.outside, v.dir);
    v.path = v.outside.video.string();
    // The generated video in the case's folder may be kept (kept ones
    // elsewhere stay); its uncompressed copy is made again when needed.
    v.copies = v.outside.made;
    if (v.outside.source.parent_path() == v.dir) v.videos.push_back(v.outside.source);
    load_brightness(v);
    return v;
}

// The disk space a case's video for its sessions will take (bytes).
double bytes_needed(const Case& c, const Options& opt, const CaseVideo& outside_source) {
    if (c.outside)
        return session_video_bytes(outside_source.outside, outside_source.dir,
                                   static_cast<long>(outside_source.truth.frame_times.size()));
    const PulseVideoOptions o = own_options(c, opt);
    return 3.0 * o.width * o.height * o.fps * o.seconds * size_share(c.own.codec);
}

// ---------------------------------------------------------------- sessions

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

// Removes what an earlier session in `dir` left that a new one writes again.
void clear_earlier_session(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("cvData_", 0) == 0 || name == kPlacementFile || name == "outside-score.json")
            fs::remove(e.path());
    }
}

// This process's environment, with TZ=UTC in place of any TZ.
std::vector<std::string> utc_environment() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TZ=", 0) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("TZ=UTC");
    return env_text;
}

// Starts the session `args` in `dir`, pinned to `cores`, with the
// environment `env_text`; its output to session.log and session.err there.
// Its pid, or -1 with `error`.
pid_t start_session(const std::vector<std::string>& args, const fs::path& dir, const std::vector<int>& cores,
                    std::vector<std::string> env_text, std::string& error) {
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "session.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "session.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn_pinned(args, cores, &fa, envp.data(), error);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the session `pid`, bounded: interrupted well after its
// `seconds`, killed if that does not end it (`interrupted` says whether it
// was). Its wait status; none, with `error`, when the process was lost.
std::optional<int> wait_bounded(pid_t pid, double seconds, bool& interrupted, std::string& error) {
    const auto start = std::chrono::steady_clock::now();
    const auto interrupt_at = start + std::chrono::duration<double>(seconds + 120.0);
    const auto kill_at = interrupt_at + std::chrono::seconds(20);
    interrupted = false;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) {
            error = "lost the session process";
            return std::nullopt;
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
}

// Runs the application in `dir` on `video` for `seconds`, pinned to `cores`,
// with `busy` spinning threads of another process on the same cores; its
// output goes to session.log and session.err there. False (with `error`)
// when it failed.
bool run_session(const std::string& app, const fs::path& dir, const std::string& video, double seconds,
                 const std::vector<int>& cores, int busy, std::string& error) {
    clear_earlier_session(dir);
    const std::string seconds_text = std::to_string(static_cast<long long>(std::llround(seconds)));
    const std::vector<std::string> args = {app, "--headless", "--source", video, "--seconds", seconds_text};

    pid_t spinner = -1;
    if (busy > 0) {
        // This program itself, even when its file has been replaced since.
        spinner = spawn_pinned({"/proc/self/exe", "--spin", std::to_string(busy)}, cores, nullptr, nullptr, error);
        if (spinner < 0) return false;
    }
    const pid_t pid = start_session(args, dir, cores, utc_environment(), error);
    if (pid < 0) {
        kill_and_reap(spinner);
        return false;
    }
    bool interrupted = false;
    const std::optional<int> status = wait_bounded(pid, seconds, interrupted, error);
    kill_and_reap(spinner);
    if (!status) return false;
    if (interrupted) {
        error = "the session overran its time and was interrupted";
        return false;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        error = "the session failed (see " + (dir / "session.err").string() + ")";
        return false;
    }
    return true;
}

// The folder of one session: <case>/<idle|busyB>-<run>.
fs::path session_dir(const CaseVideo& v, int busy, int run) {
    return v.dir / ((busy == 0 ? std::string("idle") : "busy" + std::to_string(busy)) + "-" + std::to_string(run));
}

Figures run_one(const Case& c, const CaseVideo& v, const Options& opt, int busy, int run, const std::vector<int>& cores,
                const Scoring& scoring) {
    Figures out;
    if (!v.error.empty()) {
        out.status = v.error;
        return out;
    }
    const fs::path dir = session_dir(v, busy, run);
    const std::string label = c.name() + " " + dir.filename().string();
    if (!opt.analyse_only) {
        fs::create_directories(dir);
        progress(label + ": session of " + std::to_string(static_cast<int>(v.session_seconds)) + " s");
        std::string error;
        if (!run_session(opt.app, dir, v.path, v.session_seconds, cores, busy, error)) {
            out.status = error;
            return out;
        }
    } else if (!fs::exists(dir / "session.log")) {
        out.status = "no session in " + dir.string();
        return out;
    }
    const Session s = read_session(dir, v.truth.frame_times, v.brightness);
    if (!s.error.empty()) {
        out.status = s.error;
        return out;
    }
    write_placement(dir, s, v.truth.frame_times);
    out = figures_of(s, v.truth, scoring);
    if (c.outside && !opt.outside.empty())
        out.outside_score = outside_score(opt.outside, s.csv, v.outside.truth, scoring.settle_s);
    progress(label + ": done");
    return out;
}

// ---------------------------------------------------------------- the runs

// Pins the calling thread to `cores` (none: leaves it).
void pin_this_thread(const std::vector<int>& cores) {
    if (cores.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The cores of this process that `used` leaves.
std::vector<int> spare_cores(const std::vector<int>& used) {
    std::vector<int> out;
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine) && std::find(used.begin(), used.end(), c) == used.end()) out.push_back(c);
    return out;
}

struct Item {
    std::size_t line, c;
    int busy, run;
};

// Where a case is in a run: waiting for its video, its video being made,
// ready for its sessions, its sessions done.
enum class CaseState { waiting, making, ready, done };

// Every case's sessions, case by case: each case's video is made just
// before its first session (at most kMaxOpenCases cases' videos at once)
// and removed after its last unless kept.
class SessionRuns {
public:
    SessionRuns(const std::vector<Case>& cases, std::vector<CaseVideo>& videos, const std::vector<Item>& items,
                std::vector<Line>& lines, const Options& opt, const std::vector<std::vector<int>>& pairs,
                const Scoring& scoring, double rsa_window)
        : cases_(cases),
          videos_(videos),
          items_(items),
          lines_(lines),
          opt_(opt),
          pairs_(pairs),
          scoring_(scoring),
          rsa_window_(rsa_window),
          state_(cases.size(), CaseState::waiting),
          left_(cases.size(), 0) {
        for (const Item& it : items) ++left_[it.c];
    }

    void run() {
        // Two makers, each taking the next case: a slow video (a large
        // picture, a slow codec) does not hold up the next.
        std::vector<std::thread> makers;
        for (int k = 0; k < kMakers; ++k) makers.emplace_back([this] { make_videos(); });
        std::vector<std::thread> pool;
        for (std::size_t j = 0; j < pairs_.size() && static_cast<int>(j) < opt_.jobs; ++j)
            pool.emplace_back([this, j] { run_sessions(pairs_[j]); });
        for (std::thread& t : pool) t.join();
        for (std::thread& t : makers) t.join();
    }

private:
    long open_cases() const {
        return std::count_if(state_.begin(), state_.end(),
                             [](CaseState s) { return s == CaseState::making || s == CaseState::ready; });
    }

    // Removes what a case made for its sessions, unless it is to be kept and
    // the disk keeps its reserve.
    void clean_up(std::size_t c) {
        const CaseVideo& v = videos_[c];
        std::error_code ec;
        for (const fs::path& p : v.copies) fs::remove(p, ec);
        const bool keep = opt_.keep_videos && free_bytes(opt_.work) >= opt_.disk_reserve_gb * kGB;
        if (opt_.keep_videos && !keep)
            progress(cases_[c].name() + ": its video is not kept: less than " + host::real_repr(opt_.disk_reserve_gb) +
                     " GB would stay free (--disk-reserve)");
        if (!keep)
            for (const fs::path& p : v.videos) fs::remove(p, ec);
    }

    // A maker's work: the next case's video, as long as there is a case.
    void make_videos() {
        pin_this_thread(spare_cores(opt_.cores));
        for (;;) {
            const std::optional<std::size_t> c = next_to_make();
            if (!c) return;
            CaseVideo v = make_video(*c);
            if (!v.error.empty()) progress(cases_[*c].name() + ": " + v.error);
            std::lock_guard lock(m_);
            videos_[*c] = std::move(v);
            state_[*c] = CaseState::ready;
            changed_.notify_all();
        }
    }

    // The next case with sessions to run, once fewer than kMaxOpenCases
    // are open; none when every case is taken.
    std::optional<std::size_t> next_to_make() {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return open_cases() < kMaxOpenCases; });
        while (next_case_ < cases_.size() && left_[next_case_] == 0) ++next_case_;
        if (next_case_ >= cases_.size()) return std::nullopt;
        const std::size_t c = next_case_++;
        state_[c] = CaseState::making;
        return c;
    }

    // Case c's video for its sessions; its error when it cannot be made.
    CaseVideo make_video(std::size_t c) {
        CaseVideo v;
        try {
            if (!videos_[c].error.empty()) throw std::runtime_error(videos_[c].error);
            // Room on the disk: wait for cases to finish, or give up when
            // none is left to.
            const double need = bytes_needed(cases_[c], opt_, videos_[c]) + 2 * kGB;
            {
                std::unique_lock lock(m_);
                changed_.wait(lock, [&] {
                    return free_bytes(opt_.work) >= need ||
                           std::count(state_.begin(), state_.end(), CaseState::ready) == 0;
                });
            }
            if (free_bytes(opt_.work) < need)
                throw std::runtime_error("not enough disk space for the video (" +
                                         std::to_string(static_cast<int>(need / kGB)) + " GB needed, " +
                                         std::to_string(static_cast<int>(free_bytes(opt_.work) / kGB)) + " GB free)");
            v = cases_[c].outside ? prepare_outside_case(cases_[c], opt_, true, true)
                                  : prepare_own(cases_[c], opt_, rsa_window_, true);
        } catch (const std::exception& e) {
            v.error = e.what();
        }
        return v;
    }

    // A job's work: the next session whose case's video is ready, on
    // `cores`, as long as there is one; a case's video is cleaned up after
    // its last.
    void run_sessions(const std::vector<int>& cores) {
        for (std::size_t i = next_item_++; i < items_.size(); i = next_item_++) {
            const Item& it = items_[i];
            {
                std::unique_lock lock(m_);
                changed_.wait(lock, [&] { return state_[it.c] == CaseState::ready; });
            }
            Figures& f = lines_[it.line].runs[static_cast<std::size_t>(it.run - 1)];
            try {
                f = run_one(cases_[it.c], videos_[it.c], opt_, it.busy, it.run, cores, scoring_);
            } catch (const std::exception& e) {
                f.status = e.what();
            }
            if (f.status != "ok") progress(cases_[it.c].name() + ": " + f.status);
            std::lock_guard lock(m_);
            if (--left_[it.c] == 0) {
                clean_up(it.c);
                state_[it.c] = CaseState::done;
                changed_.notify_all();
            }
        }
    }

    const std::vector<Case>& cases_;
    std::vector<CaseVideo>& videos_;
    const std::vector<Item>& items_;
    std::vector<Line>& lines_;
    const Options& opt_;
    const std::vector<std::vector<int>>& pairs_;
    const Scoring& scoring_;
    const double rsa_window_;
    std::vector<CaseState> state_;
    std::vector<int> left_;  // sessions still to run, per case
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t next_case_ = 0;
    std::atomic<std::size_t> next_item_{0};
};

// ---------------------------------------------------------------- main

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "accuracy_bench: %s\nusage: accuracy_bench [--corvane PATH] [--work DIR] [--outside DIR "
                 "[--outside-videos DIR]] [--sets own,outside] [--cases NAME,...] [--seeds tune|report] "
                 "[--seconds N] [--settle S] [--runs N] [--busy 0,1,2] [--jobs J] [--cores LIST] [--keep-videos] "
                 "[--disk-reserve GB] [--analyse-only] [--verbose] [--quick] [--list]\n",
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

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) items.push_back(item);
    return items;
}

// What the command line asks for: the run's options, and what it asks of
// this program beyond them.
struct Command {
    Options opt;
    bool quick = false, list = false, seconds_given = false;
};

// A whole number from the command line; a text that is none, or one out of
// an int's range, is taken as the smallest int (below any option's range).
int whole(const std::string& text) {
    const double v = number(text);
    if (!(v > std::numeric_limits<int>::min() - 1.0 && v < std::numeric_limits<int>::max() + 1.0))
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

using Why = std::optional<std::string>;  // what is wrong with an option, if anything

Why set_cores(Command& c, const std::string& v) {
    c.opt.cores = parse_cores(v);
    if (c.opt.cores.empty()) return "--cores needs a list such as 4-7 or 0,1,4,5, not " + v;
    return std::nullopt;
}

Why set_seeds(Command& c, const std::string& v) {
    if (v != "tune" && v != "report") return "--seeds takes tune or report, not " + v;
    c.opt.seeds = v == "tune" ? Seeds::tune : Seeds::report;
    return std::nullopt;
}

Why set_sets(Command& c, const std::string& v) {
    c.opt.own_set = c.opt.outside_set = false;
    for (const std::string& s : split_commas(v)) {
        if (s == "own")
            c.opt.own_set = true;
        else if (s == "outside")
            c.opt.outside_set = true;
        else
            return "--sets takes own, outside or both, not " + s;
    }
    return std::nullopt;
}

Why set_busy(Command& c, const std::string& v) {
    c.opt.busy.clear();
    for (const std::string& item : split_commas(v)) {
        if (item != "0" && item != "1" && item != "2")
            return "--busy takes 0 (idle), 1 or 2 (busy threads on the session's two cores)";
        c.opt.busy.push_back(std::stoi(item));
    }
    return std::nullopt;
}

// The options that take what they are given: a flag set, a value as it
// is, as a number, as a whole number, as an absolute path.
template <auto field>
Why set_flag(Command& c, const std::string&) {
    c.opt.*field = true;
    return std::nullopt;
}
template <auto field>
Why set_text(Command& c, const std::string& v) {
    c.opt.*field = v;
    return std::nullopt;
}
template <auto field>
Why set_number(Command& c, const std::string& v) {
    c.opt.*field = number(v);
    return std::nullopt;
}
template <auto field>
Why set_whole(Command& c, const std::string& v) {
    c.opt.*field = whole(v);
    return std::nullopt;
}
template <auto field>
Why set_path(Command& c, const std::string& v) {
    c.opt.*field = fs::absolute(v);
    return std::nullopt;
}

Why set_quick(Command& c, const std::string&) {
    c.quick = true;
    return std::nullopt;
}

Why set_list(Command& c, const std::string&) {
    c.list = true;
    return std::nullopt;
}

Why set_seconds(Command& c, const std::string& v) {
    c.opt.seconds = number(v);
    c.seconds_given = true;
    return std::nullopt;
}

Why set_cases(Command& c, const std::string& v) {
    c.opt.only = split_commas(v);
    return std::nullopt;
}

// An option: its name, whether a value follows it, and what it does with
// the value (empty for one that takes none).
struct OptionRule {
    const char* name;
    bool takes_value;
    Why (*apply)(Command&, const std::string&);
};

const OptionRule kOptionRules[] = {
    {"--quick", false, set_quick},
    {"--keep-videos", false, set_flag<&Options::keep_videos>},
    {"--analyse-only", false, set_flag<&Options::analyse_only>},
    {"--verbose", false, set_flag<&Options::verbose>},
    {"--list", false, set_list},
    {"--seconds", true, set_seconds},
    {"--jobs", true, set_whole<&Options::jobs>},
    {"--work", true, set_text<&Options::work>},
    {"--cases", true, set_cases},
    {"--corvane", true, set_text<&Options::app>},
    {"--runs", true, set_whole<&Options::runs>},
    {"--busy", true, set_busy},
    {"--cores", true, set_cores},
    {"--outside", true, set_path<&Options::outside>},
    {"--outside-videos", true, set_path<&Options::outside_videos>},
    {"--sets", true, set_sets},
    {"--seeds", true, set_seeds},
    {"--settle", true, set_number<&Options::settle>},
    {"--disk-reserve", true, set_number<&Options::disk_reserve_gb>},
};

// The command line read into `c`; what is wrong with it, if anything.
Why parse_args(int argc, char** argv, Command& c) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto rule = std::find_if(std::begin(kOptionRules), std::end(kOptionRules),
                                       [&](const OptionRule& r) { return a == r.name; });
        if (rule == std::end(kOptionRules)) return "unknown option " + a;
        std::string value;
        if (rule->takes_value) {
            if (i + 1 >= argc) return a + " needs a value";
            value = argv[++i];
        }
        if (Why why = rule->apply(c, value)) return why;
    }
    return std::nullopt;
}

// Every case of the sets asked for (the outside set only with a usable
// --outside folder); what is wrong, if anything.
Why all_cases(Options& opt, std::vector<Case>& cases) {
    if (opt.outside.empty())
        opt.outside_set = false;
    else if (const std::string missing = outside_missing(opt.outside); !missing.empty() && opt.outside_set)
        return missing;
    if (opt.own_set)
        for (const OwnCase& c : own_cases()) cases.push_back({false, c, {}});
    if (!opt.outside_set) return std::nullopt;
    std::string error;
    const std::vector<OutsideCase> out = outside_cases(opt.outside, error);
    if (!error.empty()) return error;
    for (const OutsideCase& c : out) cases.push_back({true, {}, c});
    return std::nullopt;
}

// --quick: three cases for 50 seconds (unless --seconds says), idle, once,
// scored after 20 s.
void make_quick(Command& c) {
    if (c.opt.only.empty()) c.opt.only = {"fps30", "fps15", "drop10"};
    if (!c.seconds_given) c.opt.seconds = 50.0;
    c.opt.settle = 20.0;
    c.opt.runs = 1;
    c.opt.busy = {0};
}

// The cases named in `only` (all when it is empty), in its order.
Why choose_cases(const std::vector<std::string>& only, std::vector<Case>& cases) {
    if (only.empty()) return std::nullopt;
    std::vector<Case> chosen;
    for (const std::string& name : only) {
        const auto it = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name() == name; });
        if (it == cases.end()) return "no case named " + name + " (see --list; the outside set's need --outside)";
        chosen.push_back(*it);
    }
    cases = chosen;
    return std::nullopt;
}

// What is wrong with the run's figures, if anything.
Why check_run(const Options& opt, const std::vector<Case>& cases) {
    if (!(opt.seconds >= 20)) return "--seconds needs at least 20";
    if (!(opt.settle >= 0 && opt.settle < opt.seconds)) return "--settle needs at least 0 and below --seconds";
    if (!(opt.runs >= 1)) return "--runs needs at least 1";
    if (!(opt.disk_reserve_gb >= 0)) return "--disk-reserve needs a number of GB";
    if (opt.busy.empty()) return "--busy needs at least one mode";
    if (cases.empty()) return "no case to run";
    return std::nullopt;
}

// The pairs of cores the sessions are pinned to (--cores, else every core
// of this process), one session per pair at a time; one empty pair, and
// `pinned` false, when fewer than two cores are given. --jobs is held to
// their number.
std::vector<std::vector<int>> core_pairs(Options& opt, bool& pinned) {
    if (opt.cores.empty()) {
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine)) opt.cores.push_back(c);
    }
    std::vector<std::vector<int>> pairs;
    for (std::size_t i = 0; i + 1 < opt.cores.size(); i += 2) pairs.push_back({opt.cores[i], opt.cores[i + 1]});
    pinned = !pairs.empty();
    if (!pinned) pairs.push_back({});
    opt.jobs = std::clamp(opt.jobs, 1, static_cast<int>(pairs.size()));
    return pairs;
}

void print_legend(const Options& opt, double rsa_window, double ibi_window, bool pinned) {
    std::printf(
        "Whole-session accuracy: headless sessions (own set: %g s; outside set: as long as each case says), "
        "%d run(s) per case and busy mode, scored after the first %g s of each (the settled time)\n",
        opt.seconds, opt.runs, opt.settle);
    std::printf("Sessions %s; busy B: another process's B spinning threads on the session's two cores.\n",
                pinned ? "pinned to two cores each" : "not pinned (fewer than two cores given)");
    std::printf(
        "Each figure: the worst of the counted runs (runs: counted/made; a run below rt 0.95 fell behind real time "
        "and is not counted). rows/s: median CSV fps; rt: video s per wall s.\n");
    std::printf(
        "good%% / rel%%: share of the settled time the pulse quality says \"good\" / the RSA quality "
        "\"rsa_reliable\"; right%%: share the row is right; wrong%%: share claimed (good / reliable) while not "
        "right.\n");
    std::printf(
        "Pulse right: HR within 1 bpm of 60000 / the mean of the true intervals wholly within the %g s (or down to "
        "1.5 s less: the span a reading's beats cover) before the row's video time - d, and IBI within 15 ms (25 at 24-25 fps, 40 at 15 fps) of the true interval ending at the latest true beat "
        "at or before that time, either for some time within %g s of it; d (s): the delay that fits the session's "
        "intervals best.\n",
        ibi_window, kRowTimingSlackS);
    std::printf(
        "RSA right: rsa_freq within 0.02 Hz and rsa_mag within 15%% of the truth over the RSA window (own set: %g s, "
        "breaths per second and the mean swing of the breathing's part of the intervals; outside set: 30 s, as its "
        "scorer reads its truth).\n",
        rsa_window);
    std::printf(
        "HR: MAE of 10-s window means (bpm), all settled rows (all) / good ones (gd); IBI: MAE (ms); swing: the share "
        "of the true intervals' swing the measured ones follow (their least-squares slope on the true ones, all "
        "settled rows; the worst run is the furthest from 1); RSAf: mean |error| (Hz), all (al) / reliable (rl); mag: "
        "mean |error| (%%) (measured/true ms where reliable).\n");
    std::printf(
        "\"!\": misses its target: wrong%% above 5; good%% below 80 on a 30 fps case whose HR over all rows is within "
        "1 bpm; rel%% below 60 on a 30 fps case whose RSA over all rows is within 0.02 Hz and 15%%; HR gd above 1 "
        "bpm; IBI gd above 12 ms (20 at 24-25 fps, 30 at 15 fps); RSA where reliable above 0.02 Hz or 15%%.\n");
}

// Every case's truth ahead of the sessions: the outside set's generated
// videos first, as they take minutes each (on every core, before any
// session runs); in an analysis, every case's truth and kept frame
// brightness.
std::vector<CaseVideo> prepare_videos(const std::vector<Case>& cases, const Options& opt, double rsa_window) {
    std::vector<CaseVideo> videos(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < opt.jobs; ++j)
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                if (!cases[i].outside && !opt.analyse_only) continue;
                try {
                    videos[i] = cases[i].outside ? prepare_outside_case(cases[i], opt, !opt.analyse_only, false)
                                                 : prepare_own(cases[i], opt, rsa_window, false);
                } catch (const std::exception& e) {
                    videos[i].error = e.what();
                }
                if (!videos[i].error.empty()) progress(cases[i].name() + ": " + videos[i].error);
            }
        });
    for (std::thread& t : pool) t.join();
    return videos;
}

// The table lines (every case in every busy mode) and the sessions that
// fill them (--runs of each).
void plan_sessions(const std::vector<Case>& cases, const std::vector<CaseVideo>& videos, const Options& opt,
                   std::vector<Line>& lines, std::vector<Item>& items) {
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (int busy : opt.busy) {
            Line l;
            l.name = cases[c].name();
            l.mode = busy == 0 ? "idle" : std::to_string(busy);
            l.runs.resize(static_cast<std::size_t>(opt.runs));
            if (cases[c].outside)
                l.fps = videos[c].fps;
            else
                l.fps = own_options(cases[c], opt).fps;
            lines.push_back(l);
            for (int run = 1; run <= opt.runs; ++run) items.push_back({lines.size() - 1, c, busy, run});
        }
}

// The figures of the sessions already in the work folder, one at a time.
void analyse_all(const std::vector<Case>& cases, const std::vector<CaseVideo>& videos, const std::vector<Item>& items,
                 std::vector<Line>& lines, const Options& opt, const Scoring& scoring) {
    for (const Item& it : items) {
        Figures& f = lines[it.line].runs[static_cast<std::size_t>(it.run - 1)];
        try {
            f = run_one(cases[it.c], videos[it.c], opt, it.busy, it.run, {}, scoring);
        } catch (const std::exception& e) {
            f.status = e.what();
        }
    }
}

// The tables of each set, the own set first.
void print_tables(const std::vector<Case>& cases, const std::vector<Line>& lines, const Options& opt) {
    for (const bool outside : {false, true}) {
        std::vector<Line> set_lines;
        std::vector<std::pair<std::string, std::string>> described;
        for (std::size_t c = 0; c < cases.size(); ++c) {
            if (cases[c].outside != outside) continue;
            described.emplace_back(cases[c].name(), cases[c].what());
            for (const Line& l : lines)
                if (l.name == cases[c].name()) set_lines.push_back(l);
        }
        if (described.empty()) continue;
        const std::string heading = outside ? "Outside set: held out, for checking only (" + opt.outside.string() + ")"
                                            : std::string("Own set: the project's generator, ") +
                                                  (opt.seeds == Seeds::tune ? "tuning seeds" : "report seeds");
        print_set(heading, set_lines, described, opt.verbose);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--spin") spin(std::clamp(std::atoi(argv[2]), 1, 64));
    host::use_picture_allocator(host::kVideoMakingHeapFree);
    Command command;
    if (const Why why = parse_args(argc, argv, command)) return usage(*why);
    Options& opt = command.opt;
    std::vector<Case> cases;
    if (const Why why = all_cases(opt, cases)) return usage(*why);
    if (command.list) {
        for (const Case& c : cases)
            std::printf("%-12s %-7s %s\n", c.name().c_str(), c.outside ? "outside" : "own", c.what().c_str());
        return 0;
    }
    if (command.quick) make_quick(command);
    if (const Why why = choose_cases(opt.only, cases)) return usage(*why);
    if (const Why why = check_run(opt, cases)) return usage(*why);
    bool pinned = false;
    const std::vector<std::vector<int>> pairs = core_pairs(opt, pinned);
    if (!fs::exists(opt.app)) return usage("the application " + opt.app + " does not exist (build corvane first)");
    // Sessions start in their own folder: a relative path would point there.
    opt.app = fs::absolute(opt.app).string();
    // The bench's own image work stays on the thread that asks for it (the
    // cores it is pinned to).
    cv::setNumThreads(0);
    const double rsa_window = settings::Constants::real("RSA_WINDOW_SEC");
    const Scoring scoring{opt.settle, settings::Constants::real("IBI_WINDOW_SEC")};
    fs::create_directories(opt.work);

    std::vector<CaseVideo> videos = prepare_videos(cases, opt, rsa_window);
    // Then the sessions: every case in every busy mode, --runs times; each
    // job on its own pair of cores.
    std::vector<Line> lines;
    std::vector<Item> items;
    plan_sessions(cases, videos, opt, lines, items);
    if (opt.analyse_only)
        analyse_all(cases, videos, items, lines, opt, scoring);
    else
        SessionRuns(cases, videos, items, lines, opt, pairs, scoring, rsa_window).run();

    print_legend(opt, rsa_window, scoring.ibi_window_s, pinned);
    print_tables(cases, lines, opt);
    return 0;
}
