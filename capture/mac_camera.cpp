/*
 * Creates cameras through a replaceable, mutex-guarded factory and implements the default one over
 * an ordinary capture device. Selecting a device or a rate just stores it; start_capture opens the
 * device and hands it to a reader thread, which overwrites one frame slot that get_frame empties.
 * The slot has its own lock but the reader_ pointer has none, so start, stop and get_frame must
 * not overlap.
 */
#include "capture/mac_camera.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include <opencv2/videoio.hpp>

namespace capture {

// ---------------------------------------------------------------- factory in force

namespace {

std::mutex factory_mutex;
MacCameraFactory installed_factory;

}  // namespace

std::unique_ptr<MacCamera> make_mac_camera() {
    // Copied under the lock but called outside it, so a factory may itself call
    // set_mac_camera_factory without deadlock.
    MacCameraFactory f;
    {
        std::lock_guard lock(factory_mutex);
        f = installed_factory;
    }
    if (f) return f();
    return std::make_unique<MacCapture>();
}

void set_mac_camera_factory(MacCameraFactory factory) {
    std::lock_guard lock(factory_mutex);
    installed_factory = std::move(factory);
}

// ---------------------------------------------------------------- MacCapture

// Reads frames on its own thread and keeps only the newest one.
struct MacCapture::Reader {
    CapturePtr capture;
    std::thread thread;
    std::atomic<bool> running{true};
    std::mutex mu;
    cv::Mat newest;
    bool fresh = false;

    void loop() {
        while (running.load()) {
            // A new Mat each pass, because newest shares its pixels and a reused one could be
            // overwritten by the next read.
            cv::Mat frame;
            bool ok = false;
            try {
                ok = capture->read(frame);
            } catch (...) {
                // An exception leaving the thread would end the process, so it counts as a failed
                // read.
                ok = false;
            }
            if (ok) {
                std::lock_guard lock(mu);
                newest = frame;
                fresh = true;
            } else {
                // A camera that delivers nothing is polled, not spun on.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
};

MacCapture::MacCapture() = default;

MacCapture::~MacCapture() { stop_capture(); }

host::List MacCapture::list_devices() { return {}; }

std::optional<std::int64_t> MacCapture::get_cv2_index_from_uid(const std::string& uid) {
    std::int64_t index = 0;
    const char* end = uid.data() + uid.size();
    auto [p, ec] = std::from_chars(uid.data(), end, index);
    // The whole text must be one non-negative number: "12" gives 12, while "12a", "-1", an empty
    // text and an overflowing number give none.
    if (ec != std::errc() || p != end || uid.empty() || index < 0) return std::nullopt;
    return index;
}

std::optional<std::int64_t> MacCapture::cv2IndexFromAVFIndex(std::int64_t avf_index) {
    if (avf_index < 0) return std::nullopt;
    return avf_index;
}

void MacCapture::select_device_from_cv2_index(std::int64_t cv_index) { index_ = cv_index; }

bool MacCapture::set_frame_rate(double fps) {
    fps_ = fps;
    return true;
}

bool MacCapture::start_capture() {
    if (reader_) return true;
    if (index_ < 0 || index_ > 99) return false;
    CapturePtr cap = capture_factory().open(static_cast<int>(index_));
    if (!cap || !cap->isOpened()) return false;
    if (fps_ > 0) cap->set(cv::CAP_PROP_FPS, fps_);
    reader_ = std::make_unique<Reader>();
    reader_->capture = std::move(cap);
    reader_->thread = std::thread([r = reader_.get()] { r->loop(); });
    return true;
}

void MacCapture::stop_capture() {
    if (!reader_) return;
    // The order matters: the join waits for a read in progress, so the device is not released
    // under the reader thread.
    reader_->running.store(false);
    if (reader_->thread.joinable()) reader_->thread.join();
    reader_->capture->release();
    reader_.reset();
}

std::optional<cv::Mat> MacCapture::get_frame() {
    if (!reader_) return std::nullopt;
    std::lock_guard lock(reader_->mu);
    if (!reader_->fresh) return std::nullopt;
    // Marks the frame as taken: if three arrive between two polls, the next poll gets the third
    // and the one after gets none.
    reader_->fresh = false;
    return reader_->newest;
}

}  // namespace capture
