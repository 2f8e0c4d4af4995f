#include "processes/debug_views_highgui.h"

#include <opencv2/highgui.hpp>

#include "processes/debug_views.h"

namespace processes {
namespace {

class HighguiWindows final : public DebugWindows {
public:
    void show(const std::string& name, const cv::Mat& image) override { cv::imshow(name, image); }
    int wait_key(int ms) override { return cv::waitKey(ms); }
};

}  // namespace

void install_highgui_debug_windows() {
    static HighguiWindows windows;
    set_debug_windows(&windows);
}

}  // namespace processes
