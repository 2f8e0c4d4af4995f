// Runs the face and skin stage inside the test process: frames come from a
// scripted feed, messages go to a collector, time is a fake clock that moves
// with every frame taken, and the detector and landmark model can be
// scripted.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/constants.h"
#include "face/face_detector.h"
#include "host/clock.h"
#include "host/event.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "tests/support/face_fixtures.h"

namespace face_test {

// Collects what is written to a file descriptor (1: standard output,
// 2: standard error) while it lives, child processes included.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~FdCapture() {
        restore();
        if (file_) std::fclose(file_);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// What the test queues share: a list of items, and a count of releases.
class ListQueue : public host::PipelineQueue {
public:
    int released = 0;
    bool empty() override { return items_.empty(); }
    bool full() override { return false; }
    std::int64_t qsize() override { return static_cast<std::int64_t>(items_.size()); }
    void close() override {}
    void join_thread() override {}
    void cancel_join_thread() override { ++released; }
    host::Value save(host::ArgWriter&) const override { return {}; }

protected:
    std::deque<host::Value> items_;
};

// A clock that moves only when frames are taken or the stage sleeps; a
// hook can act on every sleep (for example to end a pause).
class StageClock : public host::FakeClock {
public:
    std::function<void(int)> on_sleep;
    int sleeps = 0;
    void sleep(double seconds) override {
        advance(seconds);
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
    }
};

// The analysis queue as the stage sees it: scripted items from a live
// camera. An item arrives when a blocking get asks for it, which moves the
// clock by `step` seconds first; a non-blocking get finds nothing waiting
// (Empty, the clock stays). An item added as waiting has already arrived
// behind the one before it: any get takes it at once. A blocking get on an
// empty feed waits out its time-out on the clock and reports Empty; without
// a time-out it fails the test instead of hanging. qsize() counts the items
// that have arrived and wait, as a queue would. `on_get` sees each item's
// index as it is taken.
class FeedQueue final : public ListQueue {
public:
    FeedQueue(StageClock& clock, double step) : clock_(clock), step_(step) {}

    void add(const host::Value& item, bool waiting = false) {
        items_.push_back(item);
        waiting_.push_back(waiting);
        stamp_on_arrival_.push_back(false);
    }
    // A frame whose capture time is `capture_time`, or, without one, the
    // clock's monotonic time when it arrives (as a camera stamps it).
    void add_frame(const cv::Mat& frame, bool waiting = false, std::optional<double> capture_time = std::nullopt) {
        add(host::encode(processes::CaptureMessage{true, frame, capture_time.value_or(0.0)}), waiting);
        stamp_on_arrival_.back() = !capture_time;
    }
    void add_end(bool waiting = false) { add(host::encode(processes::CaptureMessage{false, std::nullopt}), waiting); }

    std::function<void(int)> on_get;
    std::function<void()> on_empty;
    int taken = 0;

    host::Value get(bool block = true, host::Timeout timeout = std::nullopt) override {
        if (items_.empty()) {
            if (on_empty) on_empty();
            if (!block || timeout) {
                clock_.advance(block ? timeout.value_or(0.0) : 0.0);
                throw host::Empty();
            }
            throw std::runtime_error("the test feed ran dry");
        }
        if (!waiting_.front()) {
            if (!block) throw host::Empty();
            clock_.advance(step_);
        }
        host::Value item = items_.front();
        if (stamp_on_arrival_.front()) {
            processes::CaptureMessage m = host::decode<processes::CaptureMessage>(item);
            m.capture_time = clock_.monotonic();
            item = host::encode(m);
        }
        items_.pop_front();
        waiting_.pop_front();
        stamp_on_arrival_.pop_front();
        if (on_get) on_get(taken);
        ++taken;
        return item;
    }
    host::Value get_nowait() override { return get(false); }
    std::int64_t qsize() override {
        std::int64_t n = 0;
        while (n < static_cast<std::int64_t>(waiting_.size()) && waiting_[static_cast<std::size_t>(n)]) ++n;
        return n;
    }
    void put(const host::Value&, bool = true, host::Timeout = std::nullopt) override {
        throw std::logic_error("the stage never puts on its input queue");
    }
    void put_nowait(const host::Value& v) override { put(v); }

private:
    StageClock& clock_;
    double step_;
    std::deque<bool> waiting_;
    std::deque<bool> stamp_on_arrival_;
};

// An output or telemetry queue that keeps what is put on it, with the
// number of feed items taken at the moment of each put.
class Collector final : public ListQueue {
public:
    explicit Collector(const FeedQueue* feed = nullptr) : feed_(feed) {}

    const std::deque<host::Value>& items() const { return items_; }
    std::vector<int> taken_at_put;

    void put(const host::Value& item, bool = true, host::Timeout = std::nullopt) override {
        items_.push_back(item);
        taken_at_put.push_back(feed_ ? feed_->taken : -1);
    }
    void put_nowait(const host::Value& item) override { put(item); }
    host::Value get(bool = true, host::Timeout = std::nullopt) override { throw host::Empty(); }
    host::Value get_nowait() override { throw host::Empty(); }

    std::vector<processes::AnalysisMessage> messages() const {
        std::vector<processes::AnalysisMessage> out;
        for (const host::Value& v : items_) out.push_back(host::decode<processes::AnalysisMessage>(v));
        return out;
    }

private:
    const FeedQueue* feed_;
};

// Detector results chosen by the test: `script(call, gray)` gives the result
// of each run, counted from 0.
class ScriptedDetector final : public face::FaceDetector {
public:
    std::function<face::FaceDetections(int, const cv::Mat&)> script;
    int calls = 0;
    face::FaceDetections run(const cv::Mat& gray, int upsample, double threshold) override {
        EXPECT_EQ(upsample, 1);
        EXPECT_EQ(threshold, 0.8);
        return script(calls++, gray);
    }
};

inline face::FaceDetections faces(int count, double score = 1.5, face::FaceRect rect = {70, 40, 140, 110}) {
    face::FaceDetections d;
    for (int i = 0; i < count; ++i) {
        d.rects.push_back(rect);
        d.scores.push_back(score);
        d.idx.push_back(0);
    }
    return d;
}

// The same landmarks in every rectangle, or those `script(call)` gives for
// each call, counted from 0.
class FixedLandmarks final : public face::LandmarkPredictor {
public:
    explicit FixedLandmarks(std::function<std::vector<cv::Point>(int)> script = {}) : script_(std::move(script)) {}
    face::FaceShape predict(const cv::Mat&, const face::FaceRect& rect) override {
        return face::FaceShape{rect, script_ ? script_(calls_++) : synthetic_landmarks()};
    }
    unsigned long num_parts() const override { return 68; }

private:
    std::function<std::vector<cv::Point>(int)> script_;
    int calls_ = 0;
};

// The models the stage gets: the scripted detector or dlib's, the fixed
// landmarks or dlib's model (loaded once per test binary).
class TestModels final : public face::FaceModels {
public:
    bool real_detector = false;
    bool real_landmarks = false;
    std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
    std::vector<std::string> loaded_paths;
    // The fixed landmarks' points for each call, when set.
    std::function<std::vector<cv::Point>(int)> landmark_script;

    std::unique_ptr<face::FaceDetector> make_detector() override;
    std::unique_ptr<face::LandmarkPredictor> load_predictor(const std::string& path) override;
};

// Everything one in-process run of the stage needs.
struct StageRun {
    explicit StageRun(double step = 1.0 / 30.0);
    ~StageRun();

    // The scripted detector answers for every pass, so the detector runs on
    // every frame (FACE_DETECT_INTERVAL_FRAMES 1) unless a test asks for the
    // session's own schedule with this.
    void follow_faces_as_configured();

    // Runs the stage to its end; returns what it wrote on standard output.
    // A failure that ends the stage is kept in `failure`.
    std::string run();
    std::string failure;
    std::vector<processes::AnalysisMessage> messages() const { return output->messages(); }

    StageClock clock;
    host::ScopedClock scoped{clock};
    std::shared_ptr<FeedQueue> feed;
    std::shared_ptr<Collector> output;
    std::shared_ptr<Collector> telemetry;
    host::EventPtr pause_event = std::make_shared<host::Event>();
    host::EventPtr stop_event = std::make_shared<host::Event>();
    std::optional<capture::CameraProfile> camera_profile;
    // The stage while run() runs it (its options can be changed meanwhile).
    processes::FaceStage* running = nullptr;
    bool debug_pictures = false;  // the display record's pictures, as for the session's debug views
    TestModels models;

private:
    host::Value configured_detect_interval_;
};

}  // namespace face_test
