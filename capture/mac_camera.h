// The macOS camera as the capture stage drives it: device selection by
// capture index, device unique identifier or position in the macOS device
// list, start and stop, a poll for the newest frame, whether another
// application holds the camera, and the camera's sensor values.
//
// The stage creates its camera through make_mac_camera(). Tests install a
// factory of scripted cameras (capture/testing/mac_camera_fake.h). Without one, the
// camera is a MacCapture: the same interface over this system's own capture
// (capture/camera_capture.h), so the macOS branch of the pipeline also runs where
// no AVFoundation camera exists (a Linux webcam, the demo clip).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "capture/camera_capture.h"
#include "host/value.h"

namespace capture {

class MacCamera {
public:
    virtual ~MacCamera() = default;

    // Descriptions of the cameras found (one map per device).
    virtual host::List list_devices() = 0;
    // The capture index of the device with that unique identifier, or none.
    virtual std::optional<std::int64_t> get_cv2_index_from_uid(const std::string& uid) = 0;
    // The capture index of the device at that position of the macOS device
    // list, or none.
    virtual std::optional<std::int64_t> cv2IndexFromAVFIndex(std::int64_t avf_index) = 0;
    // Makes that device the one to capture from.
    virtual void select_device_from_cv2_index(std::int64_t cv_index) = 0;
    // True while another application uses the selected camera; cheap enough
    // to ask on every frame.
    virtual bool is_in_use_by_another_app() = 0;
    // Starts capturing from the selected device; may follow stop_capture().
    virtual bool start_capture() = 0;
    virtual void stop_capture() = 0;
    // Returns at once: the newest frame (8-bit BGR) not yet returned, or
    // none when no new frame is ready.
    virtual std::optional<cv::Mat> get_frame() = 0;
    // The current sensor values (AEAverage, AETarget, AGC, LuxLevel,
    // ispDGain, sensorDGain, ConversionGain) as a map, or an empty map or
    // false when none are available.
    virtual host::Value get_metadata() = 0;

    // Used by the camera helpers (capture/camera_control.h).
    // Asks for that many frames per second; false when refused.
    virtual bool set_frame_rate(double fps) = 0;
    // Holds exposure, white balance and focus where the automatic control
    // has brought them; false when refused.
    virtual bool lock_auto_adjustments() = 0;
};

using MacCameraFactory = std::function<std::unique_ptr<MacCamera>()>;

// A new camera object from the factory in force.
std::unique_ptr<MacCamera> make_mac_camera();
// Installs a factory; an empty one goes back to the default (MacCapture).
void set_mac_camera_factory(MacCameraFactory factory);

class ScopedMacCameraFactory {
public:
    explicit ScopedMacCameraFactory(MacCameraFactory f) { set_mac_camera_factory(std::move(f)); }
    ~ScopedMacCameraFactory() { set_mac_camera_factory({}); }
    ScopedMacCameraFactory(const ScopedMacCameraFactory&) = delete;
    ScopedMacCameraFactory& operator=(const ScopedMacCameraFactory&) = delete;
};

// The macOS camera interface over a Capture from capture_factory(): capture
// index, unique identifier (the index written in decimal) and list position
// all name device index N; no other application ever holds the camera; a
// reader thread keeps the newest frame for get_frame(). Sensor values are
// not available (get_metadata() gives an empty map).
class MacCapture final : public MacCamera {
public:
    MacCapture();
    ~MacCapture() override;

    host::List list_devices() override;
    std::optional<std::int64_t> get_cv2_index_from_uid(const std::string& uid) override;
    std::optional<std::int64_t> cv2IndexFromAVFIndex(std::int64_t avf_index) override;
    void select_device_from_cv2_index(std::int64_t cv_index) override;
    bool is_in_use_by_another_app() override { return false; }
    bool start_capture() override;
    void stop_capture() override;
    std::optional<cv::Mat> get_frame() override;
    host::Value get_metadata() override { return host::Dict{}; }
    bool set_frame_rate(double fps) override;
    bool lock_auto_adjustments() override { return false; }

private:
    struct Reader;
    std::int64_t index_ = 0;
    double fps_ = 0.0;
    std::unique_ptr<Reader> reader_;
};

}  // namespace capture
