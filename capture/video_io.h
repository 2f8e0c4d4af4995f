// Video input and image writing as the rest of the program reaches them.
//
// The image library's video input and image codecs bring some two hundred
// shared libraries with them (media frameworks, raster formats), which cost
// every process that loads them memory of its own. So they are reached
// through this seam, and the provider behind it is chosen when a program is
// linked:
//  - the direct one (video_io_opencv.cpp) calls the libraries themselves; the
//    tests and most benchmarks link it;
//  - the worker executable, the application and the session benchmark link
//    the one in video_io_loader.cpp instead, which loads the module
//    corvane-videoio.so from beside the executable on first use. Only the
//    processes that read video (the capture stage; the application when it
//    checks a video file before a session) or write an image (a debug
//    snapshot) ever load it; when it cannot be loaded, every use throws,
//    naming the module and why.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

namespace capture {

// One video source as the image library opens it: a camera by index, a video
// file or an image sequence by path. The calls behave as the library's
// cv::VideoCapture calls of the same names.
class VideoSource {
public:
    virtual ~VideoSource() = default;

    // A camera by index through `backend` (cv::CAP_*; cv::CAP_ANY lets the
    // library choose).
    virtual bool open(int index, int backend) = 0;
    // A video file or an image sequence.
    virtual bool open(const std::string& path) = 0;
    virtual bool isOpened() const = 0;
    virtual bool grab() = 0;
    virtual bool retrieve(cv::Mat& frame) = 0;
    virtual bool read(cv::Mat& frame) = 0;
    virtual bool set(int prop, double value) = 0;
    virtual double get(int prop) const = 0;
    virtual void release() = 0;
    // The backend's name; throws (cv::Exception) when the source is not open.
    virtual std::string backend_name() const = 0;
};

class VideoIo {
public:
    virtual ~VideoIo() = default;
    // A new, unopened source; never null.
    virtual std::unique_ptr<VideoSource> make_source() = 0;
    // Writes `image` to `path` in the format its extension names; false when
    // the library refused.
    virtual bool write_image(const std::string& path, const cv::Mat& image) = 0;
};

// The provider linked into this program (defined by the provider's library).
VideoIo& video_io();

inline std::unique_ptr<VideoSource> make_video_source() { return video_io().make_source(); }
inline bool write_image(const std::string& path, const cv::Mat& image) {
    return video_io().write_image(path, image);
}

}  // namespace capture
