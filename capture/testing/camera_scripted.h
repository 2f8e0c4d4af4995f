// Captures whose every answer a test chooses: frames made by a function of
// the read number, failed reads, failures of any call, properties held in a
// table, and a record of every call. Time passes only through host::clock(),
// so a FakeClock makes them fully deterministic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "capture/camera_capture.h"

namespace capture {

class ScriptedCapture final : public Capture {
public:
    // What read number n (from 0) gives: a frame, or none for a failed read.
    // Throwing from it makes read() throw.
    using FrameSource = std::function<std::optional<cv::Mat>(int n)>;

    explicit ScriptedCapture(FrameSource source = {}, bool opened = true);

    // A source of `count` frames (or endless with count < 0) of one colour.
    static FrameSource solid(cv::Size size, cv::Scalar colour, int count = -1);

    bool isOpened() const override { return opened_; }
    bool read(cv::Mat& frame) override;
    bool set(int prop, double value) override;
    double get(int prop) const override;
    std::string backend_name() const override { return backend; }

    // Seconds that each read takes (slept on host::clock() before it
    // returns), as a camera at that rate would.
    double read_seconds = 0.0;
    // Called after each read with its number, before read() returns.
    std::function<void(int n)> on_read;
    std::string backend = "V4L2";
    // Property values; get() of an absent one gives `missing_value`.
    std::map<int, double> props;
    double missing_value = -1.0;
    // Properties whose set() is refused, and whose get()/set() throws.
    std::set<int> refuse_set;
    std::set<int> throw_on;

    // What happened.
    int reads = 0;
    int releases = 0;
    std::vector<std::pair<int, double>> sets;

protected:
    void release_device() override;

private:
    FrameSource source_;
    bool opened_;
};

// Hands out captures by backend (cv::CAP_*; kNoBackend for an open by index
// alone) and records every open.
class ScriptedCaptureFactory final : public CaptureFactory {
public:
    static constexpr int kNoBackend = -1;
    using Maker = std::function<std::shared_ptr<ScriptedCapture>(int index)>;

    // The maker for an open through `backend`; an open without one gives an
    // unopened capture.
    void on(int backend, Maker maker) { makers_[backend] = std::move(maker); }

    CapturePtr open(int index, int backend) override;
    CapturePtr open(int index) override;

    struct Open {
        int index;
        int backend;
        std::shared_ptr<ScriptedCapture> capture;
    };
    std::vector<Open> opens;

private:
    std::shared_ptr<ScriptedCapture> make(int index, int backend);
    std::map<int, Maker> makers_;
};

}  // namespace capture
