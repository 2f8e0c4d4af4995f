// The direct provider of video input and image writing: the image library's
// own calls. Linked into every program but the worker executable, and built
// into the module that the worker loads (corvane-videoio.so).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "capture/video_io.h"

namespace capture {
namespace {

class OpenCvVideoSource final : public VideoSource {
public:
    bool open(int index, int backend) override { return cap_.open(index, backend); }
    bool open(const std::string& path) override { return cap_.open(path); }
    bool isOpened() const override { return cap_.isOpened(); }
    bool grab() override { return cap_.grab(); }
    bool retrieve(cv::Mat& frame) override { return cap_.retrieve(frame); }
    bool read(cv::Mat& frame) override { return cap_.read(frame); }
    bool set(int prop, double value) override { return cap_.set(prop, value); }
    double get(int prop) const override { return cap_.get(prop); }
    void release() override { cap_.release(); }
    std::string backend_name() const override { return cap_.getBackendName(); }

private:
    cv::VideoCapture cap_;
};

class OpenCvVideoIo final : public VideoIo {
public:
    std::unique_ptr<VideoSource> make_source() override {
        return std::make_unique<OpenCvVideoSource>();
    }
    bool write_image(const std::string& path, const cv::Mat& image) override {
        return cv::imwrite(path, image);
    }
};

}  // namespace

VideoIo& video_io() {
    static OpenCvVideoIo io;
    return io;
}

}  // namespace capture
