// The skin-calibration debug views, the configuration snapshot, and where
// the views draw.
//
// The pipeline itself never links a window toolkit: the image library's
// window module is built against Qt 5 and must stay out of the Qt 6
// application process. The worker executable installs the real windows
// (processes/debug_views_highgui.h); tests install a recording fake; without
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

// True when the image library's windows can open here: an X display that
// accepts a connection, a Wayland display whose socket answers when Qt is
// told to use it, or Qt told to draw without a screen ("offscreen",
// "minimal"). Otherwise false, with `why` saying what is missing: without a
// display the image library ends the process at its first window.
bool highgui_display_usable(std::string& why);

// The windows in force in this process.
DebugWindows& debug_windows();
// Replaces them; nullptr restores the default, which drops every picture.
// Not owned.
void set_debug_windows(DebugWindows* windows);

// Saves one post-configuration frame as "config_snapshot.png" in the folder
// CORVANE_SNAPSHOT_DIR names, for the archive of a test run; does nothing
// when the variable is unset or blank or there is no frame. The frame is
// written as it is, in BGR order. Every failure is printed, never thrown.
void save_config_snapshot(const cv::Mat* frame);
inline void save_config_snapshot(const cv::Mat& frame) { save_config_snapshot(&frame); }

// Temporary visual debug helper for skin calibration: shows `image` enlarged
// `scale` times (nearest neighbour) while ENABLE_SKIN_CALIBRATION_DEBUG_VIEW
// is on. Failures of the image library reach the caller.
void show_calibration_view(const std::string& window_name, const cv::Mat& image, int scale = 3);

// Shows N HSV samples (one row of three 8-bit values each) as an image of
// `tile_width` samples per row, black-padded, each sample enlarged to a
// `scale` x `scale` block.
void show_hsv_samples(const std::string& window_name, const cv::Mat& hsv_arr, int tile_width = 32, int scale = 8);

}  // namespace processes

