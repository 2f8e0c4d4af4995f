#include "virtual_camera/writer/vcam_writer.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "virtual_camera/writer/vcam_writer_mapping.h"
#include "host/clock.h"
#include "virtual_camera/common/shared_queue.h"

namespace app {

// ---------------------------------------------------------------- pacing

FramePacer::FramePacer(double fps) : period_(1.0 / fps) {
    if (!(fps > 0.0) || !std::isfinite(fps)) throw std::invalid_argument("frame rate must be positive");
}

void FramePacer::wait() {
    host::Clock& clock = host::clock();
    const double now = clock.monotonic();
    double due = (next_ ? *next_ : now) + period_;
    if (now - due > period_) due = now + period_;  // more than a frame behind: start over
    next_ = due;
    if (due > now) clock.sleep(due - now);
}

// ---------------------------------------------------------------- colour

namespace {

// The camera filter turns a queued picture back into colour with these
// integer coefficients (scaled by 1024): blue = Y + 1814 u, green =
// Y - 352 u - 731 v, red = Y + 1436 v, with u = U - 128 and v = V - 128 and
// each product shifted down (rounded towards minus infinity). The forward
// conversion below is the exact inverse of that matrix; the half-level
// offsets of u and v make up, on average, for the rounding down.
constexpr float kRedV = 1436.0f / 1024.0f;
constexpr float kBlueU = 1814.0f / 1024.0f;
constexpr float kGreenU = 352.0f / 1024.0f;
constexpr float kGreenV = 731.0f / 1024.0f;
constexpr float kLumaDen = 1.0f + kGreenU / kBlueU + kGreenV / kRedV;
constexpr float kLumaR = (kGreenV / kRedV) / kLumaDen;
constexpr float kLumaG = 1.0f / kLumaDen;
constexpr float kLumaB = (kGreenU / kBlueU) / kLumaDen;

inline float luma(float r, float g, float b) { return kLumaR * r + kLumaG * g + kLumaB * b; }

inline std::uint8_t level(float x) {
    // x is never below 0 here; the cast cuts towards zero after the half.
    return static_cast<std::uint8_t>(std::min(255.0f, x + 0.5f));
}

// Converts a picture of exactly width x height (both even).
void convert_exact(const cv::Mat& rgb, int width, int height, std::uint8_t* dst) {
    std::uint8_t* luma_plane = dst;
    std::uint8_t* chroma_plane = dst + static_cast<std::size_t>(width) * height;
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* row0 = rgb.ptr<std::uint8_t>(y);
        const std::uint8_t* row1 = rgb.ptr<std::uint8_t>(y + 1);
        std::uint8_t* y0 = luma_plane + static_cast<std::size_t>(y) * width;
        std::uint8_t* y1 = y0 + width;
        std::uint8_t* uv = chroma_plane + static_cast<std::size_t>(y / 2) * width;
        for (int x = 0; x < width; x += 2) {
            const std::uint8_t* p[4] = {row0 + 3 * x, row0 + 3 * x + 3, row1 + 3 * x, row1 + 3 * x + 3};
            float r = 0, g = 0, b = 0;
            float l[4];
            for (int k = 0; k < 4; ++k) {
                l[k] = luma(p[k][0], p[k][1], p[k][2]);
                r += p[k][0];
                g += p[k][1];
                b += p[k][2];
            }
            y0[x] = level(l[0]);
            y0[x + 1] = level(l[1]);
            y1[x] = level(l[2]);
            y1[x + 1] = level(l[3]);
            r *= 0.25f;
            g *= 0.25f;
            b *= 0.25f;
            const float yl = luma(r, g, b);
            uv[x] = level(128.0f + (b - yl + 0.5f) / kBlueU);
            uv[x + 1] = level(128.0f + (r - yl + 0.5f) / kRedV);
        }
    }
}

}  // namespace

void rgb_to_nv12(const cv::Mat& rgb, int width, int height, std::uint8_t* dst) {
    if (rgb.type() != CV_8UC3 || rgb.empty()) {
        throw std::invalid_argument("virtual camera: expected an 8-bit RGB picture");
    }
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw std::invalid_argument("virtual camera: the picture size must be even");
    }
    if (rgb.cols == width && rgb.rows == height) {
        convert_exact(rgb, width, height, dst);
        return;
    }
    // Fit inside the queue's size with the aspect kept, centred on a black
    // canvas; offsets even, so that the bands' chroma stays black.
    const double s = std::min(static_cast<double>(width) / rgb.cols, static_cast<double>(height) / rgb.rows);
    const int w = std::clamp(static_cast<int>(std::lround(rgb.cols * s)), 1, width);
    const int h = std::clamp(static_cast<int>(std::lround(rgb.rows * s)), 1, height);
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(0));
    const cv::Rect at(((width - w) / 2) & ~1, ((height - h) / 2) & ~1, w, h);
    cv::resize(rgb, canvas(at), at.size(), 0, 0, s < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    convert_exact(canvas, width, height, dst);
}

// ---------------------------------------------------------------- the queue writer

namespace {

using corvane::vcam::QueueHeader;
using corvane::vcam::QueueLayout;

constexpr int kMaxSide = 8192;

std::string default_queue_name() {
#if defined(_WIN32)
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    return std::string(wide.begin(), wide.end());
#else
    return new_queue_name();
#endif
}

QueueHeader* header_of(std::uint8_t* base) { return reinterpret_cast<QueueHeader*>(base); }

void publish_u32(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}

}  // namespace

void remove_stale_queues() {
#if defined(__linux__)
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    const std::string prefix = std::string(wide.begin(), wide.end()) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789.") != std::string::npos) {
            continue;
        }
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        struct stat st {};
        if (pid <= 0 || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its writer may still run
        ::shm_unlink(("/" + name).c_str());
    }
#endif
}

std::string new_queue_name() {
    static std::atomic<unsigned> counter{0};
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    std::string name(1, '/');
    name.append(wide.begin(), wide.end());
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter.fetch_add(1));
    return name;
}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps)
    : WindowsVirtualCamera(width, height, fps, default_queue_name()) {}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps, std::string queue_name)
    : name_(std::move(queue_name)), width_(width), height_(height), pacer_(fps) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxSide ||
        height > kMaxSide) {
        throw std::invalid_argument("virtual camera: unsupported picture size " + std::to_string(width) +
                                    "x" + std::to_string(height) + " (even sides up to 8192)");
    }
    const QueueLayout layout = corvane::vcam::PlanQueueLayout(width, height);
#if !defined(_WIN32)
    remove_stale_queues();
#endif
    mapping_ = std::make_unique<SharedMapping>(name_, layout.mapping_bytes);

    std::uint8_t* base = mapping_->data();
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    for (std::uint32_t offset : layout.slot_offset) {
        // Black until the first frame: no luma, neutral chroma.
        std::uint8_t* picture = base + offset + corvane::vcam::kSlotHeaderBytes;
        std::memset(picture + luma_bytes, 128, luma_bytes / 2);
    }
    QueueHeader* header = header_of(base);
    std::copy(std::begin(layout.slot_offset), std::end(layout.slot_offset), header->slot_offset);
    std::copy(std::begin(layout.slot_offset), std::end(layout.slot_offset), slot_offset_);
    header->cx = width;
    header->cy = height;
    header->interval = static_cast<std::uint64_t>(std::llround(1e7 / fps));
    header->frame_index = 0;
    publish_u32(header->state, corvane::vcam::kQueueStateReady);
}

WindowsVirtualCamera::~WindowsVirtualCamera() { close(); }

std::optional<std::string> WindowsVirtualCamera::backend() const {
    return std::string("OBSVirtualCamVideo shared memory");
}

void WindowsVirtualCamera::send(const cv::Mat& rgb) {
    if (!mapping_) throw std::runtime_error("virtual camera is closed");
    std::uint32_t next = index_ + 1;
    if (next == 0) next = 1;  // 0 means "nothing written yet" to the reader
    std::uint8_t* base = mapping_->data();
    QueueHeader* header = header_of(base);
    const std::uint32_t offset = slot_offset_[next % corvane::vcam::kQueueSlotCount];
    rgb_to_nv12(rgb, width_, height_, base + offset + corvane::vcam::kSlotHeaderBytes);
    // The picture is complete before the index names it.
    publish_u32(header->frame_index, next);
    index_ = next;
}

void WindowsVirtualCamera::sleep_until_next_frame() { pacer_.wait(); }

void WindowsVirtualCamera::close() {
    if (!mapping_) return;
    publish_u32(header_of(mapping_->data())->state, corvane::vcam::kQueueStateNotStarted);
    mapping_->close();
    mapping_.reset();
}

}  // namespace app
