// Virtual-camera writers: where the session publishes its composited video.
//
// A writer is opened at a fixed picture size and frame rate and then takes
// one RGB (or BGR) picture per published frame. WindowsVirtualCamera fills the
// "OBSVirtualCamVideo" shared-memory video queue that the Corvane camera
// filter reads in every video program that opens the camera: on Windows the
// named file mapping, elsewhere a POSIX shared-memory object with the same
// layout (virtual_camera/common/shared_queue.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace corvane::vcam {

class QueueWriter;

class VirtualCamera {
public:
    virtual ~VirtualCamera() = default;
    // Name of the backend the writer publishes through, when it tells one.
    virtual std::optional<std::string> backend() const { return std::nullopt; }
    // Publishes one 8-bit, three-channel RGB picture.
    virtual void send(const cv::Mat& rgb) = 0;
    // Publishes one 8-bit, three-channel BGR picture (the camera's channel
    // order). This default hands an RGB copy to send(); a writer that
    // converts pictures itself takes the BGR picture as it is.
    virtual void send_bgr(const cv::Mat& bgr);
    // Returns when the writer's next frame is due.
    virtual void sleep_until_next_frame() = 0;
    // Releases the writer; later calls do nothing.
    virtual void close() = 0;
};

// Opens a writer of width x height pixels at fps frames per second; throws
// when it cannot be opened.
using VirtualCameraClass =
    std::function<std::unique_ptr<VirtualCamera>(int width, int height, double fps)>;

// Paces a stream of frames at a fixed rate on host::clock(): each wait()
// returns when the next frame is due. A caller that falls more than one
// frame behind starts a new schedule instead of rushing to catch up.
class ClockPacer {
public:
    explicit ClockPacer(double fps);
    void wait();
    double period() const { return period_; }

private:
    double period_;
    std::optional<double> next_;
};

// Converts an 8-bit RGB picture into the NV12 picture of the video queue:
// `dst` holds width * height luma bytes followed by width * ceil(height / 2)
// bytes of interleaved U, V pairs. A picture of another size is scaled to
// fit inside width x height with its aspect kept, centred, with black bands.
// The colours are the inverse of the camera filter's conversion (full-range
// luma, BT.601 chroma), so a flat colour comes back within two levels. The
// picture is written as it is seen: the filter mirrors it for the preview of
// the video programs.
void rgb_to_nv12(const cv::Mat& rgb, int width, int height, std::uint8_t* dst);
// The same for an 8-bit BGR picture, with the same bytes as rgb_to_nv12
// gives for that picture in RGB order, and no RGB copy made.
void bgr_to_nv12(const cv::Mat& bgr, int width, int height, std::uint8_t* dst);

// What rgb_to_nv12 and bgr_to_nv12 do, keeping its working pictures from one
// frame to the next. A BGR picture of the queue's size is converted where it
// lies; a larger one of the same aspect is scaled and converted a band of
// rows at a time (when its rows and the queue's divide into bands of a few
// rows, else whole), so no picture of the queue's size is made on the way;
// any other is scaled onto a kept canvas whose bands stay black.
class Nv12Converter {
public:
    void convert(const cv::Mat& picture, bool bgr, int width, int height, std::uint8_t* dst);

private:
    // A BGR picture of one and a half times the queue's size, two rows from
    // every three.
    void shrink_by_3_to_2(const cv::Mat& bgr, int width, int height, std::uint8_t* dst);
    // A BGR picture of the queue's aspect, scaled `band` rows at a time.
    void scale_in_bands(const cv::Mat& bgr, int band, int interpolation, int width, int height, std::uint8_t* dst);
    // The BGR rows in band_ as rows y onwards of the queue's picture.
    void band_to_nv12(int y, int rows, int width, int height, std::uint8_t* dst) const;
    // A picture smaller than the queue (even sizes, placed at even
    // offsets), converted at its own size and enlarged plane by plane
    // into `at`, black around it.
    void enlarge_in_planes(const cv::Mat& picture, bool bgr, const cv::Rect& at, int width, int height,
                           std::uint8_t* dst);
    // Sets every sample of `plane` outside `at` to `value`.
    static void fill_around(cv::Mat& plane, const cv::Rect& at, const cv::Scalar& value);

    cv::Mat canvas_;                   // a fitted picture between black bands
    cv::Rect picture_at_;              // where the picture lies on the canvas
    cv::Mat band_;                     // a band of scaled rows
    std::vector<std::uint16_t> sums_;  // weighted sums of two source rows
    std::vector<std::uint8_t> planes_;  // two shrunk rows, a plane per channel, and three source rows split
    std::vector<std::uint8_t> small_;   // a smaller picture in NV12 at its own size
};

// The shared-memory video queue writer.
class WindowsVirtualCamera final : public VirtualCamera {
public:
    // The queue's name on this system: "OBSVirtualCamVideo" on Windows;
    // elsewhere a POSIX shared-memory name that is new for every writer
    // ("/OBSVirtualCamVideo.<pid>.<unpredictable digits>", owner-only).
    // Elsewhere opening fails when an object of that name exists already;
    // on Windows a queue that a video program still holds open is taken
    // over when its layout fits, and refused with the reason otherwise
    // (QueueWriter).
    WindowsVirtualCamera(int width, int height, double fps);
    WindowsVirtualCamera(int width, int height, double fps, std::string queue_name);
    ~WindowsVirtualCamera() override;
    WindowsVirtualCamera(const WindowsVirtualCamera&) = delete;
    WindowsVirtualCamera& operator=(const WindowsVirtualCamera&) = delete;

    std::optional<std::string> backend() const override;
    void send(const cv::Mat& rgb) override;
    void send_bgr(const cv::Mat& bgr) override;
    void sleep_until_next_frame() override;
    void close() override;

    const std::string& queue_name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Frames published so far.
    std::uint32_t frames_sent() const { return sent_; }

private:
    void publish(const cv::Mat& picture, bool bgr);

    std::string name_;
    int width_;
    int height_;
    ClockPacer pacer_;
    std::unique_ptr<QueueWriter> queue_;
    Nv12Converter converter_;
    std::uint32_t sent_ = 0;
};

// A fresh POSIX shared-memory name for a writer of this process.
std::string new_queue_name();

// Removes the queues of this user whose writer process has ended without
// removing them (it crashed or was killed); those of running processes stay.
// Every writer does this before it creates its own queue.
void remove_stale_queues();

}  // namespace corvane::vcam
