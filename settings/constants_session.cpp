// Default settings of the session: the display loop, the virtual camera, the
// quality banner, the performance monitor, shutdown and the session upload.
// Times are seconds, sizes pixels, memory MiB.
#include "settings/constants_defaults.h"

namespace settings::defaults {

void session(host::Dict& d) {
    // Height of the camera picture the meter is sized for. The capture
    // stage asks the camera for CAM_WIDTH x CAM_HEIGHT at CAM_FPS (Motion
    // JPEG where the camera offers it: USB webcams give HD at 30 frames per
    // second only so); a camera that refuses keeps its own mode.
    d.set("CAM_HEIGHT", 720);
    d.set("CAM_WIDTH", 1280);

    // Per-camera profiles by model name (see session/camera_profile.h).
    d.set("CAMERA_PROFILES", host::Dict());

    // Published video: the size and rate of the virtual camera.
    d.set("VIRTUAL_CAM_WIDTH", 1280);
    d.set("VIRTUAL_CAM_HEIGHT", 720);
    d.set("VIRTUAL_CAM_FPS", 30);

    // Quality banner over the video: a problem shows once it has lasted
    // SHOW_AFTER, and the banner goes once the problem has been gone for
    // HIDE_AFTER. Capture warnings (dark or over-bright scene) are shown
    // at most once per session each.
    d.set("SHOW_QUALITY_BANNER", true);
    d.set("QUALITY_BANNER_SHOW_AFTER_SEC", 2.0);
    d.set("QUALITY_BANNER_HIDE_AFTER_SEC", 3.0);
    d.set("SURFACE_CAPTURE_WARNINGS", true);

    // Performance monitor of the display loop. The direct queue holds full
    // camera frames; the analysis queues hold messages whose estimated size
    // (bytes) feeds the memory backlog rule.
    d.set("PERF_MONITOR_ENABLED", true);
    d.set("PERF_STARTUP_GRACE_SEC", 10.0);
    d.set("PERF_DIRECT_Q_WARN_DEPTH", 10);
    d.set("PERF_WARN_SUSTAIN_SEC", 3.0);
    d.set("PERF_DIRECT_Q_CRITICAL_DEPTH", 90);
    d.set("PERF_CRITICAL_SUSTAIN_SEC", 10.0);
    d.set("PERF_PIPELINE_Q_WARN_DEPTH", 30);
    host::Dict item_bytes;
    item_bytes.set("P0->A", 110'000);       // a reduced camera frame
    item_bytes.set("PA->B", 1'000'000);     // records with four display images
    item_bytes.set("PB->C", 1'000'000);
    item_bytes.set("PC->display", 1'000'000);
    d.set("PERF_QUEUE_ITEM_BYTES", std::move(item_bytes));
    d.set("PERF_BACKLOG_MEMORY_LIMIT_MB", 1024);
    d.set("PERF_BACKLOG_SUSTAIN_SEC", 10.0);

    // A stage that makes no progress is reported after STAGE_STALL_WARN_SEC
    // and ends the session after STAGE_STALL_END_SEC; a session that finds
    // no face in NO_FACE_END_SEC of analysed video ends too.
    d.set("STAGE_STALL_WARN_SEC", 5.0);
    d.set("STAGE_STALL_END_SEC", 30.0);
    d.set("NO_FACE_END_SEC", 20.0);

    // Shutdown: how long each stage may take to finish after the stop.
    d.set("CAMERA_WORKER_JOIN_TIMEOUT_SEC", 5.0);
    d.set("WORKER_JOIN_TIMEOUT_SEC", 3.0);

    // Session upload: off, and no service configured. The address is the
    // only thing kept here; the user's token comes with the sign-in record
    // and is never stored in the settings.
    d.set("ENABLE_AWS_UPLOAD", false);
    d.set("SESSION_UPLOAD_URL", host::Value());
}

}  // namespace settings::defaults
