// Where the calibration debug views draw.
//
// The pipeline itself never links a window toolkit: the image library's
// window module is built against Qt 5 and must stay out of the Qt 6
// application process. The worker executable installs the real windows
// (processes/highgui_windows.h); tests install a recording fake; without
// either, pictures are dropped.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace processes {

class DebugWindows {
public:
    virtual ~DebugWindows() = default;
    // Shows `image` in the window of that name, creating it on first use.
    virtual void show(const std::string& name, const cv::Mat& image) = 0;
    // Lets the windows draw; waits at most `ms` milliseconds for a key and
    // returns it (-1 for none).
    virtual int wait_key(int ms) = 0;
};

// The windows in force in this process.
DebugWindows& debug_windows();
// Replaces them; nullptr restores the default, which drops every picture.
// Not owned.
void set_debug_windows(DebugWindows* windows);

}  // namespace processes
