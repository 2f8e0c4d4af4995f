// Default settings of this area.
#include "settings/constants_defaults.h"

namespace app::defaults {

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
}

}  // namespace app::defaults
