#include "capture/camera_capture.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "capture/jpeg_codec.h"
#include "capture/video_io.h"
#include "host/clock.h"
#include "settings/constants.h"

namespace capture {

// ---------------------------------------------------------------- Capture

void Capture::remember_control(int prop, double original) {
    for (const SavedControl& s : saved_)
        if (s.prop == prop) return;
    saved_.push_back(SavedControl{prop, original});
}

std::vector<Capture::SavedControl> Capture::take_saved_controls() {
    std::vector<SavedControl> out;
    out.swap(saved_);
    return out;
}

void Capture::release() {
    const std::vector<SavedControl> saved = take_saved_controls();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        try {
            set(it->prop, it->value);
        } catch (...) {
            // Best effort: the device is let go either way.
        }
    }
    release_device();
}

double mean_brightness(const cv::Mat& frame) {
    if (frame.empty()) return 0.0;
    const cv::Scalar m = cv::mean(frame);
    const int channels = std::min(frame.channels(), 4);
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += m[c];
    return sum / channels;
}

// ---------------------------------------------------------------- Motion JPEG

namespace {

bool is_motion_jpeg(const VideoSource& source) {
    const double code = source.get(cv::CAP_PROP_FOURCC);
    return std::isfinite(code) && code == kMotionJpegFourcc;
}

}  // namespace

// Frames the source hands over still compressed, decoded here straight to
// BGR (jpeg_codec.h). While `compressed` is off, the library decodes.
struct CompressedFrames {
    bool compressed = false;
    bool decoded_once = false;
    cv::Mat bytes;  // the newest frame as it came, one row of bytes
    std::string error;

    // The frame just grabbed or read into `bytes`, into `frame`.
    bool decode(cv::Mat& frame) {
        if (bytes.empty() || bytes.depth() != CV_8U || !bytes.isContinuous()) return false;
        if (!decode_jpeg_bgr(bytes.ptr<std::uint8_t>(), bytes.total() * bytes.elemSize(), frame, error)) return false;
        decoded_once = true;
        return true;
    }
};

// ---------------------------------------------------------------- OpenCV

struct OpenCvCapture::Impl {
    std::unique_ptr<VideoSource> cap = make_video_source();
    // Whether the frames' form was looked at since the camera's mode last
    // changed.
    bool form_checked = false;
    CompressedFrames frames;

    // A V4L2 camera that delivers Motion JPEG hands its frames over as they
    // come, for one decode straight to BGR; the library would decode them
    // to YUV and convert that again. Other backends decode as they do.
    void check_form() {
        form_checked = true;
        if (!cap->isOpened()) return;
        std::string backend;
        try {
            backend = cap->backend_name();
        } catch (const cv::Exception&) {
        }
        const bool want = backend == "V4L2" && is_motion_jpeg(*cap);
        if (want == frames.compressed) return;
        if (cap->set(cv::CAP_PROP_CONVERT_RGB, want ? 0.0 : 1.0)) frames.compressed = want;
    }

    bool read(cv::Mat& frame) {
        if (!form_checked) check_form();
        if (!frames.compressed) return cap->read(frame) && !frame.empty();
        if (!cap->read(frames.bytes)) return false;
        if (frames.decode(frame)) return true;
        // The camera's frames are not what its form says: the library
        // decodes them from the next one on.
        if (!frames.decoded_once && cap->set(cv::CAP_PROP_CONVERT_RGB, 1.0)) frames.compressed = false;
        return false;
    }
};

OpenCvCapture::OpenCvCapture(int index, int backend) : impl_(std::make_shared<Impl>()) {
    impl_->cap->open(index, backend);
}

OpenCvCapture::OpenCvCapture(int index) : impl_(std::make_shared<Impl>()) {
    impl_->cap->open(index, cv::CAP_ANY);
}

bool OpenCvCapture::isOpened() const { return impl_->cap->isOpened(); }

bool OpenCvCapture::read(cv::Mat& frame) {
    if (impl_->read(frame)) return true;
    frame.release();
    return false;
}

OpenCvCapture::~OpenCvCapture() {
    if (impl_->cap->isOpened()) release();
}

void OpenCvCapture::release_device() { impl_->cap->release(); }

bool OpenCvCapture::set(int prop, double value) {
    switch (prop) {
        case cv::CAP_PROP_FOURCC:
        case cv::CAP_PROP_FRAME_WIDTH:
        case cv::CAP_PROP_FRAME_HEIGHT:
        case cv::CAP_PROP_FPS:
        case cv::CAP_PROP_CONVERT_RGB: impl_->form_checked = false; break;
        default: break;
    }
    return impl_->cap->set(prop, value);
}

double OpenCvCapture::get(int prop) const { return impl_->cap->get(prop); }

std::string OpenCvCapture::backend_name() const {
    if (!impl_->cap->isOpened()) return {};
    try {
        return impl_->cap->backend_name();
    } catch (const cv::Exception&) {
        return {};
    }
}

CapturePtr OpenCvCaptureFactory::open(int index, int backend) {
    return std::make_shared<OpenCvCapture>(index, backend);
}

CapturePtr OpenCvCaptureFactory::open(int index) { return std::make_shared<OpenCvCapture>(index); }

// ---------------------------------------------------------------- video file

struct FileCapture::Impl {
    std::unique_ptr<VideoSource> cap = make_video_source();
    CompressedFrames frames;

    // Opens the file; a Motion JPEG video read by the FFmpeg backend hands
    // over its compressed frames, for one decode straight to BGR, as a
    // camera's are. Other codecs decode in the library.
    void open(const std::string& path) {
        frames.compressed = false;
        if (!cap->open(path)) return;
        std::string backend;
        try {
            backend = cap->backend_name();
        } catch (const cv::Exception&) {
        }
        if (backend == "FFMPEG" && is_motion_jpeg(*cap) && cap->set(cv::CAP_PROP_FORMAT, -1.0))
            frames.compressed = true;
    }

    // The frame grabbed last, as a BGR picture.
    bool retrieve(cv::Mat& frame) {
        if (!frames.compressed) return cap->retrieve(frame) && !frame.empty();
        return cap->retrieve(frames.bytes) && frames.decode(frame);
    }
};

FileCapture::FileCapture(const std::string& path, bool loop, double fallback_fps)
    : impl_(std::make_shared<Impl>()), path_(path), loop_(loop), fps_(fallback_fps) {
    if (!(std::isfinite(fps_) && fps_ > 0)) fps_ = 30.0;
    // A file that is not there stays closed without asking every backend
    // (an image sequence names its files by a pattern such as %04d).
    std::error_code ec;
    if (path_.find('%') == std::string::npos && !std::filesystem::exists(path_, ec)) return;
    impl_->open(path_);
    if (impl_->cap->isOpened()) {
        const double file_fps = impl_->cap->get(cv::CAP_PROP_FPS);
        if (std::isfinite(file_fps) && file_fps > 0) fps_ = file_fps;
    }
}

bool FileCapture::isOpened() const { return impl_->cap->isOpened(); }

bool FileCapture::each_frame(const std::string& path, const std::function<void(const cv::Mat&)>& each) {
    Impl impl;
    impl.open(path);
    if (!impl.cap->isOpened()) return false;
    cv::Mat frame;
    while (impl.cap->grab()) {
        if (!impl.retrieve(frame)) frame.release();
        each(frame);
    }
    return true;
}

bool FileCapture::grab_next() {
    if (impl_->cap->grab()) return true;
    if (!loop_ || !impl_->cap->isOpened()) return false;
    // Start over: rewind, and reopen a source that cannot seek.
    if (!impl_->cap->set(cv::CAP_PROP_POS_FRAMES, 0)) impl_->open(path_);
    return impl_->cap->grab();
}

double FileCapture::step_to_grabbed() {
    // One frame period, or, in a file with variable timing, the distance of
    // the frame's container time from the last frame's (a new round of a
    // looping file starts one period on).
    const double period = 1.0 / fps_;
    const double pts_ms = impl_->cap->get(cv::CAP_PROP_POS_MSEC);
    const bool has_pts = std::isfinite(pts_ms) && std::isfinite(last_pts_ms_) && last_pts_ms_ >= 0;
    const double gap_ms = has_pts ? pts_ms - last_pts_ms_ : -1.0;
    // Containers keep times in whole milliseconds: a constant-rate file's
    // gaps lie within a millisecond of its period.
    if (gap_ms > 0 && std::abs(gap_ms - 1000.0 * period) > 1.0) variable_timing_ = true;
    last_pts_ms_ = std::isfinite(pts_ms) ? pts_ms : -1.0;
    return variable_timing_ && gap_ms > 0 ? gap_ms / 1000.0 : period;
}

namespace {
// Frames a late reader may still take in turn before frames are passed over.
constexpr double kHeldFrames = 2.0;
}  // namespace

bool FileCapture::read(cv::Mat& frame) {
    if (!impl_->cap->isOpened()) {
        frame.release();
        return false;
    }
    host::Clock& clock = host::clock();
    const double period = 1.0 / fps_;
    // At most a second of frames is passed over in one read; a reader that
    // is further behind than that takes the next frame and paces afresh.
    const int most_skipped = static_cast<int>(std::ceil(fps_));
    for (int skipped = 0;; ++skipped) {
        const double before = clock.monotonic();
        if (!grab_next()) {
            frame.release();
            return false;
        }
        const double step = step_to_grabbed();
        const double now = clock.monotonic();
        // A moving average: one take held up by the machine (another program
        // on the core) does not make taking frames slow.
        const double cost = now - before;
        take_cost_ = take_cost_ < 0 ? cost : 0.8 * take_cost_ + 0.2 * cost;
        if (!started_) {
            started_ = true;
            due_ = now;
            video_time_ = now;
            break;
        }
        due_ += step;
        video_time_ += step;
        if (now < due_) {
            clock.sleep(due_ - now);
            break;
        }
        // Due already. Like a camera, whose frames go on coming while nobody
        // reads them, a late reader gets the frame due now, not the ones
        // whose time has passed: the video keeps its own time. A camera
        // holds the frame before the newest too, so a reader less than two
        // frames late (held up for a moment) gets the next frame and catches
        // up, the frames' own times telling when each was due.
        const double late = now - due_;
        if (late < period || (skipped == 0 && late < kHeldFrames * period)) break;
        // Taking a frame from the file costs more than the frame's time, as a
        // rule and not once (a large picture, a costly codec, a machine too
        // busy for it): passing frames over would only fall further behind,
        // so this one is shown and the video slows down instead.
        if (skipped >= most_skipped || take_cost_ >= step) {
            due_ = now;
            break;
        }
    }
    if (impl_->retrieve(frame)) return true;
    frame.release();
    return false;
}

std::optional<double> FileCapture::delivered_at() const {
    if (!started_) return std::nullopt;
    return video_time_;
}

void FileCapture::release_device() { impl_->cap->release(); }

bool FileCapture::set(int, double) { return false; }

double FileCapture::get(int prop) const { return impl_->cap->get(prop); }

FileCaptureFactory::FileCaptureFactory(std::string path, bool loop, double fallback_fps)
    : path_(std::move(path)), loop_(loop), fallback_fps_(fallback_fps) {}

CapturePtr FileCaptureFactory::open(int, int) {
    return std::make_shared<FileCapture>(path_, loop_, fallback_fps_);
}

CapturePtr FileCaptureFactory::open(int) {
    return std::make_shared<FileCapture>(path_, loop_, fallback_fps_);
}

// ---------------------------------------------------------------- factory in force

namespace {

std::atomic<CaptureFactory*> installed{nullptr};

// Chooses by the settings at each call, so that a settings change (or the
// settings a worker inherits) takes effect at the next open.
class SettingsCaptureFactory final : public CaptureFactory {
public:
    CapturePtr open(int index, int backend) override {
        if (auto file = file_factory()) return file->open(index, backend);
        return cameras_.open(index, backend);
    }
    CapturePtr open(int index) override {
        if (auto file = file_factory()) return file->open(index);
        return cameras_.open(index);
    }

private:
    static std::unique_ptr<FileCaptureFactory> file_factory() {
        const host::Value path = settings::Constants::get_or("CAPTURE_SOURCE_FILE", host::Value());
        if (!path.is_text() || path.as_text().empty()) return nullptr;
        const bool loop = settings::Constants::get_or("CAPTURE_SOURCE_LOOP", true).truthy();
        const host::Value fps = settings::Constants::get_or("CAM_FPS", 30.0);
        return std::make_unique<FileCaptureFactory>(path.as_text(), loop,
                                                    fps.is_number() ? fps.to_real() : 30.0);
    }
    OpenCvCaptureFactory cameras_;
};

SettingsCaptureFactory settings_factory;

}  // namespace

CaptureFactory& capture_factory() {
    CaptureFactory* f = installed.load(std::memory_order_acquire);
    return f ? *f : settings_factory;
}

void set_capture_factory(CaptureFactory* factory) {
    installed.store(factory, std::memory_order_release);
}

}  // namespace capture
