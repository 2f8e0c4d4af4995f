/*
 * Answers the macOS camera interface from a shared script and logs each call there. Every
 * interface method goes through enter() first, which numbers and records the call and may throw;
 * the method then looks up or computes its answer, often from that number. The log and the
 * capturing state belong to the script, so they outlive the camera.
 */
#include "capture/testing/mac_camera_fake.h"

#include <algorithm>
#include <stdexcept>

#include "host/textforms.h"

namespace capture {

int MacCameraScript::count(const std::string& method) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        // The bracket keeps a shorter name from matching a longer one: "get" does not count
        // "get_frame", but "set_frame_rate" counts "set_frame_rate(30.0)".
        return c == method || c.rfind(method + "(", 0) == 0;
    }));
}

FakeMacCamera::FakeMacCamera(std::shared_ptr<MacCameraScript> script) : s_(std::move(script)) {
    ++s_->cameras_made;
}

int FakeMacCamera::enter(const std::string& method, const std::string& argument) {
    // Numbers belong to this camera object, so a second camera on the same script starts again
    // from 0, while calls keeps growing.
    const int n = numbers_[method]++;
    s_->calls.push_back(argument.empty() ? method : method + "(" + argument + ")");
    // Runs before the fail check, so a method it adds to fail already throws in this call. The
    // call is recorded by then either way.
    if (s_->before) s_->before(method, n);
    if (s_->fail.count(method)) throw std::runtime_error(method + " failed");
    return n;
}

host::List FakeMacCamera::list_devices() {
    enter("list_devices");
    return s_->devices;
}

std::optional<std::int64_t> FakeMacCamera::get_cv2_index_from_uid(const std::string& uid) {
    enter("get_cv2_index_from_uid", uid);
    auto it = s_->uid_index.find(uid);
    if (it == s_->uid_index.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> FakeMacCamera::cv2IndexFromAVFIndex(std::int64_t avf_index) {
    enter("cv2IndexFromAVFIndex", std::to_string(avf_index));
    auto it = s_->avf_index.find(avf_index);
    if (it == s_->avf_index.end()) return std::nullopt;
    return it->second;
}

void FakeMacCamera::select_device_from_cv2_index(std::int64_t cv_index) {
    enter("select_device_from_cv2_index", std::to_string(cv_index));
    s_->selected = cv_index;
}

bool FakeMacCamera::is_in_use_by_another_app() {
    const int n = enter("is_in_use_by_another_app");
    return s_->in_use ? s_->in_use(n) : false;
}

bool FakeMacCamera::start_capture() {
    const int n = enter("start_capture");
    const bool ok = s_->start ? s_->start(n) : true;
    // A refused start leaves capturing as it was.
    if (ok) s_->capturing = true;
    return ok;
}

void FakeMacCamera::stop_capture() {
    enter("stop_capture");
    s_->capturing = false;
}

std::optional<cv::Mat> FakeMacCamera::get_frame() {
    const int n = enter("get_frame");
    // Polls made while not capturing still use up numbers: after two of them, the first poll that
    // reaches frames passes n = 2.
    if (!s_->capturing || !s_->frames) return std::nullopt;
    return s_->frames(n);
}

host::Value FakeMacCamera::get_metadata() {
    const int n = enter("get_metadata");
    return s_->metadata ? s_->metadata(n) : host::Value(host::Dict{});
}

bool FakeMacCamera::set_frame_rate(double fps) {
    enter("set_frame_rate", host::real_repr(fps));
    // A refused rate is in the call record, but frame_rate keeps the last accepted value.
    if (s_->frame_rate_accepted) s_->frame_rate = fps;
    return s_->frame_rate_accepted;
}

bool FakeMacCamera::lock_auto_adjustments() {
    enter("lock_auto_adjustments");
    return s_->lock_accepted;
}

}  // namespace capture
