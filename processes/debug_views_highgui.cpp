// The image library's own windows, built as a module that the worker loads
// only when a debug view is first shown: the window module pulls in Qt 5
// and its dependencies, which no worker needs otherwise.
#include "processes/debug_views_highgui.h"

#include <opencv2/highgui.hpp>

namespace processes {
namespace {

class HighguiWindows final : public DebugWindows {
public:
    void show(const std::string& name, const cv::Mat& image) override { cv::imshow(name, image); }
    int wait_key(int ms) override { return cv::waitKey(ms); }
};

}  // namespace
}  // namespace processes

extern "C" processes::DebugWindows* corvane_highgui_debug_windows() {
    static processes::HighguiWindows windows;
    return &windows;
}
