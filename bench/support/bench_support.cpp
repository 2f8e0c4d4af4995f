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
#include <optional>
#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "capture/jpeg_codec.h"
#include "host/clock.h"
#include "synthetic/synthetic_video.h"
#include "virtual_camera/common/queue_view.h"
#include "virtual_camera/common/shared_queue.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr int kBits = 16;
constexpr int kBlock = 24;  // pixels of one bit in a frame 640 pixels wide

int block_pixels(cv::Size video) { return kBlock * video.width / 640; }

}  // namespace

void stamp(cv::Mat& frame, int index, cv::Size video) {
    const int block = block_pixels(video);
    for (int b = 0; b < kBits; ++b) {
        const cv::Rect r(b * block, frame.rows - block, block, block);
        frame(r).setTo(cv::Scalar::all(((index >> b) & 1) != 0 ? 255 : 0));
    }
}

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

std::string stamped_video(const fs::path& dir, double seconds, cv::Size video, Chroma chroma) {
    const int frames = static_cast<int>((seconds + 5) * 30);
    const char* suffix = chroma == Chroma::k422 ? "-422" : chroma == Chroma::k444 ? "-444" : "";
    const fs::path path = dir / ("stamped-" + std::to_string(video.width) + "x" + std::to_string(video.height) + "-" +
                                 std::to_string(frames) + suffix + ".avi");
    if (fs::exists(path)) return path.string();
    std::printf("generating %.0f s of %dx%d pulse video%s...\n", seconds + 5, video.width, video.height, suffix);
    std::fflush(stdout);
    synth::PulseVideoOptions o;
    o.seconds = 4;
    o.width = video.width;
    o.height = video.height;
    const synth::PulseVideo pulse(o);
    std::vector<cv::Mat> picture;
    for (int i = 0; i < pulse.frame_count(); ++i) picture.push_back(pulse.frame(i));
    const fs::path part = path.string() + ".part.avi";
    if (chroma != Chroma::k420) {
        MjpegAviWriter writer(part, pulse.frame_size(), static_cast<int>(std::lround(o.fps)));
        const auto sampling = chroma == Chroma::k422 ? capture::ChromaSampling::k422 : capture::ChromaSampling::k444;
        for (int i = 0; i < frames; ++i) {
            cv::Mat f = picture[static_cast<std::size_t>(i) % picture.size()].clone();
            stamp(f, i, video);
            writer.write(capture::encode_jpeg(f, 90, sampling));
        }
        writer.close();
    } else {
        cv::VideoWriter writer(part.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), o.fps,
                               pulse.frame_size(), {cv::VIDEOWRITER_PROP_QUALITY, 90});
        if (!writer.isOpened()) throw std::runtime_error("cannot write " + part.string());
        for (int i = 0; i < frames; ++i) {
            cv::Mat f = picture[static_cast<std::size_t>(i) % picture.size()].clone();
            stamp(f, i, video);
            writer.write(f);
        }
    }
    fs::rename(part, path);
    return path.string();
}

// ---------------------------------------------------------------- AVI

namespace {
constexpr std::uint32_t kAviHasIndex = 0x10;
constexpr std::uint32_t kIndexKeyFrame = 0x10;
}  // namespace

MjpegAviWriter::MjpegAviWriter(const fs::path& path, cv::Size size, int fps)
    : out_(path, std::ios::binary | std::ios::trunc), size_(size) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    const auto w = static_cast<std::uint32_t>(size.width), h = static_cast<std::uint32_t>(size.height);
    tag("RIFF");
    word(0);  // patched at close
    tag("AVI ");
    tag("LIST");
    word(4 + 8 + 56 + 8 + 4 + 8 + 56 + 8 + 40);
    tag("hdrl");
    tag("avih");
    word(56);
    word(static_cast<std::uint32_t>(1000000 / fps));
    word(0);  // bytes per second
    word(0);  // padding granularity
    word(kAviHasIndex);
    word(0);  // frames: patched at close (offset 48)
    word(0);  // initial frames
    word(1);  // streams
    word(0);  // suggested buffer: patched at close (offset 60)
    word(w);
    word(h);
    for (int i = 0; i < 4; ++i) word(0);
    tag("LIST");
    word(4 + 8 + 56 + 8 + 40);
    tag("strl");
    tag("strh");
    word(56);
    tag("vids");
    tag("MJPG");
    word(0);  // flags
    word(0);  // priority, language
    word(0);  // initial frames
    word(1);  // scale
    word(static_cast<std::uint32_t>(fps));
    word(0);            // start
    word(0);            // length: patched at close (offset 140)
    word(0);            // suggested buffer: patched at close (offset 144)
    word(0xFFFFFFFFu);  // quality
    word(0);            // sample size
    word(0);            // frame rectangle: left, top
    word(w | (h << 16));
    tag("strf");
    word(40);
    word(40);
    word(w);
    word(h);
    word(1 | (24 << 16));  // planes, bits per pixel
    tag("MJPG");
    word(w * h * 3);
    for (int i = 0; i < 4; ++i) word(0);
    tag("LIST");
    word(0);  // patched at close
    movi_ = out_.tellp();
    tag("movi");
}

MjpegAviWriter::~MjpegAviWriter() {
    if (out_.is_open()) out_.close();
}

void MjpegAviWriter::word(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out_.write(b, 4);
}

void MjpegAviWriter::tag(const char* fourcc) { out_.write(fourcc, 4); }

void MjpegAviWriter::patch(std::streamoff at, std::uint32_t v) {
    const std::streamoff end = out_.tellp();
    out_.seekp(at);
    word(v);
    out_.seekp(end);
}

void MjpegAviWriter::write(const std::vector<std::uint8_t>& jpeg) {
    const std::streamoff at = out_.tellp();
    if (at + static_cast<std::streamoff>(jpeg.size()) > (std::streamoff{1} << 31) - (std::streamoff{1} << 24))
        throw std::runtime_error("a Motion JPEG AVI file is kept below 2 GB");
    const auto bytes = static_cast<std::uint32_t>(jpeg.size());
    index_.emplace_back(static_cast<std::uint32_t>(at - movi_), bytes);
    largest_ = std::max(largest_, bytes);
    tag("00dc");
    word(bytes);
    out_.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    if (bytes % 2 != 0) out_.put('\0');
}

void MjpegAviWriter::close() {
    const std::streamoff movi_end = out_.tellp();
    tag("idx1");
    word(static_cast<std::uint32_t>(16 * index_.size()));
    for (const auto& [offset, bytes] : index_) {
        tag("00dc");
        word(kIndexKeyFrame);
        word(offset);
        word(bytes);
    }
    const std::streamoff end = out_.tellp();
    patch(4, static_cast<std::uint32_t>(end - 8));
    patch(48, static_cast<std::uint32_t>(index_.size()));
    patch(60, largest_ + 8);
    patch(140, static_cast<std::uint32_t>(index_.size()));
    patch(144, largest_ + 8);
    patch(movi_ - 4, static_cast<std::uint32_t>(movi_end - movi_));
    out_.close();
    if (!out_) throw std::runtime_error("the Motion JPEG AVI file could not be written whole");
}

Memory memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory out;
    std::string key;
    while (in >> key) {
        long value = 0;
        if (key == "Pss:") {
            if (in >> value) out.pss_kib = value;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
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
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at < args.size()) {
            const std::size_t end = args.find('\0', at);
            parts.push_back(args.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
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
    in_.clear();
    char buffer[1 << 14];
    while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0) {
        const char* const begin = buffer;
        const char* const end = buffer + in_.gcount();
        lines_ += std::count(begin, end, '\n');
        if (!on_line_) continue;
        for (const char* at = begin; at != end;) {
            const char* newline = std::find(at, end, '\n');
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
    thread_ = std::thread([this, on_start = std::move(on_start)] {
        if (on_start) on_start();
        run();
    });
}

PublicationWatcher::~PublicationWatcher() {
    stop();
    ::munmap(base_, bytes_);
}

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
        if (h.state == corvane::vcam::kQueueStateReady && h.frame_index != last && h.frame_index != 0) {
            const double now = host::clock().monotonic();
            if (!slots) slots = corvane::vcam::LocateSlots(view, h);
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
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace bench
