// Running the pulse and RSA stage and the output gate inside the test
// process, on the scripted queues and clock of the stage tests
// (tests/processes/face_stage_harness.h): the feed hands out prepared messages and
// moves the clock on by one frame each, and the stop event is set as the
// last message is taken, so run() returns after it.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/constants.h"
#include "settings/debug_tools.h"
#include "host/clock.h"
#include "host/event.h"
#include "host/value.h"
#include "processes/messages.h"
#include "tests/processes/face_stage_harness.h"

namespace signal_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The queues, events and clock of one stage run.
struct StageRig {
    face_test::StageClock clock;
    host::ScopedClock scoped{clock};
    host::EventPtr pause = std::make_shared<host::Event>();
    host::EventPtr stop = std::make_shared<host::Event>();
    std::shared_ptr<face_test::FeedQueue> input;
    std::shared_ptr<face_test::Collector> output = std::make_shared<face_test::Collector>();
    std::shared_ptr<face_test::Collector> telemetry = std::make_shared<face_test::Collector>();
    bool debug_pictures = false;  // the meter picture, as for the session's debug views

    explicit StageRig(double step = 1.0 / 30.0)
        : input(std::make_shared<face_test::FeedQueue>(clock, step)) {
        face_test::FeedQueue* feed = input.get();
        host::Event* stop_event = stop.get();
        input->on_get = [feed, stop_event](int) {
            if (feed->empty()) stop_event->set();
        };
    }

    // The results put on the output queue so far, taken apart.
    std::vector<processes::ResultMessage> results() const {
        std::vector<processes::ResultMessage> out;
        for (const host::Value& v : output->items()) out.push_back(host::decode<processes::ResultMessage>(v));
        return out;
    }
};

// An analysis message as the face and skin stage sends it, its frame
// captured at `time` unless `capture_time` says otherwise.
inline host::Value analysis_message(double time, std::vector<double> pulse_window,
                                    std::int64_t pulse_window_size, bool bad_face = false,
                                    double pulse = 1.0, double skin_red = 150.0,
                                    std::optional<double> capture_time = std::nullopt) {
    processes::AnalysisMessage m;
    m.phys_data_dict = processes::MeasurementRecord(time, 30.0);
    m.phys_data_dict.pulse_wave = pulse;
    m.phys_data_dict.bad_face = bad_face;
    if (!bad_face) m.phys_data_dict.skin_red = skin_red;
    m.frame_rate = settings::Constants::real("CAM_FPS");
    m.pulse_window = std::move(pulse_window);
    m.pulse_window_size = pulse_window_size;
    m.capture_time = capture_time.value_or(time);
    return host::encode(m);
}

// The debug printer switched on for the life of the scope.
class VerboseDebug {
public:
    VerboseDebug() : saved_(settings::DebugTools::verbose.load()) { settings::DebugTools::verbose = true; }
    ~VerboseDebug() { settings::DebugTools::verbose = saved_; }

private:
    bool saved_;
};

// The lines of a captured output that contain `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace signal_test
