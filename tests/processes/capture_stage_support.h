// What the capture stage tests share: a queue that records every call, a
// clock that can act on its sleeps, and a fixture that runs the stage in this
// process with injected captures and a fake clock.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "capture/camera_capture.h"
#include "settings/constants.h"
#include "host/clock.h"
#include "host/event.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "tests/processes/support.h"

namespace capture_test {

using processes_test::StdoutCapture;
using processes_test::TempDir;

// What the capture stage's console lines start with.
inline const std::string P = "Process0Worker.run() - ";

// An in-process queue that remembers how it was used.
class RecordingQueue final : public host::PipelineQueue {
public:
    struct Put {
        host::Value item;
        bool blocking;
        double time;  // host::clock() at the put
    };

    std::deque<host::Value> items;
    std::vector<Put> puts;  // every accepted put, in order
    int takes = 0;
    int releases = 0;
    bool fail_put = false;
    bool fail_take = false;
    bool qsize_fails = false;
    // When set, the size this queue reports: the items a reader elsewhere
    // has left waiting (the recorded items stay for the test to read).
    std::optional<std::int64_t> waiting;
    // Called after every accepted put.
    std::function<void(const host::Value&)> on_put;

    void put(const host::Value& item, bool block = true,
             host::Timeout = std::nullopt) override {
        if (fail_put) throw std::runtime_error("put failed");
        items.push_back(item);
        puts.push_back(Put{item, block, host::clock().time()});
        if (on_put) on_put(item);
    }
    void put_nowait(const host::Value& item) override { put(item, false); }
    host::Value get(bool = true, host::Timeout = std::nullopt) override {
        if (fail_take) throw std::runtime_error("take failed");
        if (items.empty()) throw host::Empty();
        host::Value v = items.front();
        items.pop_front();
        ++takes;
        return v;
    }
    host::Value get_nowait() override { return get(false); }
    bool empty() override { return items.empty(); }
    bool full() override { return false; }
    std::int64_t qsize() override {
        if (qsize_fails) throw host::NotImplementedError("no size on this platform");
        if (waiting) return *waiting;
        return static_cast<std::int64_t>(items.size());
    }
    void close() override {}
    void join_thread() override {}
    void cancel_join_thread() override { ++releases; }
    host::Value save(host::ArgWriter&) const override { return {}; }
};

inline bool is_unavailable(const host::Value& v) {
    return host::identical(v, host::encode(processes::CAMERA_UNAVAILABLE));
}

// A fake clock whose sleeps can also act (clear a pause, stop the stage).
class ActingClock final : public host::FakeClock {
public:
    using FakeClock::FakeClock;
    std::function<void(double seconds)> on_sleep;
    int sleeps = 0;
    void sleep(double seconds) override {
        ++sleeps;
        FakeClock::sleep(seconds);
        if (on_sleep) on_sleep(seconds);
    }
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// The line right after the first `line`, or none.
inline std::optional<std::string> line_after(const std::vector<std::string>& lines,
                                             const std::string& line) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == line) return lines[i + 1];
    return std::nullopt;
}

inline int count_lines(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

// A frame whose every value is `level`, and one of 10x10 pixels whose values
// average exactly `hundredths` / 100 over all pixels and channels.
inline cv::Mat flat_frame(int level, cv::Size size = {64, 48}) {
    return cv::Mat(size, CV_8UC3, cv::Scalar::all(level));
}
inline cv::Mat frame_averaging(int hundredths) {
    // 300 values summing to 3 * hundredths.
    cv::Mat f(10, 10, CV_8UC3);
    int left = 3 * hundredths;
    for (int i = 0; i < 300; ++i) {
        const int v = left / (300 - i);
        f.data[i] = static_cast<uchar>(v);
        left -= v;
    }
    return f;
}

// Collects the standard output (or, given 2, the standard error) of the
// worker processes started inside capture(); this process's own output is not
// redirected otherwise.
class ChildOutput {
public:
    explicit ChildOutput(int fd = 1) : fd_(fd), file_(std::tmpfile()) {
        if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    }
    ~ChildOutput() { std::fclose(file_); }
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    template <typename Start>
    void capture(Start&& start) {
        std::fflush(fd_ == 2 ? stderr : stdout);
        const int saved = dup(fd_);
        dup2(fileno(file_), fd_);
        struct Restore {
            int saved, fd;
            ~Restore() {
                dup2(saved, fd);
                close(saved);
            }
        } restore{saved, fd_};
        start();
    }

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fd_;
    std::FILE* file_;
};

// A frame that carries `number` (0..255) as eight dark or bright blocks, which
// survive lossy coding and the analysis downscale.
inline cv::Mat numbered_frame(int number, cv::Size size = {320, 240}) {
    cv::Mat f(size, CV_8UC3);
    const int bw = size.width / 4, bh = size.height / 2;
    for (int bit = 0; bit < 8; ++bit) {
        const cv::Rect block((bit % 4) * bw, (bit / 4) * bh, bw, bh);
        f(block).setTo(cv::Scalar::all(((number >> bit) & 1) ? 230 : 60));
    }
    return f;
}

inline int frame_number(const cv::Mat& f) {
    const int bw = f.cols / 4, bh = f.rows / 2;
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const cv::Rect centre((bit % 4) * bw + bw / 4, (bit / 4) * bh + bh / 4, bw / 2, bh / 2);
        if (cv::mean(f(centre))[1] > 145) n |= 1 << bit;
    }
    return n;
}

// A Motion-JPEG clip of `count` numbered frames.
inline void write_numbered_clip(const std::string& path, int count, double fps,
                                cv::Size size = {320, 240}) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + path);
    for (int i = 0; i < count; ++i) writer.write(numbered_frame(i, size));
}

// Runs CaptureStage::run in this process on recording queues, with a fake
// clock and the settings reset; standard output is collected per run.
class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::Constants::reset_defaults();
        unsetenv("CORVANE_CAPTURE_BACKEND");
        unsetenv("CORVANE_SNAPSHOT_DIR");
        direct = std::make_shared<RecordingQueue>();
        direct->waiting = 0;  // a display loop that keeps up
        analysis = std::make_shared<RecordingQueue>();
        telemetry = std::make_shared<RecordingQueue>();
        pause = std::make_shared<host::Event>();
        stop = std::make_shared<host::Event>();
    }
    void TearDown() override {
        settings::Constants::reset_defaults();
        unsetenv("CORVANE_CAPTURE_BACKEND");
        unsetenv("CORVANE_SNAPSHOT_DIR");
    }

    std::unique_ptr<processes::CaptureStage> make_worker(capture::CameraSource source,
                                                         std::optional<capture::CameraProfile> profile = {}) {
        // Some tests set what the rules refuse (a camera rate of 0, a factor
        // of 2.5) to see what the stage does with it.
        return std::make_unique<processes::CaptureStage>(direct, analysis, pause, stop, std::move(source), telemetry,
                                                         std::move(profile),
                                                         settings::read_capture_options(settings::Rules::as_set));
    }

    // Runs the stage to its end; its lines are in `lines`, a failure that
    // left run() in `failure`.
    void run_stage(capture::CameraSource source = 0, std::optional<capture::CameraProfile> profile = {}) {
        worker = make_worker(std::move(source), std::move(profile));
        failure.reset();
        StdoutCapture out;
        try {
            worker->run();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lines = lines_of(out.text());
    }

    // Stops the stage once the direct queue has taken `frames` frames.
    void stop_after(int frames) {
        direct->on_put = [this, frames](const host::Value&) {
            if (static_cast<int>(direct->puts.size()) >= frames) stop->set();
        };
    }

    // The periodic camera lines (those that name a frame).
    std::vector<std::string> frame_lines() const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find("Frame: ") != std::string::npos) out.push_back(l);
        return out;
    }

    // The camera stops delivering (camera_dead) once `good` frames were
    // handed on and comes back `dead_for` seconds later; the stage is stopped
    // with the next frame. Time passes only through the stage's own sleeps,
    // so a stage that spun on the dead camera would never see it come back.
    void camera_dies_after(int good, double dead_for) {
        direct->on_put = [this, good](const host::Value&) {
            const int handed = static_cast<int>(direct->puts.size());
            if (handed == good) {
                camera_dead = true;
                died_at_ = clock.time();
            }
            if (handed == good + 1) stop->set();
        };
        clock.on_sleep = [this, dead_for](double) {
            if (camera_dead && clock.time() - died_at_ > dead_for) camera_dead = false;
        };
    }

    // The stage ran its clean-up, released its three queues and then ended
    // with the failure `what`.
    void expect_failed_after_clean_up(const std::string& what) const {
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, what);
        EXPECT_TRUE(has_line(lines, "Process0Worker.run() - Process0 ending..."));
        EXPECT_TRUE(has_line(lines, "Process0Worker.run() - Process0 ended."));
        EXPECT_EQ(direct->releases, 1);
        EXPECT_EQ(analysis->releases, 1);
        EXPECT_EQ(telemetry->releases, 1);
    }

    // Whether the stage reported the dead camera once and its return.
    void expect_stall_reported() const {
        const std::string p = "Process0Worker.run() - ";
        EXPECT_EQ(count_lines(lines, p + "WARNING: no frame from the camera for 5.0 s (index=0); "
                                         "still trying"),
                  1);
        EXPECT_TRUE(has_line(lines, p + "camera delivering frames again (index=0)"));
    }

    // Telemetry messages of a component, in order.
    std::vector<host::Dict> telemetry_of(const std::string& component) const {
        std::vector<host::Dict> out;
        for (const auto& p : telemetry->puts) {
            const host::Dict m = processes_test::telemetry_dict(p.item);
            if (m.at("component").as_text() == component) out.push_back(m.at("stats").as_dict());
        }
        return out;
    }

    ActingClock clock{1'700'000'000.0};
    host::ScopedClock scoped_clock{clock};
    std::shared_ptr<RecordingQueue> direct, analysis, telemetry;
    std::shared_ptr<host::Event> pause, stop;
    std::unique_ptr<processes::CaptureStage> worker;
    std::vector<std::string> lines;
    std::optional<std::string> failure;
    bool camera_dead = false;

private:
    double died_at_ = 0.0;
};

}  // namespace capture_test
