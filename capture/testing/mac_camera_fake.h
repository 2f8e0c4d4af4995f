// A macOS camera whose answers a test scripts: the frames each poll gets, the
// in-use answers, start refusals, sensor values, and a failure of any call.
// The script and the record of calls live in a shared MacCameraScript, so a
// test keeps them while the stage owns the camera object:
//
//   auto script = std::make_shared<capture::MacCameraScript>();
//   script->frames = [](int n) -> std::optional<cv::Mat> { ... };
//   capture::ScopedMacCameraFactory use([script] {
//       return std::make_unique<capture::FakeMacCamera>(script);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/mac_camera.h"

namespace capture {

struct MacCameraScript {
    // Each takes the number of the call of that method (from 0).
    std::function<std::optional<cv::Mat>(int n)> frames;  // none: no frame ready
    std::function<bool(int n)> in_use;                    // default: false
    std::function<bool(int n)> start;                     // default: true
    std::function<host::Value(int n)> metadata;           // default: an empty map

    std::map<std::string, std::int64_t> uid_index;  // unique identifier -> capture index
    std::map<std::int64_t, std::int64_t> avf_index; // list position -> capture index
    host::List devices;
    bool frame_rate_accepted = true;
    bool lock_accepted = true;

    // Methods that throw std::runtime_error("<method> failed") on every call.
    std::set<std::string> fail;
    // Called first in every call with the method's name and the call's
    // number; it may throw, or change the script.
    std::function<void(const std::string& method, int n)> before;

    // Record: every call as "method" or "method(argument)", in order.
    std::vector<std::string> calls;
    int count(const std::string& method) const;
    bool capturing = false;
    std::int64_t selected = -1;
    double frame_rate = 0.0;
    int cameras_made = 0;
};

class FakeMacCamera final : public MacCamera {
public:
    explicit FakeMacCamera(std::shared_ptr<MacCameraScript> script);

    host::List list_devices() override;
    std::optional<std::int64_t> get_cv2_index_from_uid(const std::string& uid) override;
    std::optional<std::int64_t> cv2IndexFromAVFIndex(std::int64_t avf_index) override;
    void select_device_from_cv2_index(std::int64_t cv_index) override;
    bool is_in_use_by_another_app() override;
    bool start_capture() override;
    void stop_capture() override;
    std::optional<cv::Mat> get_frame() override;
    host::Value get_metadata() override;
    bool set_frame_rate(double fps) override;
    bool lock_auto_adjustments() override;

private:
    // Records the call and runs the failure script; returns the call's number.
    int enter(const std::string& method, const std::string& argument = {});

    std::shared_ptr<MacCameraScript> s_;
    std::map<std::string, int> numbers_;
};

}  // namespace capture
