// Default settings of this area.
#include "settings/constants_defaults.h"

namespace settings::defaults {

void capture(host::Dict& d) {
    // A video file that stands in for the camera (the demo clip); empty: the
    // cameras themselves. CAPTURE_SOURCE_LOOP starts the file over at its end.
    d.set("CAPTURE_SOURCE_FILE", "");
    d.set("CAPTURE_SOURCE_LOOP", true);
    // Frames read while the camera's automatic controls settle, before they
    // are held.
    d.set("CAMERA_WARMUP_FRAMES", 5);
    // A settled picture darker than this mean pixel value (0..255) is
    // reported as a dark scene; on macOS, an automatic exposure below this
    // fraction of its target.
    d.set("CAMERA_DARK_SCENE_BRIGHTNESS", 40.0);
    d.set("MAC_DARK_SCENE_AE_FRACTION", 0.5);
    // A camera that has delivered no frame for this long is reported on the
    // console; between failed reads the capture stage waits this long.
    d.set("CAMERA_STALL_WARNING_SEC", 5.0);
    d.set("CAMERA_READ_RETRY_SEC", 0.01);
    // A camera that has delivered no frame for this long is lost: the
    // capture stage says so, naming it, and opens it again at this interval
    // until it delivers; the readout shows the measurement paused instead of
    // the last numbers. Three seconds are 90 frames at 30 per second: far
    // longer than any hitch of a working camera (an exposure change, a busy
    // USB bus, a dropped frame or two), yet short enough that nobody takes
    // a readout that stopped as live, and well inside STAGE_STALL_END_SEC,
    // after which a camera that never came back ends the session.
    d.set("CAMERA_LOST_SEC", 3.0);
}

}  // namespace settings::defaults
