// The camera as the capture stage reaches it: an opened capture that reads
// 8-bit BGR frames and has numbered properties (OpenCV's CAP_PROP_* numbers),
// and a factory that opens one by device index, with or without a backend.
//
// Three kinds of capture stand behind the seam:
//  - a camera opened through OpenCV (a V4L2 webcam on Linux; DirectShow and
//    Media Foundation only exist on Windows, so opening with them fails
//    elsewhere);
//  - a video file (the application's demo clip, tests), read at the file's
//    own frame rate, or at its frames' own times when they vary, so that it
//    behaves like a camera;
//  - scripted captures for tests (capture/testing/camera_scripted.h).
//
// The factory in force is chosen per process: one a test installs, else the
// setting CAPTURE_SOURCE_FILE (a video file: every open then returns that
// file, whatever index or backend is asked for), else OpenCV's cameras. A
// worker process inherits the settings, so the controller picks the demo
// clip for the capture stage by setting CAPTURE_SOURCE_FILE.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace capture {

// The four-character code of Motion JPEG frames, as CAP_PROP_FOURCC gives it.
constexpr int kMotionJpegFourcc = 'M' | ('J' << 8) | ('P' << 16) | ('G' << 24);

class Capture {
public:
    virtual ~Capture() = default;

    virtual bool isOpened() const = 0;
    // One frame into `frame`; false (and `frame` left empty) when none came.
    virtual bool read(cv::Mat& frame) = 0;
    // Puts back the controls still remembered (see below), then lets the
    // device go. A camera's controls outlive the capture that set them, so
    // a capture is never let go with controls changed.
    void release();
    // A property by OpenCV's CAP_PROP_* number; false when refused.
    virtual bool set(int prop, double value) = 0;
    // A property's value; what a backend gives for a property it does not
    // know is backend-specific (0 or -1).
    virtual double get(int prop) const = 0;
    // The backend's name as OpenCV prints it ("V4L2", "DSHOW", ...), "FILE"
    // for a video file; empty when unknown.
    virtual std::string backend_name() const = 0;
    // When the source's own clock delivered the frame read last, on the
    // monotonic clock, for a source that keeps one (a video file's frame
    // times); none for a camera, whose frame comes when it is read.
    virtual std::optional<double> delivered_at() const { return std::nullopt; }

    // Camera controls changed by configure_camera(), each with the value it
    // had before, in the order they were changed; restore_camera_defaults()
    // puts them back. A control is remembered once, with its first value.
    struct SavedControl {
        int prop;
        double value;
    };
    void remember_control(int prop, double original);
    const std::vector<SavedControl>& saved_controls() const { return saved_; }
    std::vector<SavedControl> take_saved_controls();

protected:
    virtual void release_device() = 0;

private:
    std::vector<SavedControl> saved_;
};

using CapturePtr = std::shared_ptr<Capture>;

class CaptureFactory {
public:
    virtual ~CaptureFactory() = default;
    // A capture on device `index` through `backend` (cv::CAP_*); it may come
    // back unopened, never null.
    virtual CapturePtr open(int index, int backend) = 0;
    // A capture on device `index` with the library's own choice of backend.
    virtual CapturePtr open(int index) = 0;
};

// A camera (or anything else cv::VideoCapture opens by index) through OpenCV.
class OpenCvCapture final : public Capture {
public:
    OpenCvCapture(int index, int backend);
    explicit OpenCvCapture(int index);
    ~OpenCvCapture() override;

    bool isOpened() const override;
    bool read(cv::Mat& frame) override;
    bool set(int prop, double value) override;
    double get(int prop) const override;
    std::string backend_name() const override;

protected:
    void release_device() override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class OpenCvCaptureFactory final : public CaptureFactory {
public:
    CapturePtr open(int index, int backend) override;
    CapturePtr open(int index) override;
};

// A video file (or an image sequence such as "frame_%04d.png") read like a
// camera: each read waits, on host::clock()'s monotonic time (a wall clock
// set back does not stall it), until the frame is due at the file's frame
// rate (`fallback_fps` when the file names none). A file with variable frame
// timing (a camera that dropped frames or jittered; found once two frames'
// container times lie more than a millisecond off the frame period) is paced
// by its frames' own times from then on. Like a camera, the file keeps its
// own time while nobody reads: a reader that falls behind gets the frame due
// now, and the frames whose time has passed are passed over (at most a
// second of them; further behind, the pacing starts afresh from that read). At the end the file starts over when `loop` is set
// (the first frame of the new round comes one frame period after the last);
// otherwise reads fail from then on. A video file has no camera controls:
// set() refuses everything.
class FileCapture final : public Capture {
public:
    FileCapture(const std::string& path, bool loop, double fallback_fps = 30.0);

    bool isOpened() const override;
    bool read(cv::Mat& frame) override;
    bool set(int prop, double value) override;
    double get(int prop) const override;
    std::string backend_name() const override { return "FILE"; }
    // The video's own time of the frame read last: the first frame's read
    // plus the frame times since, also when the reader falls behind and the
    // video slows down, so that the frames' times keep the picture's pace.
    std::optional<double> delivered_at() const override;

    // Every frame of the video file at `path` in turn, at once (no pacing),
    // decoded as a FileCapture decodes them; `each` gets an empty picture
    // for a frame that does not decode. False when the file cannot be
    // opened.
    static bool each_frame(const std::string& path, const std::function<void(const cv::Mat&)>& each);

    // Frames per second used for pacing at a constant rate.
    double frame_rate() const { return fps_; }
    // True once the file was found to have variable frame timing.
    bool variable_timing() const { return variable_timing_; }

protected:
    void release_device() override;

private:
    // Takes the next frame from the file (starting over at its end when
    // looping) without decoding it into a picture yet.
    bool grab_next();
    // The time from the previous frame to the one just taken.
    double step_to_grabbed();

    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::string path_;
    bool loop_;
    double fps_;
    bool started_ = false;
    double due_ = 0.0;
    double video_time_ = 0.0;  // delivered_at() of the frame read last
    double take_cost_ = -1.0;  // typical seconds to take a frame; -1 before the first
    bool variable_timing_ = false;
    double last_pts_ms_ = -1.0;  // container time of the frame read last
};

// Every open returns a new FileCapture of the same file.
class FileCaptureFactory final : public CaptureFactory {
public:
    FileCaptureFactory(std::string path, bool loop, double fallback_fps = 30.0);
    CapturePtr open(int index, int backend) override;
    CapturePtr open(int index) override;

private:
    std::string path_;
    bool loop_;
    double fallback_fps_;
};

// The factory in force in this process: the installed one, else one chosen
// by the settings (CAPTURE_SOURCE_FILE, CAPTURE_SOURCE_LOOP, CAM_FPS as the
// rate of a file that names none) at the moment of the call.
CaptureFactory& capture_factory();
// Installs a factory (not owned); nullptr goes back to the settings' choice.
void set_capture_factory(CaptureFactory* factory);

class ScopedCaptureFactory {
public:
    explicit ScopedCaptureFactory(CaptureFactory& f) { set_capture_factory(&f); }
    ~ScopedCaptureFactory() { set_capture_factory(nullptr); }
    ScopedCaptureFactory(const ScopedCaptureFactory&) = delete;
    ScopedCaptureFactory& operator=(const ScopedCaptureFactory&) = delete;
};

// Mean of all pixel values over every channel, on the 0..255 scale of an
// 8-bit image; 0.0 for an empty image.
double mean_brightness(const cv::Mat& frame);

}  // namespace capture
