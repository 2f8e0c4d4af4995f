// Stand-ins for what a session drives: in-memory queues, worker processes
// that never start, windows whose key wait runs the test's script once per
// display-loop pass, a recording writer, frame server and banner, and a
// fixture that binds them all with a fake clock.
#pragma once

#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "settings/constants.h"
#include "host/clock.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "session/corvane.h"
#include "tests/processes/support.h"

namespace session_test {

using processes_test::StdoutCapture;

// A queue in this process. Besides real items it can hold `extra` items
// without content (for depth and drain tests), report a chosen depth, fail
// like a damaged queue, or refuse the size query like a plain macOS queue.
class FakeQueue final : public host::PipelineQueue {
public:
    FakeQueue(std::string kind, std::int64_t maxsize) : kind(std::move(kind)), maxsize(maxsize) {}

    const std::string kind;
    const std::int64_t maxsize;
    std::deque<host::Value> items;
    std::int64_t extra = 0;                 // contentless items, taken after `items`
    std::optional<std::int64_t> forced_size;  // what qsize() answers
    bool size_unsupported = false;
    bool damaged = false;
    bool empty_fails = false;  // empty() fails like a queue whose producer died holding its lock
    int empty_calls = 0;
    int takes = 0;

    void put(const host::Value& item, bool = true, host::Timeout = std::nullopt) override {
        if (kind == "NewestWinsQueue" && static_cast<std::int64_t>(items.size()) >= maxsize) items.pop_front();
        items.push_back(item);
    }
    void put_nowait(const host::Value& item) override { put(item); }
    host::Value get(bool = true, host::Timeout = std::nullopt) override { return get_nowait(); }
    host::Value get_nowait() override {
        if (damaged) throw host::QueueDamaged("a writer died in the middle of an item");
        ++takes;
        if (!items.empty()) {
            host::Value v = std::move(items.front());
            items.pop_front();
            return v;
        }
        if (extra > 0) {
            --extra;
            return host::Value();
        }
        throw host::Empty();
    }
    bool empty() override {
        ++empty_calls;
        if (empty_fails) throw host::QueueDamaged("the producer died holding the lock");
        return items.empty() && extra == 0;
    }
    bool full() override { return false; }
    std::int64_t qsize() override {
        if (size_unsupported) throw host::NotImplementedError("qsize is not available");
        if (forced_size) return *forced_size;
        return static_cast<std::int64_t>(items.size()) + extra;
    }
    void close() override {}
    void join_thread() override {}
    void cancel_join_thread() override {}
    host::Value save(host::ArgWriter&) const override { throw std::logic_error("a fake queue stays here"); }
};

class FakeQueueFactory final : public session::QueueFactory {
public:
    // In creation order.
    std::vector<std::shared_ptr<FakeQueue>> made;
    bool plain_size_unsupported = false;

    host::QueuePtr plain(std::int64_t maxsize, std::size_t /*ring_bytes*/) override {
        made.push_back(std::make_shared<FakeQueue>("Queue", maxsize));
        made.back()->size_unsupported = plain_size_unsupported;
        return made.back();
    }
    host::QueuePtr counted(std::int64_t maxsize, std::size_t /*ring_bytes*/) override {
        made.push_back(std::make_shared<FakeQueue>("CountedQueue", maxsize));
        return made.back();
    }
    host::QueuePtr newest_wins(std::int64_t maxsize, std::size_t /*ring_bytes*/) override {
        made.push_back(std::make_shared<FakeQueue>("NewestWinsQueue", maxsize));
        return made.back();
    }
};

// What a stage worker was built with (the workers themselves go with the
// session that made them).
struct StageArgs {
    std::string role;
    // The capture stage's frames for the display loop; a stage's input and
    // output channel.
    host::QueuePtr camera_frames, input, output, telemetry;
    host::EventPtr pause_event, stop_event;
    capture::CameraSource camera_source;
    std::optional<capture::CameraProfile> camera_profile;
    std::string output_file;
    bool debug_pictures = false;  // the face and skin stage's and the pulse stage's
};

// Worker processes that are never launched. Records every call as
// "<call> <role>[ <timeout>]"; `alive_after_join` lists the roles that a
// timed join does not end; `fail_start` the role whose start throws.
class FakeWorkerControl final : public session::WorkerControl {
public:
    std::vector<std::string> calls;
    std::vector<StageArgs> started;  // of the last session, in start order
    std::set<std::string> alive_after_join;
    std::string fail_start;
    // When set, a timed join of a worker that stays alive takes its whole
    // time-out on this clock.
    host::FakeClock* join_clock = nullptr;

    void start(host::Process& w) override {
        calls.push_back("start " + w.role());
        if (w.role() == fail_start) throw std::runtime_error("cannot start " + w.role());
        if (w.role() == "Process0Worker") started.clear();
        started.push_back(args_of(w));
        alive_.insert(w.role());
    }
    void join(host::Process& w, std::optional<double> timeout) override {
        std::string call = "join " + w.role();
        if (timeout) call += ' ' + host_real(*timeout);
        calls.push_back(call);
        if (!timeout || !alive_after_join.count(w.role())) {
            alive_.erase(w.role());
        } else if (join_clock != nullptr) {
            join_clock->advance(*timeout);
        }
    }
    bool is_alive(host::Process& w) override { return alive_.count(w.role()) != 0; }
    void terminate(host::Process& w) override { calls.push_back("terminate " + w.role()); }
    std::optional<int> exitcode(host::Process& w) override {
        const auto it = exitcodes_.find(w.role());
        return it != exitcodes_.end() ? std::optional<int>(it->second) : std::nullopt;
    }
    // The worker of `role` ends by itself with `code` (minus a signal number).
    void end(const std::string& role, int code) {
        alive_.erase(role);
        exitcodes_[role] = code;
    }

    std::vector<std::string> calls_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

private:
    static std::string host_real(double x);
    static StageArgs args_of(host::Process& w);
    std::set<std::string> alive_;
    std::map<std::string, int> exitcodes_;
};

// The display loop calls wait_key once per pass: the test's script runs
// there with the pass number (1, 2, ...) and returns the key. A script that
// returns nothing special ends the loop after `max_passes` with the stop
// button, so that a test can never spin for ever.
class ScriptedWindows final : public session::SessionWindows {
public:
    std::function<int(int pass)> script;
    int passes = 0;
    int max_passes = 1000;
    host::EventPtr stop_button;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, cv::Mat>> shown;

    void named_window(const std::string& name, bool resizable) override {
        calls.push_back("named_window " + name + (resizable ? " normal" : ""));
    }
    void show(const std::string& name, const cv::Mat& image) override {
        calls.push_back("show " + name);
        shown.emplace_back(name, image.clone());
    }
    int wait_key(int ms) override {
        calls.push_back("wait_key " + std::to_string(ms));
        ++passes;
        const int key = script ? script(passes) : -1;
        if (passes >= max_passes && stop_button) stop_button->set();
        return key;
    }
    void destroy_all() override { calls.push_back("destroy_all"); }
};

// What a recording writer saw.
struct WriterLog {
    std::vector<std::string> calls;  // "open WxH@F", "send", "sleep", "close"
    std::vector<cv::Mat> frames;     // each RGB frame sent
};

class RecordingWriter final : public corvane::vcam::VirtualCamera {
public:
    RecordingWriter(std::shared_ptr<WriterLog> log, std::optional<std::string> backend, bool fail_close)
        : log_(std::move(log)), backend_(std::move(backend)), fail_close_(fail_close) {}
    std::optional<std::string> backend() const override { return backend_; }
    void send(const cv::Mat& rgb) override {
        log_->calls.push_back("send");
        log_->frames.push_back(rgb.clone());
    }
    void sleep_until_next_frame() override { log_->calls.push_back("sleep"); }
    void close() override {
        log_->calls.push_back("close");
        if (fail_close_) throw std::runtime_error("close failed");
    }

private:
    std::shared_ptr<WriterLog> log_;
    std::optional<std::string> backend_;
    bool fail_close_;
};

struct ServerLog {
    std::vector<std::string> calls;  // "new host port quality", "start", "send", "stop"
    std::vector<cv::Mat> frames;
    bool fail_start = false;
    bool fail_stop = false;
};

class RecordingServer final : public session::WebSocketFrameServer {
public:
    explicit RecordingServer(std::shared_ptr<ServerLog> log) : log_(std::move(log)) {}
    void start() override {
        log_->calls.push_back("start");
        if (log_->fail_start) throw std::runtime_error("port 8765 is taken");
    }
    void send_frame(const cv::Mat& bgr) override {
        log_->calls.push_back("send");
        log_->frames.push_back(bgr.clone());
    }
    void stop() override {
        log_->calls.push_back("stop");
        if (log_->fail_stop) throw std::runtime_error("stop failed");
    }

private:
    std::shared_ptr<ServerLog> log_;
};

// The banner state as the session drives it, call by call.
struct BannerLog {
    std::vector<std::string> calls;  // "update <bad_data> <bad_face> <bad_ibi> <bad_rsa> <multiple>", ...
    std::vector<double> update_times;
};

class RecordingBanner final : public session::WarningBannerState {
public:
    RecordingBanner(std::shared_ptr<BannerLog> log, double show_after_s, double hide_after_s)
        : session::WarningBannerState(show_after_s, hide_after_s), log_(std::move(log)) {}
    void set_pulse_quality(const host::State& state, const std::string& cause) override;
    void update(double now, bool bad_data, bool bad_face, bool bad_ibi, bool bad_rsa, bool multiple_faces) override;
    void set_capture_condition(const std::string& condition) override;
    void set_video_lag(bool lagging) override;

private:
    std::shared_ptr<BannerLog> log_;
};

// A result as the output gate forwards it.
struct ResultFields {
    bool bad_data = false;
    std::int64_t scale = 0;
    std::array<int, 3> marker = {0, 0, 0};
    host::Count face_count = 1;
    double pulse_amplitude = 0.5;
    double rsa_mag = 40.0;
    host::Count color_red = 128;
    double hr = 70.0;
    double time = 1.0;  // the record's time in the session
};
host::Value make_result(const ResultFields& fields);
host::Value make_frame_item(int value, cv::Size size = {320, 240});

// Binds the fakes into the session module and installs a fake clock; puts
// everything back afterwards.
class SessionTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // A Corvane whose callbacks record into this fixture. The camera
    // callback answers `sources` in turn (the last one again after that).
    std::unique_ptr<session::Corvane> make_corvane();
    // Runs the session; the failure it ends with, if any, is returned.
    std::optional<std::string> run(session::Corvane& c);

    // The session's queues by role (Windows-kind creation order).
    std::shared_ptr<FakeQueue> analysis_frames() const { return queues->made.at(0); }
    std::shared_ptr<FakeQueue> camera_frames() const { return queues->made.at(1); }
    std::shared_ptr<FakeQueue> skin_samples() const { return queues->made.at(2); }
    std::shared_ptr<FakeQueue> results() const { return queues->made.at(3); }
    std::shared_ptr<FakeQueue> logged_results() const { return queues->made.at(4); }
    std::shared_ptr<FakeQueue> telemetry() const { return queues->made.at(5); }

    // The working directory of the test, where the session files go.
    std::unique_ptr<processes_test::TempDir> work_dir;
    std::filesystem::path saved_cwd;
    host::FakeClock clock{1'741'356'309.0};
    std::unique_ptr<host::ScopedClock> scoped_clock;
    session::Module saved;
    std::shared_ptr<FakeQueueFactory> queues;
    std::shared_ptr<FakeWorkerControl> workers;
    std::shared_ptr<ScriptedWindows> windows;
    std::shared_ptr<WriterLog> writer = std::make_shared<WriterLog>();
    std::shared_ptr<ServerLog> server = std::make_shared<ServerLog>();
    std::shared_ptr<BannerLog> banner = std::make_shared<BannerLog>();
    std::vector<capture::CameraSource> profile_requests;
    std::optional<capture::CameraProfile> profile_answer;
    std::vector<host::Value> uploads;
    std::vector<std::string> overlay_calls;  // "scale=.. alpha=.. label=.. marker=.."

    host::EventPtr stop_button;
    host::EventPtr overlay_toggle;
    std::vector<capture::CameraSource> sources = {capture::CameraSource(0)};
    std::vector<cv::Mat> previews;
    std::vector<std::string> labels;
    std::vector<std::string> alerts;
    bool with_alert_callback = true;
    std::string frame_callback_failure;  // the window callback throws this when set
};

}  // namespace session_test
