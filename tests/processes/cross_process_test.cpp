// Messages and records crossing a real process boundary, and the stage
// workers rebuilt in a worker process.
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "host/counted_queue.h"
#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"
#include "settings/constants.h"
#include "signal/signal_quality_states.h"
#include "tests/processes/support.h"
#include "tests/support/hang_limit.h"

namespace {

using host::CountedQueue;
using processes_test::PipelineTest;

// Passes encoded pipeline messages through a worker process that echoes them and compares what
// comes back, then rebuilds the stages from their saved arguments and starts them as processes of
// their own. The echo worker and the stages travel the same way: save_args writes queues and
// settings into an ArgWriter, and a loader builds the object anew from an ArgReader. An echo test
// ends its worker with None, which has to follow the last message; the stage tests use the shared
// stop event. Joins and waiting gets share one time limit.
constexpr double kWait = test_support::hang_limit(60.0);  // upper bound only: a hang fails instead of blocking

// Takes items from `input_queue` and puts them back unchanged on
// `output_queue` until it takes None.
class EchoWorker final : public host::Process {
public:
    // Ties the two sides together: role() reports this string for the process being started, and
    // the loader is registered under the same one.
    static constexpr const char* ROLE = "test.EchoWorker";
    EchoWorker(host::QueuePtr in, host::QueuePtr out)
        : input_queue(std::move(in)), output_queue(std::move(out)) {}

    void run() override {
        for (;;) {
            // The wait is bounded, so a worker whose sender never puts None does not block for
            // ever.
            host::Value item = input_queue->get(true, kWait);
            // Tested before the put, so None itself is not echoed: five puts in the counted-queue
            // test leave four items on the output queue.
            if (item.is_none()) return;
            output_queue->put(item);
        }
    }
    std::string role() const override { return ROLE; }
    // The keys have to match those the registered loader reads with at(). Both queues save
    // themselves through the same writer, which also gathers the descriptors they need.
    void save_args(host::ArgWriter& w) const override {
        w.args().set("input_queue", input_queue->save(w));
        w.args().set("output_queue", output_queue->save(w));
    }

    host::QueuePtr input_queue;
    host::QueuePtr output_queue;
};

// A test binary is also the worker executable of the processes it starts,
// so the roles are registered before main() looks for a worker role.
[[maybe_unused]] const bool registered = [] {
    settings::init_constants();
    processes::init_processes_module();
    // Runs in the worker process: it turns the two saved entries back into queues, input first,
    // before run() is called.
    host::register_worker_role(EchoWorker::ROLE, [](host::ArgReader& r) {
        return std::make_unique<EchoWorker>(host::load_queue(r, r.args().at("input_queue")),
                                            host::load_queue(r, r.args().at("output_queue")));
    });
    return true;
}();

// The fixed seed gives the same pixels on each run. The upper bound of a uniform integer fill is
// exclusive, so 256 lets values reach 255. Noise makes a shifted or truncated copy differ where a
// flat picture could hide it.
cv::Mat patterned_frame(int rows, int cols) {
    cv::Mat frame(rows, cols, CV_8UC3);
    cv::RNG rng(20240506);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// A measurement record as the later stages leave it: NaN next to integers
// that replaced NaN, states, causes and flags.
processes::MeasurementRecord filled_record() {
    processes::MeasurementRecord rec(12.5, 29.97);
    rec.pulse_wave = 0.4375;
    rec.hr = 72.25;
    rec.color_red = 255;
    rec.color_green = 0;
    rec.bad_face = true;
    // Needs the full precision of a double: a trip through a float or a shortened text would break
    // the exact comparison after the echo.
    rec.face_confidence = 0.8807970779778823;
    rec.face_count = 1;
    rec.skin_mask_px = 3120;
    rec.pulse_quality_state = signal_proc::STATE_INSUFFICIENT;
    rec.pulse_quality_cause = "low_snr";
    rec.rsa_step_count = 4;
    rec.rsa_contam_frac = -0.0;
    return rec;
}

class CrossProcessTest : public PipelineTest {};

TEST_F(CrossProcessTest, TakingTheNewestFromACountedQueueCountsEveryItemItTook) {
    CountedQueue q;
    for (int i = 0; i < 3; ++i) q.put(host::Value(i));
    // No count can be -1, so a call that leaves the variable untouched fails the check below.
    std::int64_t dropped = -1;
    // The queue holds 0, 1 and 2. The call returns 2 and reports the two older items as dropped,
    // yet the counter must fall by three; lowering it by one would leave qsize() at 2 for an empty
    // queue.
    const std::optional<host::Value> newest = q.get_newest_nowait(&dropped);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->as_int(), 2);
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(q.qsize(), 0);
    EXPECT_FALSE(q.get_newest_nowait().has_value());
}

TEST_F(CrossProcessTest, FramesRecordsAndMessagesCrossBitExactThroughCountedQueues) {
    auto in = std::make_shared<CountedQueue>();
    auto out = std::make_shared<CountedQueue>();
    EchoWorker worker(in, out);
    worker.start();

    // Rows come first here while cv::Size takes the width first, so 1080 rows by 1920 columns is
    // compared with Size(1920, 1080) below.
    const cv::Mat frame = patterned_frame(1080, 1920);
    const host::Value capture = host::encode(processes::CaptureMessage{true, frame, 1234.5});
    const host::Value result = host::encode(processes::ResultMessage{filled_record(), {}, 1234.5});

    // The sender keeps changing its pulse window and writes into the image
    // it sent: nothing of that may reach the receiver.
    cv::Mat face(180, 320, CV_8UC3, cv::Scalar(7, 7, 7));
    std::deque<double> window{0.3, 0.2, 0.1};
    processes::AnalysisMessage analysis{filled_record(), {}, 30, {window.begin(), window.end()}, 150, 99.25};
    // Assigning a cv::Mat shares the pixel buffer, so the later setTo on `face` writes into the
    // memory this message holds. Had the queue kept a reference, the receiver would see 200
    // instead of 7.
    analysis.display_dict.face = face;

    in->put(capture);
    in->put(result);
    in->put(host::encode(processes::CAMERA_UNAVAILABLE));
    in->put(host::encode(analysis));
    // These changes come after the put but before the worker is known to have read anything, so
    // they catch a queue that still looks at the sender's data once put() has returned.
    window.push_front(0.4);
    analysis.pulse_window.assign(window.begin(), window.end());
    analysis.phys_data_dict.hr = 99.0;
    face.setTo(cv::Scalar(200, 200, 200));
    in->put(host::Value());

    // Joined before anything is taken from `out`: the worker has to be able to exit with its four
    // messages unread, and only after its exit are both counters final.
    worker.join(kWait);
    ASSERT_EQ(worker.exitcode(), 0);
    // The worker's gets and puts moved the counters this process sees.
    EXPECT_EQ(in->qsize(), 0);
    EXPECT_TRUE(in->empty());
    EXPECT_EQ(out->qsize(), 4);

    const host::Value got_capture = out->get(true, kWait);
    EXPECT_TRUE(host::identical(got_capture, capture));
    const processes::CaptureMessage cm = host::decode<processes::CaptureMessage>(got_capture);
    ASSERT_TRUE(cm.ret);
    ASSERT_TRUE(cm.frame.has_value());
    EXPECT_EQ(cm.frame->size(), cv::Size(1920, 1080));
    EXPECT_EQ(cm.capture_time, 1234.5);

    const host::Value got_result = out->get(true, kWait);
    EXPECT_TRUE(host::identical(got_result, result));
    const processes::ResultMessage rm = host::decode<processes::ResultMessage>(got_result);
    // Every field comes back with its kind: the text form shows it.
    EXPECT_TRUE(host::identical(host::fields_to_dict(rm.phys_data_dict), host::fields_to_dict(filled_record())));
    EXPECT_EQ(rm.phys_data_dict.face_count, host::Count(1));
    EXPECT_EQ(rm.phys_data_dict.face_confidence, 0.8807970779778823);
    // NaN is unequal to itself and -0.0 compares equal to 0.0, so plain equality could not check
    // these two fields. filled_record() leaves lf_hrv alone, so its NaN is the record's own
    // default.
    EXPECT_TRUE(std::isnan(rm.phys_data_dict.lf_hrv));
    EXPECT_TRUE(std::signbit(rm.phys_data_dict.rsa_contam_frac));
    EXPECT_FALSE(rm.display_dict.face.has_value());
    EXPECT_EQ(rm.capture_time, 1234.5);

    const host::Value got_unavailable = out->get(true, kWait);
    EXPECT_TRUE(host::identical(got_unavailable, host::encode(processes::CAMERA_UNAVAILABLE)));
    // The marker for a missing camera decodes as an ordinary CaptureMessage, so a receiver tells
    // it by the absent frame.
    EXPECT_FALSE(host::decode<processes::CaptureMessage>(got_unavailable).frame.has_value());

    const processes::AnalysisMessage am = host::decode<processes::AnalysisMessage>(out->get(true, kWait));
    EXPECT_EQ(am.pulse_window, (std::vector<double>{0.3, 0.2, 0.1}));
    EXPECT_EQ(am.pulse_window_size, 150);
    EXPECT_EQ(am.capture_time, 99.25);
    EXPECT_EQ(am.phys_data_dict.hr, 72.25);
    ASSERT_TRUE(am.display_dict.face.has_value());
    // reshape(1) views the three channels as one, which countNonZero requires; each byte that is
    // not 7 then counts as a difference.
    EXPECT_EQ(cv::countNonZero(am.display_dict.face->reshape(1) != 7), 0);

    EXPECT_EQ(out->qsize(), 0);
}

TEST_F(CrossProcessTest, PlainQueueCarriesTheSameRecord) {
    auto in = std::make_shared<host::Queue>();
    auto out = std::make_shared<host::Queue>();
    EchoWorker worker(in, out);
    worker.start();
    const host::Value record = host::encode(filled_record());
    in->put(record);
    in->put(host::Value());
    // Taken before the join, the reverse of the counted-queue test, and without any look at
    // qsize().
    EXPECT_TRUE(host::identical(out->get(true, kWait), record));
    worker.join(kWait);
    EXPECT_EQ(worker.exitcode(), 0);
}

// ---------------------------------------------------------------- stage workers

// The descriptors of `w` duplicated, as a worker process would receive them.
host::ArgReader reader_for(const host::ArgWriter& w) {
    // Duplicates have numbers of their own, so closing one does not close the descriptor that the
    // original queue or event still uses in this process.
    std::vector<int> fds;
    for (int fd : w.fds()) fds.push_back(dup(fd));
    return host::ArgReader(w.args(), fds);
}

TEST_F(CrossProcessTest, StageArgumentsAreRebuiltFromTheirSavedForm) {
    auto direct = std::make_shared<host::Queue>(2);
    auto analysis = std::make_shared<CountedQueue>();
    auto pause = std::make_shared<host::Event>();
    auto stop = std::make_shared<host::Event>();
    // Holds a number, a NaN and an absent value side by side: the saved form has to keep all three
    // apart, since NaN and absent mean different things here.
    const capture::CameraProfile profile{"C920", 12.5, std::nan(""), std::nullopt};

    processes::CaptureStage capture(direct, analysis, pause, stop, "clip.avi", nullptr, profile);
    // Writer and reader both live in this process, so the rebuilt stage can be compared directly
    // with the original.
    host::ArgWriter w;
    capture.save_args(w);
    host::ArgReader r = reader_for(w);
    const std::unique_ptr<processes::CaptureStage> copy = processes::CaptureStage::load(r);

    EXPECT_EQ(copy->camera_source, capture::CameraSource("clip.avi"));
    ASSERT_TRUE(copy->camera_profile);
    EXPECT_EQ(copy->camera_profile->matched, "C920");
    EXPECT_EQ(copy->camera_profile->gain_cap, 12.5);
    EXPECT_TRUE(std::isnan(copy->camera_profile->face_red_low.value()));  // named as null: no band known
    EXPECT_EQ(copy->camera_profile->face_red_high, std::nullopt);
    EXPECT_FALSE(copy->telemetry);
    // The rebuilt queues and events are the same shared objects.
    direct->put(1);
    EXPECT_TRUE(host::identical(copy->camera_frames.queue()->get(true, kWait), host::Value(1)));
    // The first item went from the original to the copy; this one goes the other way. The size
    // read through `analysis` shows that the counter is shared along with the items.
    copy->analysis_frames.queue()->put(2);
    EXPECT_EQ(analysis->qsize(), 1);
    EXPECT_TRUE(host::identical(analysis->get(true, kWait), host::Value(2)));
    // Only stop is set, so a save or load that swapped the two events would show in the pause
    // check.
    stop->set();
    EXPECT_TRUE(copy->stop_event->is_set());
    EXPECT_FALSE(copy->pause_event->is_set());

    processes::OutputGate gate(analysis, direct, pause, stop, "cvData_05_06_2024_12_00_00.csv");
    host::ArgWriter wc;
    gate.save_args(wc);
    host::ArgReader rc = reader_for(wc);
    EXPECT_EQ(processes::OutputGate::load(rc)->output_file, "cvData_05_06_2024_12_00_00.csv");

    // Whether the display record carries its pictures reaches both stages
    // that would put them there, either way.
    for (const bool pictures : {false, true}) {
        // Both values are tried because a loader that ignored the argument would still agree with
        // one of them through its default.
        processes::FaceStage face(analysis, direct, pause, stop, nullptr, profile, pictures);
        host::ArgWriter wa;
        face.save_args(wa);
        host::ArgReader ra = reader_for(wa);
        EXPECT_EQ(processes::FaceStage::load(ra)->debug_pictures, pictures);
        processes::PulseStage pulse(analysis, direct, pause, stop, nullptr, pictures);
        host::ArgWriter wb;
        pulse.save_args(wb);
        host::ArgReader rb = reader_for(wb);
        EXPECT_EQ(processes::PulseStage::load(rb)->debug_pictures, pictures);
    }
}

TEST_F(CrossProcessTest, EveryStageStartsInItsOwnProcessAndEndsOnStop) {
    auto direct = std::make_shared<host::Queue>(2);
    auto analysis = std::make_shared<CountedQueue>();
    auto a_to_b = std::make_shared<CountedQueue>(10);
    auto b_to_c = std::make_shared<CountedQueue>(10);
    auto results = std::make_shared<CountedQueue>(10);
    auto telemetry = std::make_shared<host::Queue>(100);
    auto pause = std::make_shared<host::Event>();
    auto stop = std::make_shared<host::Event>();

    // The queues chain the stages in the order the data takes: `analysis` feeds pa, a_to_b links
    // pa to pb, b_to_c links pb to pc, and pc puts on `results`.
    processes::CaptureStage p0(direct, analysis, pause, stop, 0, telemetry);
    processes::FaceStage pa(analysis, a_to_b, pause, stop, telemetry);
    processes::PulseStage pb(a_to_b, b_to_c, pause, stop);
    processes::OutputGate pc(b_to_c, results, pause, stop, "out.csv", telemetry);
    // A session that is stopped before its stages come up: each stage sees the
    // stop at its first check and ends on its own with status 0.
    stop->set();
    // All four are started before the first join, so they run side by side and a stage that hangs
    // does not keep the others from starting.
    for (host::Process* p : std::initializer_list<host::Process*>{&p0, &pa, &pb, &pc}) p->start();
    for (host::Process* p : std::initializer_list<host::Process*>{&p0, &pa, &pb, &pc}) {
        p->join(kWait);
        EXPECT_EQ(p->exitcode(), 0) << p->role();
    }
}

TEST_F(CrossProcessTest, WorkerExecutableRunsTheStages) {
    // The path of the running test binary, kept to be put back below. The worker executable is a
    // setting of the whole process, and tests that start an EchoWorker need the binary that
    // registers that role.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    host::set_worker_executable(CORVANE_BINARY_DIR "/processes/corvane-worker");
    auto in = std::make_shared<CountedQueue>(10);
    auto out = std::make_shared<CountedQueue>(10);
    auto telemetry = std::make_shared<host::Queue>(100);
    auto pause = std::make_shared<host::Event>();
    auto stop = std::make_shared<host::Event>();
    processes::OutputGate gate(in, out, pause, stop, "out.csv", telemetry);
    // Set before the start, so status 0 shows that the separate executable found the role, rebuilt
    // the gate and left its loop without needing any input.
    stop->set();
    gate.start();
    gate.join(kWait);
    host::set_worker_executable(self);
    EXPECT_EQ(gate.exitcode(), 0);
}

}  // namespace
