/*
 * Plays a camera from a test's script and records what was asked of it. The factory picks a maker
 * by backend and logs the resulting capture; each read then takes the next number, sleeps on the
 * host clock, asks the source and calls on_read.
 */
#include "capture/testing/camera_scripted.h"

#include <stdexcept>

#include "host/clock.h"

namespace capture {

ScriptedCapture::ScriptedCapture(FrameSource source, bool opened)
    : source_(std::move(source)), opened_(opened) {}

ScriptedCapture::FrameSource ScriptedCapture::solid(cv::Size size, cv::Scalar colour, int count) {
    return [size, colour, count](int n) -> std::optional<cv::Mat> {
        // With count 3, reads 0, 1 and 2 give frames and read 3 fails; a negative count never
        // ends.
        if (count >= 0 && n >= count) return std::nullopt;
        return cv::Mat(size, CV_8UC3, colour);
    };
}

bool ScriptedCapture::read(cv::Mat& frame) {
    // Counted before anything can fail, so reads on a closed capture and reads whose source throws
    // use up a number too.
    const int n = reads++;
    if (read_seconds > 0) host::clock().sleep(read_seconds);
    std::optional<cv::Mat> got;
    if (opened_ && source_) got = source_(n);
    if (on_read) on_read(n);
    if (got && !got->empty()) {
        frame = *got;
        return true;
    }
    frame.release();
    return false;
}

void ScriptedCapture::release_device() {
    ++releases;
    opened_ = false;
}

bool ScriptedCapture::set(int prop, double value) {
    // Throwing wins over refusing, and neither leaves a trace in sets or props.
    if (throw_on.count(prop)) throw std::runtime_error("property " + std::to_string(prop) + " failed");
    if (refuse_set.count(prop)) return false;
    sets.emplace_back(prop, value);
    props[prop] = value;
    return true;
}

double ScriptedCapture::get(int prop) const {
    if (throw_on.count(prop)) throw std::runtime_error("property " + std::to_string(prop) + " failed");
    auto it = props.find(prop);
    return it == props.end() ? missing_value : it->second;
}

std::shared_ptr<ScriptedCapture> ScriptedCaptureFactory::make(int index, int backend) {
    auto it = makers_.find(backend);
    std::shared_ptr<ScriptedCapture> cap =
        it != makers_.end() ? it->second(index) : nullptr;
    // A missing maker or a null result becomes an unopened capture, so callers never get null and
    // the attempt is still logged.
    if (!cap) cap = std::make_shared<ScriptedCapture>(ScriptedCapture::FrameSource{}, false);
    opens.push_back(Open{index, backend, cap});
    return cap;
}

CapturePtr ScriptedCaptureFactory::open(int index, int backend) { return make(index, backend); }

CapturePtr ScriptedCaptureFactory::open(int index) { return make(index, kNoBackend); }

}  // namespace capture
