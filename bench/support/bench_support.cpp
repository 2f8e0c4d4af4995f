/*
 * Tools the benchmarks share: numbered test videos, memory figures from /proc, a running row count
 * of a growing session file, a watch on the virtual camera's shared queue, and percentile
 * printing. A frame's number is painted into the picture as black and white blocks, so it can be
 * read back after the picture has been scaled or turned grey. The row counter is pulled by its
 * caller and keeps its place in the file between calls. The queue watcher polls on a thread of its
 * own and runs its callback there, so what the callback shares with other threads needs a lock.
 */
#include "bench/support/bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "host/clock.h"
#include "host/process.h"
#include "host/textforms.h"
#include "virtual_camera/common/queue_view.h"
#include "virtual_camera/common/shared_queue.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Indices repeat after 65536 frames. Sixteen blocks of 24 pixels take 384 of the 640 pixels of
// width.
constexpr int kBits = 16;
constexpr int kBlock = 24;  // pixels of one bit in a frame 640 pixels wide

// Scales with the width alone: 48 pixels for a video 1280 wide.
int block_pixels(cv::Size video) { return kBlock * video.width / 640; }

}  // namespace

// Bit 0 is the leftmost block of the bottom row; index 5 paints blocks 0 and 2 white. Zero bits
// are painted black too, so the scene behind them cannot be read as ones.
void stamp(cv::Mat& frame, int index, cv::Size video) {
    const int block = block_pixels(video);
    for (int b = 0; b < kBits; ++b) {
        const cv::Rect r(b * block, frame.rows - block, block, block);
        frame(r).setTo(cv::Scalar::all(((index >> b) & 1) != 0 ? 255 : 0));
    }
}

// The frame may have another size than the video: block centres are worked out in video pixels,
// then scaled. For a 1280x720 video seen at 640x360, bit 1 is read at x = (48 + 24) * 0.5 = 36, y
// = (720 - 24) * 0.5 = 348. The centre lies farthest from edges blurred by scaling or compression.
int read_stamp(const cv::Mat& frame, cv::Size video) {
    const double sx = frame.cols / static_cast<double>(video.width);
    const double sy = frame.rows / static_cast<double>(video.height);
    const int block = block_pixels(video);
    int index = 0;
    for (int b = 0; b < kBits; ++b) {
        const int x = static_cast<int>((b * block + block / 2) * sx);
        const int y = static_cast<int>((video.height - block / 2) * sy);
        // The blocks are grey, so the channel order does not matter.
        const int level = frame.channels() == 1 ? 3 * frame.at<std::uint8_t>(y, x) : [&] {
            const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
            return p[0] + p[1] + p[2];
        }();
        // Both kinds of frame are on a scale of 0 to 765 here, a grey level being tripled above,
        // so one threshold serves.
        if (level > 3 * 128) index |= 1 << b;
    }
    return index;
}

std::optional<Chroma> chroma_from_text(const std::string& text) {
    if (text == "420") return Chroma::k420;
    if (text == "422") return Chroma::k422;
    if (text == "444") return Chroma::k444;
    return std::nullopt;
}

std::optional<cv::Size> size_from_text(const std::string& text) {
    int w = 0, h = 0;
    if (std::sscanf(text.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return std::nullopt;
    return cv::Size(w, h);
}

std::string size_text(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

const char* chroma_word(Chroma chroma) {
    return chroma == Chroma::k422 ? "422" : chroma == Chroma::k444 ? "444" : "420";
}

std::string stamped_video_suffix(Chroma chroma) {
    return chroma == Chroma::k420 ? "" : std::string("-") + chroma_word(chroma);
}

fs::path stamped_video_path(const fs::path& dir, double seconds, cv::Size video, Chroma chroma) {
    // 15 seconds give (15 + 5) * 30 = 600 frames, hence stamped-1280x720-600.avi.
    const int frames = static_cast<int>((seconds + 5) * 30);
    return dir / ("stamped-" + size_text(video) + "-" + std::to_string(frames) + stamped_video_suffix(chroma) + ".avi");
}

std::string stamped_video(const fs::path& dir, double seconds, cv::Size video, Chroma chroma) {
    const fs::path path = stamped_video_path(dir, seconds, video, chroma);
    // A video is reused on its name alone, which is why size, frame count and chroma are all part
    // of it.
    if (fs::exists(path)) return path.string();
    // Made by a program of its own: the image library's video writer and
    // codecs then never load into a benchmark that measures its own memory.
    const std::string program = CORVANE_STAMPED_VIDEO_PROGRAM;
    const std::vector<std::string> args = {
        program,  "--dir",          dir.string(), "--seconds",        host::real_repr(seconds),
        "--size", size_text(video), "--chroma",   chroma_word(chroma)};
    // An exit status of 0 is not enough: the file must also be at the path worked out here.
    if (host::run_program(args) != 0 || !fs::exists(path))
        throw std::runtime_error(program + " did not make " + path.string());
    return path.string();
}

// Reads the first word of each line as a key and skips the rest. If the process has gone, the loop
// never runs and the result stays as constructed.
Memory memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory out;
    std::string key;
    while (in >> key) {
        long value = 0;
        if (key == "Pss:") {
            if (in >> value) out.pss_kib = value;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            // Added up, since private memory is spread over two lines of the file.
            if (in >> value) out.private_kib += value;
        }
        in.ignore(1 << 20, '\n');
    }
    return out;
}

long pss_kib(pid_t pid) { return memory_kib(pid).pss_kib; }

std::map<pid_t, std::string> worker_processes(pid_t parent) {
    std::map<pid_t, std::string> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
        // Copied through a stream operation: a process that ends during the
        // read then leaves the text empty in place of throwing.
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::ostringstream read;
        read << cmd.rdbuf();
        const std::string args = read.str();
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at < args.size()) {
            const std::size_t end = args.find('\0', at);
            parts.push_back(args.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // Arguments are separated by NUL bytes in cmdline; the one after the worker flag is the
        // role. Only direct children of the parent get this far.
        if (parts.size() > 2 && parts[1] == "--corvane-worker") out[pid] = parts[2];
    }
    ::closedir(d);
    return out;
}

std::string allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) {
            if (!out.empty()) out += ',';
            out += std::to_string(c);
        }
    return out;
}

RowCounter::RowCounter(fs::path dir, std::function<void(const std::string&)> on_line)
    : dir_(std::move(dir)), on_line_(std::move(on_line)) {}

long long RowCounter::rows() {
    if (!in_.is_open()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec))
            if (entry.path().filename().string().rfind("cvData_", 0) == 0) in_.open(entry.path());
        if (!in_.is_open()) return 0;
    }
    // The previous call ended at end of file; without clearing that state, rows appended since
    // would never be read.
    in_.clear();
    char buffer[1 << 14];
    // The last, short chunk fails the read but still has bytes to handle, hence the look at
    // gcount.
    while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0) {
        const char* const begin = buffer;
        const char* const end = buffer + in_.gcount();
        lines_ += std::count(begin, end, '\n');
        if (!on_line_) continue;
        for (const char* at = begin; at != end;) {
            const char* newline = std::find(at, end, '\n');
            // A line cut by the end of a chunk or of the file waits here: "1,2\n3," and later
            // "4\n" hand on "1,2", then "3,4". The count likewise rises only at the newline.
            partial_.append(at, newline);
            if (newline == end) break;
            on_line_(partial_);
            partial_.clear();
            at = newline + 1;
        }
    }
    return lines_;
}

PublicationWatcher::PublicationWatcher(const std::string& queue_name, OnFrame on_frame, std::function<void()> on_start)
    : on_frame_(std::move(on_frame)) {
    const int fd = ::shm_open(queue_name.c_str(), O_RDONLY, 0);
    if (fd < 0) throw std::runtime_error("cannot open the virtual camera queue " + queue_name);
    struct stat st {};
    ::fstat(fd, &st);
    bytes_ = static_cast<std::size_t>(st.st_size);
    base_ = bytes_ > 0 ? ::mmap(nullptr, bytes_, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (base_ == MAP_FAILED) throw std::runtime_error("cannot map the virtual camera queue " + queue_name);
    // Started last, because the thread uses the mapping at once.
    thread_ = std::thread([this, on_start = std::move(on_start)] {
        if (on_start) on_start();
        run();
    });
}

PublicationWatcher::~PublicationWatcher() {
    // The thread must have ended before the mapping it reads is removed.
    stop();
    ::munmap(base_, bytes_);
}

// May be called again, as the destructor does. Once it returns no more callbacks come; it must not
// be called from the callback, which would be the thread joining itself.
void PublicationWatcher::stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
}

void PublicationWatcher::run() {
    const corvane::vcam::QueueView view{static_cast<const std::uint8_t*>(base_), bytes_};
    std::uint32_t last = 0;
    std::optional<corvane::vcam::QueueSlots> slots;
    while (!done_) {
        const corvane::vcam::QueueHeader h = corvane::vcam::SnapshotHeader(view);
        // Polling sees only the newest index, so frames published between two looks count as one.
        if (h.state == corvane::vcam::kQueueStateReady && h.frame_index != last && h.frame_index != 0) {
            // Taken before the picture is located and handed on, so that work does not add to the
            // time reported.
            const double now = host::clock().monotonic();
            if (!slots) slots = corvane::vcam::LocateSlots(view, h);
            // The Mat wraps the shared memory without a copy. The mapping is read-only and the
            // slot can be overwritten later, so a callback must not write to it and must clone
            // what it keeps.
            if (const std::uint8_t* picture = corvane::vcam::FramePicture(view, *slots, h))
                on_frame_(now, cv::Mat(h.cy, h.cx, CV_8UC1, const_cast<std::uint8_t*>(picture)));
            last = h.frame_index;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The nearest rank, not an interpolation: with 4 values, q = 0.5 gives 1.5 + 0.5 = 2, the
    // third smallest, and q = 1 the largest.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

void print_stats(const char* what, const std::vector<double>& ms) {
    const double mean = ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
    std::printf("  %-34s mean %7.2f ms  p50 %7.2f  p95 %7.2f  max %7.2f  (n=%zu)\n", what, mean, percentile(ms, 0.5),
                percentile(ms, 0.95), percentile(ms, 1.0), ms.size());
}

// Redirects descriptor 1 itself, so output that bypasses stdio is silenced too. Text already
// buffered is flushed first, or it would be lost.
QuietStdout::QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::close(out);
}

QuietStdout::~QuietStdout() {
    // Text buffered during the silence must go to /dev/null before the descriptor is restored, or
    // it would appear afterwards.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
}

}  // namespace bench
