// The module that holds the image library's windows, as the worker
// executable loads it on the first debug view: it must load without the
// worker's symbols and draw (offscreen here).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <opencv2/core.hpp>

#include "processes/debug_views_highgui.h"

namespace {

TEST(DebugViewModule, LoadsOnItsOwnAndShowsAPicture) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    void* module = ::dlopen(CORVANE_BINARY_DIR "/processes/corvane-debugview.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    using Entry = processes::DebugWindows* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "corvane_highgui_debug_windows"));
    ASSERT_NE(entry, nullptr) << ::dlerror();
    processes::DebugWindows* windows = entry();
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows, entry());  // one set of windows per process
    windows->show("0 - Frame", cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
    EXPECT_EQ(windows->wait_key(1), -1);
}

}  // namespace
