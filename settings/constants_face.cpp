// Default settings of this area.
#include "settings/constants_defaults.h"

namespace settings::defaults {

void face(host::Dict& d) {
    // The face detector runs on every this-many analysed frames (and whenever
    // the face is lost); on the frames between, the face is followed from its
    // own landmarks. 1: the detector runs on every frame. Once a second at
    // 30 fps: a detection costs several frames' worth of following, and on a
    // busy machine each one made the stage pass over frames.
    d.set("FACE_DETECT_INTERVAL_FRAMES", 30);
    // The detector searches a copy of the analysis frame reduced to at most
    // this many rows; rectangles are mapped back to the analysis frame, where
    // the landmarks are placed. 0: the analysis frame itself.
    d.set("FACE_DETECT_MAX_ROWS", 240);
}

}  // namespace settings::defaults
