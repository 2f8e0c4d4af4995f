// The entry of corvane-videoio.so, the module through which the worker
// executable reaches video input and image writing. The module is built with
// its own symbols hidden, so the provider below is the direct one compiled
// into it, not the worker's.
#include "capture/video_io.h"

extern "C" __attribute__((visibility("default"))) capture::VideoIo* corvane_video_io() {
    return &capture::video_io();
}
