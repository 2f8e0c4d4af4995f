#include "virtual_camera/writer/vcam_writer.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/clock.h"
#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/writer/queue_writer.h"
#include "virtual_camera/writer/vcam_writer_mapping.h"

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

void rgb_to_nv12(const cv::Mat& rgb, int width, int height, std::uint8_t* dst) {
    if (rgb.type() != CV_8UC3 || rgb.empty()) {
        throw std::invalid_argument("virtual camera: expected an 8-bit RGB picture");
    }
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw std::invalid_argument("virtual camera: the picture size must be even");
    }
    if (rgb.cols == width && rgb.rows == height) {
        rgb_to_nv12_exact(rgb.ptr<std::uint8_t>(0), rgb.step[0], width, height, dst);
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
    rgb_to_nv12_exact(canvas.ptr<std::uint8_t>(0), canvas.step[0], width, height, dst);
}

// ---------------------------------------------------------------- the queue writer

namespace {

std::string default_queue_name() {
#if defined(_WIN32)
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    return std::string(wide.begin(), wide.end());
#else
    return new_queue_name();
#endif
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
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    std::string name(1, '/');
    name.append(wide.begin(), wide.end());
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    // Unpredictable, so that no other user can create the object first.
    name += unpredictable_digits();
    return name;
}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps)
    : WindowsVirtualCamera(width, height, fps, default_queue_name()) {}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps, std::string queue_name)
    : name_(std::move(queue_name)), width_(width), height_(height), pacer_(fps) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxQueueSide ||
        height > kMaxQueueSide) {
        throw std::invalid_argument("virtual camera: unsupported picture size " + std::to_string(width) +
                                    "x" + std::to_string(height) + " (even sides up to 8192)");
    }
#if !defined(_WIN32)
    remove_stale_queues();
#endif
    queue_ = std::make_unique<QueueWriter>(width, height, fps, name_);
}

WindowsVirtualCamera::~WindowsVirtualCamera() { close(); }

std::optional<std::string> WindowsVirtualCamera::backend() const {
    return std::string("OBSVirtualCamVideo shared memory");
}

void WindowsVirtualCamera::send(const cv::Mat& rgb) {
    if (!queue_) throw std::runtime_error("virtual camera is closed");
    rgb_to_nv12(rgb, width_, height_, queue_->next_picture());
    queue_->publish();
    sent_ = queue_->frames_sent();
}

void WindowsVirtualCamera::sleep_until_next_frame() { pacer_.wait(); }

void WindowsVirtualCamera::close() {
    if (!queue_) return;
    queue_->close();
    queue_.reset();
}

}  // namespace app
