// The output gate, run in the test process: bad-data flags and their
// counts, the quality fields, the session CSV hand-off (and a failing one),
// the debug line, the macOS averages, the statistics and the ending.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "processes/stages.h"
#include "processes/telemetry.h"
#include "settings/constants.h"
#include "signal/signal_hooks.h"
#include "signal/signal_quality_states.h"
#include "tests/processes/pulse_stage_harness.h"
#include "tests/processes/support.h"

namespace {

using signal_test::lines_with;
using signal_test::kNaN;
using signal_test::StageRig;

// Runs an output gate to its end inside the test and returns what it printed. The settings are
// shared by the whole process, so they are put back to defaults before and after each test;
// otherwise a value set in one test would change the next.
class ProcessCStage : public ::testing::Test {
protected:
    void SetUp() override {
        settings::Constants::reset_defaults();
        // With the averages and the session log off, a test sees their output only if it switches
        // them on itself, and the exact text check on the ending can hold.
        settings::Constants::set("IS_MACOS", false);
        settings::Constants::set("ENABLE_SESSION_LOGGING", false);
    }
    void TearDown() override { settings::Constants::reset_defaults(); }

    static std::string run(StageRig& rig, const std::string& file = "cvData_test.csv") {
        processes::OutputGate gate(rig.input, rig.output, rig.pause, rig.stop, file, rig.telemetry);
        // Descriptor 1 is standard output. The capture has to begin before the gate runs, because
        // its starting line is part of the text.
        face_test::FdCapture out(1);
        gate.run();
        return out.text();
    }
};

// A result as the pulse and RSA stage sends it.
host::Value result(double time, bool bad_face = false, bool bad_ibi = false, bool bad_rsa = false) {
    // The display record and the capture time keep their defaults; the quality states therefore
    // stay at warm-up unless a test changes them.
    processes::ResultMessage m;
    m.phys_data_dict = processes::MeasurementRecord(time, 30.0);
    m.phys_data_dict.bad_face = bad_face;
    m.phys_data_dict.bad_ibi = bad_ibi;
    m.phys_data_dict.bad_rsa = bad_rsa;
    return host::encode(m);
}

TEST_F(ProcessCStage, BadDataFlagsAndQualityFields) {
    struct Case {
        const char* name;
        bool face, ibi, rsa;
        bool bad_data;
    };
    // bad_data is expected to be true as soon as one of the three flags is. The last case repeats
    // the first to show that an earlier bad message leaves nothing behind.
    const Case cases[] = {
        {"no flag", false, false, false, false},
        {"face and interval", true, true, false, true},
        {"rsa", false, false, true, true},
        {"face alone", true, false, false, true},
        {"no flag again", false, false, false, false},
    };
    // One message a second, statistics every 5 s: one publication for the
    // five cases.
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 5.0);
    StageRig rig(1.0);
    for (const Case& c : cases) rig.input->add(result(1.0, c.face, c.ibi, c.rsa));
    run(rig);
    const auto r = rig.results();
    // The loop below uses the index of a result to find its case, so the counts must match before
    // it starts.
    ASSERT_EQ(r.size(), std::size(cases));
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].display_dict.bad_data, cases[i].bad_data) << cases[i].name;
        EXPECT_EQ(r[i].display_dict.pulse_quality_state, signal_proc::STATE_WARMUP);
        // The measurement record goes on unchanged.
        const processes::ResultMessage sent =
            host::decode<processes::ResultMessage>(result(1.0, cases[i].face, cases[i].ibi, cases[i].rsa));
        EXPECT_TRUE(
            host::identical(host::fields_to_dict(r[i].phys_data_dict), host::fields_to_dict(sent.phys_data_dict)))
            << cases[i].name;
    }
    // Five messages one second apart fill the 5 s interval exactly once.
    ASSERT_EQ(rig.telemetry->items().size(), 1u);
    const host::Dict stats = processes_test::telemetry_dict(rig.telemetry->items()[0]).at("stats").as_dict();
    EXPECT_EQ(stats.keys(),
              (std::vector<std::string>{"input_fps", "output_fps", "bad_face_fps", "bad_ibi_fps",
                                        "bad_rsa_fps", "insufficient_quality_fps", "input_q",
                                        "output_q"}));
    EXPECT_EQ(stats.at("input_fps"), host::Value(1.0));
    EXPECT_EQ(stats.at("output_fps"), host::Value(1.0));
    // Rates are counts divided by the interval: the face flag is set in two of the five cases, so
    // 2 / 5 s = 0.4, while the interval and RSA flags are set once each, giving 0.2.
    EXPECT_EQ(stats.at("bad_face_fps"), host::Value(2.0 / 5.0));
    EXPECT_EQ(stats.at("bad_ibi_fps"), host::Value(1.0 / 5.0));
    EXPECT_EQ(stats.at("bad_rsa_fps"), host::Value(1.0 / 5.0));
    EXPECT_EQ(stats.at("insufficient_quality_fps"), host::Value(0.0));
    // Nothing takes results off the output during the run, so all five are still waiting when the
    // statistics are published, the fifth included.
    EXPECT_EQ(stats.at("output_q"), host::Value(5));
}

TEST_F(ProcessCStage, QualityStateDefaultsAndTheInsufficientCount) {
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 3.0);
    StageRig rig(1.0);
    // The helper returns an encoded message, so it is decoded here to change two fields and
    // encoded again before it is queued.
    processes::ResultMessage insufficient = host::decode<processes::ResultMessage>(result(0.0));
    insufficient.phys_data_dict.pulse_quality_state = signal_proc::STATE_INSUFFICIENT;
    insufficient.phys_data_dict.pulse_quality_cause = "low_snr";
    rig.input->add(host::encode(insufficient));
    rig.input->add(result(1.0));
    rig.input->add(result(2.0));
    run(rig);
    const auto r = rig.results();
    EXPECT_EQ(r[0].display_dict.pulse_quality_state, signal_proc::STATE_INSUFFICIENT);
    EXPECT_EQ(r[0].display_dict.pulse_quality_cause, "low_snr");
    // The state is taken from each message by itself: the insufficient state and its cause must
    // not carry over to the next result.
    EXPECT_EQ(r[1].display_dict.pulse_quality_state, signal_proc::STATE_WARMUP);
    EXPECT_EQ(r[1].display_dict.pulse_quality_cause, "");
    const host::Dict stats = processes_test::telemetry_dict(rig.telemetry->items().at(0)).at("stats").as_dict();
    // One insufficient message among three, over a 3 s interval, gives 1/3 per second.
    EXPECT_EQ(stats.at("insufficient_quality_fps"), host::Value(1.0 / 3.0));
}

TEST_F(ProcessCStage, CsvRowBeforeTheForwardOnlyWhileLogging) {
    StageRig rig;
    std::vector<std::string> files;
    std::vector<double> times;
    signal_proc::SignalHelpers h;
    // The hook stands in for the CSV writer. It compares the outputs so far with the rows so far
    // before adding its own: at the second row one result has left and one time is stored. If the
    // gate forwarded first, the output would be one ahead.
    h.append_dict_to_csv = [&](const std::string& file, const host::Dict& record) {
        // The row is handed over before the result leaves the gate.
        EXPECT_EQ(rig.output->items().size(), times.size());
        files.push_back(file);
        times.push_back(record.at("time").to_real());
        EXPECT_EQ(record.size(), 31u);
    };
    // The hooks have to be in place before the gate runs. They refer to rig, files and times,
    // which are declared earlier and so outlive this object.
    signal_proc::ScopedSignalHelpers seams(h);
    settings::Constants::set("ENABLE_SESSION_LOGGING", true);
    for (int i = 0; i < 3; ++i) rig.input->add(result(i * 0.5));
    run(rig, "cvData_05_06_2024_12_00_00.csv");
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(files, std::vector<std::string>(3, "cvData_05_06_2024_12_00_00.csv"));

    // The hook is still installed for this second run, so a row written with logging off would
    // raise the count above 3.
    settings::Constants::set("ENABLE_SESSION_LOGGING", false);
    StageRig off;
    off.input->add(result(0.0));
    run(off);
    EXPECT_EQ(times.size(), 3u);
    EXPECT_EQ(off.output->items().size(), 1u);
}

// A lost row must not cost the result it belongs to: the gate catches the error, counts the row
// and still forwards the message.
TEST_F(ProcessCStage, AFailingCsvAppendIsReportedAndResultsStillFlow) {
    // Every row fails; messages 1/8 s apart: the first failure is reported
    // at once, the next ones at most every 5 s, the rest at the end.
    signal_proc::SignalHelpers h;
    h.append_dict_to_csv = [](const std::string&, const host::Dict&) {
        throw std::runtime_error("append_dict_to_csv: cannot write to 'cvData.csv': No space left on device");
    };
    signal_proc::ScopedSignalHelpers seams(h);
    settings::Constants::set("ENABLE_SESSION_LOGGING", true);
    StageRig rig(0.125);
    for (int i = 0; i < 80; ++i) rig.input->add(result(i * 0.125));
    const std::string out = run(rig);
    EXPECT_EQ(rig.output->items().size(), 80u);
    const auto lines = lines_with(out, "session CSV append failed");
    // The 80 messages span about 10 s. The first failure is reported alone, the next report comes
    // 5 s later with 5 / 0.125 = 40 rows, and the 39 left are reported at the end: 1 + 40 + 39 =
    // 80.
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0],
              "ProcessCWorker.run() - session CSV append failed (1 row not written): "
              "append_dict_to_csv: cannot write to 'cvData.csv': No space left on device");
    EXPECT_NE(lines[1].find("(40 rows not written)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("(39 rows not written)"), std::string::npos) << lines[2];
    EXPECT_NE(out.find("ProcessC ended."), std::string::npos);
}

// The session's reports of lost rows on the telemetry queue: the total so far each.
std::vector<std::int64_t> lost_row_reports(const face_test::Collector& telemetry) {
    std::vector<std::int64_t> totals;
    for (const host::Value& v : telemetry.items()) {
        // The telemetry queue carries several kinds of message in one variant; get_if gives null
        // for the other kinds, which are skipped. The totals keep the order in which they were
        // sent.
        const auto m = host::decode<processes::Telemetry>(v);
        if (const auto* health = std::get_if<processes::SessionFileHealth>(&m)) totals.push_back(health->rows_lost);
    }
    return totals;
}

TEST_F(ProcessCStage, AFullDiskLosesNoHalfRowAndTellsTheSessionHowManyRowsAreLost) {
    // A file-size limit stands in for a full disk: writes past it fail
    // (SIGXFSZ ignored, as a full disk gives no signal either). The session
    // hears of lost rows even with the telemetry switched off.
    settings::Constants::set("ENABLE_SESSION_LOGGING", true);
    settings::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    // This test writes a real file instead of using a hook. A leftover from an earlier run is
    // removed first, since its lines would upset the row count.
    const std::string file = ::testing::TempDir() + "gate_full_disk.csv";
    std::remove(file.c_str());
    StageRig rig(0.125);
    for (int i = 0; i < 80; ++i) rig.input->add(result(i * 0.125));
    std::string out;
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails
        // with an error that the gate can handle.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards.
        tiny.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        out = run(rig, file);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The limit is lifted before the signal gets its old handling back, so no write can meet
        // the limit with the default action in force.
        std::signal(SIGXFSZ, old_handler);
    }
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(file.c_str());
    // More than two lines means the header and at least two rows were written before the limit; 80
    // rows and a header would make 81 lines, so fewer than 81 means some rows were lost.
    ASSERT_GT(lines.size(), 2u);
    ASSERT_LT(lines.size(), 81u);
    const std::size_t fields = host::field_names<processes::MeasurementRecord>().size();
    // A line with 31 fields has 30 commas. A row cut short at the limit, or joined to the next
    // one, would give another number.
    for (const std::string& line : lines)
        EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')), fields - 1) << line;
    // The header is not a row, so it is taken off first: 21 lines, for instance, would mean 20
    // rows written and 60 lost.
    const std::int64_t lost = 80 - static_cast<std::int64_t>(lines.size() - 1);
    // Reported at once, then every 5 s, and the total once more at the end.
    const std::vector<std::int64_t> totals = lost_row_reports(*rig.telemetry);
    // The first loss and the end of the run give one report each, which is the least to expect.
    // The totals are cumulative, so they start at 1, do not fall and end at the full loss.
    ASSERT_GE(totals.size(), 2u);
    EXPECT_EQ(totals.front(), 1);
    EXPECT_EQ(totals.back(), lost);
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    EXPECT_EQ(rig.output->items().size(), 80u);
    // This is the system's text for EFBIG, the error of a write past the file-size limit, so the
    // cause must reach the printed report.
    EXPECT_NE(out.find("File too large"), std::string::npos) << out;
}

TEST_F(ProcessCStage, DebugLineAndMacAverages) {
    settings::Constants::set("IS_MACOS", true);
    StageRig rig(0.25);  // four messages a second
    // NaNs are left out of the averages. The first five rates give (30 + 29 + 31 + 30) / 4 =
    // 30.00, and the heart rates (70 + 72 + 74) / 3 = 72.00.
    const double fps[] = {30.0, 29.0, kNaN, 31.0, 30.0, 30.0};
    const double hr[] = {kNaN, 70.0, 72.0, 74.0, kNaN, kNaN};
    for (int i = 0; i < 6; ++i) {
        processes::ResultMessage m = host::decode<processes::ResultMessage>(result(i * 0.25));
        m.phys_data_dict.fps = fps[i];
        // The wave rises by 0.001 per message, so the first five values, 1.000 to 1.004, average
        // 1.002.
        m.phys_data_dict.pulse_wave = 1.0 + i * 0.001;
        m.phys_data_dict.hr = hr[i];
        rig.input->add(host::encode(m));
    }
    std::string out;
    {
        // Debug printing is limited to this block, so the later run without macOS is not affected
        // by it.
        signal_test::VerboseDebug verbose;
        out = run(rig);
    }
    // Index 1 is the second message, the first one with a known heart rate; RSA was not set and
    // prints as nan.
    EXPECT_EQ(lines_with(out, "TIME: ").at(1),
              "[DEBUG] ProcessCWorker.run() - TIME: 0.25\tFPS: 29.0\tPULSE: 1.001\tHR: 70.0\tRSA: nan");
    // The first message starts the clock; the line comes with the first
    // message a second or more later (the fifth) and covers the first five.
    const auto avg = lines_with(out, " | FPS: ");
    // The sixth message comes only 0.25 s after the averages were printed, too soon for a second
    // line.
    ASSERT_EQ(avg.size(), 1u) << out;
    EXPECT_NE(avg[0].find(" | FPS: 30.00 | PULSE: 1.002 | HR: 72.00 | RSA: nan"), std::string::npos)
        << avg[0];
    EXPECT_EQ(lines_with(out, "---").size(), 1u);
    const std::size_t at = out.find(avg[0]);
    // The five characters after the averages must be a line break, the dashes and another line
    // break, so the separator follows directly.
    EXPECT_EQ(out.compare(at + avg[0].size(), 5, "\n---\n"), 0);

    // Not macOS: no averages.
    settings::Constants::set("IS_MACOS", false);
    // Six messages 0.5 s apart span 2.5 s, long enough for averages to be due if the setting were
    // still on.
    StageRig other(0.5);
    for (int i = 0; i < 6; ++i) other.input->add(result(i));
    EXPECT_TRUE(lines_with(run(other), " | FPS: ").empty());
}

TEST_F(ProcessCStage, EndingReleasesOnlyTheQueuesItWritesAlsoOnAFailure) {
    {
        StageRig rig;
        rig.input->add(result(0.0));
        const std::string out = run(rig);
        EXPECT_EQ(out,
                  "ProcessCWorker.run() - Starting ProcessC\n"
                  "ProcessCWorker.run() - ProcessC ending...\n"
                  "ProcessCWorker.run() - ProcessC ended.\n");
        EXPECT_EQ(rig.output->released, 1);
        EXPECT_EQ(rig.telemetry->released, 1);
        // The input is read here, not written, so the gate leaves its release alone.
        EXPECT_EQ(rig.input->released, 0);
    }
    {
        // A record with a flag of another kind ends the stage.
        StageRig rig;
        host::Value m = result(0.0);
        // The reference reaches into the encoded message, so the change below alters m itself.
        // Item 0 of a result is its measurement record.
        host::List& record = m.as_tuple().items[0].as_tuple().items;
        // The integer 1 is not a flag, so decoding throws even though it might read as true.
        record[17] = 1;  // bad_rsa
        rig.input->add(m);
        // The gate is built here instead of through the helper, because the exception has to be
        // caught while the capture is still alive and its text can be read.
        processes::OutputGate gate(rig.input, rig.output, rig.pause, rig.stop, "x.csv", rig.telemetry);
        face_test::FdCapture out(1);
        EXPECT_THROW(gate.run(), std::runtime_error);
        EXPECT_EQ(out.text().find("ended"), std::string::npos);
        // Both written queues must be released on the way out of the exception too, and the
        // message that failed must not have been forwarded.
        EXPECT_EQ(rig.output->released, 1);
        EXPECT_EQ(rig.telemetry->released, 1);
        EXPECT_TRUE(rig.output->items().empty());
    }
}

}  // namespace
