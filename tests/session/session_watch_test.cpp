// The session watch on its own: what it says and when it ends a session for
// a stage that stands still, a session file that loses rows and a session
// that finds no face. Times are plain numbers: the watch reads no clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/session_watch.h"

namespace {

using session::SessionWatch;
using Depths = std::array<std::optional<std::int64_t>, 3>;

const SessionWatch::Limits kLimits{5.0, 30.0, 20.0};

// Everything the watch said over a script of events and checks.
struct Said {
    std::vector<std::string> lines;
    std::optional<std::string> end_reason;
    double ended_at = -1;
};

// What happens in one tick of 0.1 s: a camera picture, a result, and the
// watch's own check (none while the whole machine is paused).
struct Tick {
    bool picture = true, result = true, check = true;
};

// A session in ticks of 0.1 s from 0 to `last` s, each as `at` says, with
// `depths` at every check, until the watch ends the session.
template <typename At>
Said run_ticks(double last, const Depths& depths, At&& at) {
    SessionWatch watch(kLimits);
    Said said;
    for (int tick = 0; tick <= static_cast<int>(last * 10); ++tick) {
        const double now = tick / 10.0;
        const Tick t = at(now);
        if (t.picture) watch.camera_frame(now);
        if (t.result) watch.result(now, now, true);
        if (!t.check) continue;
        SessionWatch::Verdict v = watch.check(now, depths);
        for (auto& line : v.lines) said.lines.push_back(line);
        if (v.end_reason) {
            said.end_reason = v.end_reason;
            said.ended_at = now;
            break;
        }
    }
    return said;
}

// Camera pictures and results every 0.1 s from 0 to `flowing_until`; then
// pictures alone until `pictures_until` (none after); checks every 0.1 s up
// to 60 s with `depths`, until the watch ends the session.
Said run_script(double flowing_until, double pictures_until, const Depths& depths, double resume_at = -1) {
    return run_ticks(60.0, depths, [&](double now) {
        const bool resumed = resume_at >= 0 && now >= resume_at;
        return Tick{now <= pictures_until || resumed, now <= flowing_until || resumed};
    });
}

TEST(SessionWatch, AStageThatMakesNoProgressIsNamedThenEndsTheSession) {
    struct Case {
        const char* name;
        double flowing_until, pictures_until;
        Depths depths;
        std::string warning, reason;
    };
    const Case cases[] = {
        {"the capture stage stops", 10.0, 10.0, Depths{0, 0, 0},
         "[Corvane] the capture stage (Process0Worker) has made no progress for 5.0 s (no camera picture); "
         "the session ends if it makes none for 30 s",
         "the capture stage (Process0Worker) made no progress for 30.0 s (no camera picture)"},
        {"the face stage stops: its input piles up", 10.0, 60.0, Depths{40, 0, 0},
         "[Corvane] the face and skin stage (ProcessAWorker) has made no progress for 5.0 s (no result); "
         "the session ends if it makes none for 30 s",
         "the face and skin stage (ProcessAWorker) made no progress for 30.0 s (no result)"},
        {"the pulse stage stops", 10.0, 60.0, Depths{0, 12, 0},
         "[Corvane] the pulse and RSA stage (ProcessBWorker) has made no progress for 5.0 s (no result); "
         "the session ends if it makes none for 30 s",
         "the pulse and RSA stage (ProcessBWorker) made no progress for 30.0 s (no result)"},
        {"the output gate stops, earlier queues hold a few", 10.0, 60.0, Depths{1, std::nullopt, 7},
         "[Corvane] the output gate (ProcessCWorker) has made no progress for 5.0 s (no result); "
         "the session ends if it makes none for 30 s",
         "the output gate (ProcessCWorker) made no progress for 30.0 s (no result)"},
        {"no queue tells", 10.0, 60.0, Depths{std::nullopt, 0, std::nullopt},
         "[Corvane] the analysis has made no progress for 5.0 s (no result); "
         "the session ends if it makes none for 30 s",
         "the analysis made no progress for 30.0 s (no result)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Said said = run_script(k.flowing_until, k.pictures_until, k.depths);
        ASSERT_EQ(said.lines.size(), 1u);
        EXPECT_EQ(said.lines[0], k.warning);
        ASSERT_TRUE(said.end_reason.has_value());
        EXPECT_EQ(*said.end_reason, k.reason);
        EXPECT_NEAR(said.ended_at, k.flowing_until + 30.0, 0.11);
    }
}

TEST(SessionWatch, AStageThatRecoversInTimeIsSaidToAndTheSessionGoesOn) {
    // Stopped for 20 s (as by SIGSTOP), then all flows again.
    const Said said = run_script(10.0, 10.0, Depths{0, 0, 0}, 30.0);
    EXPECT_FALSE(said.end_reason.has_value()) << *said.end_reason;
    ASSERT_EQ(said.lines.size(), 2u);
    EXPECT_EQ(said.lines[1], "[Corvane] the capture stage (Process0Worker) makes progress again after 20.0 s");
}

// A session up to 120 s: a camera picture every tick, results every tick
// until `results_stop`, and nothing at all, not even the watch's own check,
// from `pause_from` to `pause_to` (the whole machine paused, as by a closed
// lid).
struct Timeline {
    double results_stop = 1e9;
    double pause_from = -1, pause_to = -1;
};

Said run_timeline(const Timeline& t, const Depths& depths) {
    return run_ticks(120.0, depths, [&](double now) {
        if (now >= t.pause_from && now < t.pause_to) return Tick{false, false, false};
        return Tick{true, now < t.results_stop};
    });
}

TEST(SessionWatch, APausedMachineIsToldFromAStageThatHangs) {
    const std::string paused =
        "[Corvane] the session was paused for 40 s (the computer slept?); measuring again";
    const std::string warned =
        "[Corvane] the pulse and RSA stage (ProcessBWorker) has made no progress for 5.0 s (no result); "
        "the session ends if it makes none for 30 s";
    const std::string reason = "the pulse and RSA stage (ProcessBWorker) made no progress for 30.0 s (no result)";
    struct Case {
        const char* name;
        Timeline timeline;
        std::vector<std::string> lines;
        std::optional<double> ended_at;  // none: the session runs on
    };
    const Case cases[] = {
        {"the whole machine paused for 40 s at 20 s", {1e9, 20.0, 60.0}, {paused}, std::nullopt},
        {"a pause shorter than the warning time", {1e9, 20.0, 24.0}, {}, std::nullopt},
        {"one stage hangs at 10 s while the watch runs on time", {10.0}, {warned}, 40.0},
        {"paused at 20 s for 40 s, then a stage hangs at 70 s", {70.0, 20.0, 60.0}, {paused, warned}, 100.0},
        // Its silence before the pause proves nothing after it: measured
        // again from the end of the pause, it still ends the session.
        {"a stage hangs at 10 s, then the machine is paused at 20 s", {10.0, 20.0, 60.0}, {warned, paused, warned},
         90.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Said said = run_timeline(k.timeline, Depths{0, 1, 0});
        EXPECT_EQ(said.lines, k.lines);
        if (!k.ended_at) {
            EXPECT_FALSE(said.end_reason.has_value()) << *said.end_reason;
            continue;
        }
        ASSERT_TRUE(said.end_reason.has_value());
        EXPECT_EQ(*said.end_reason, reason);
        EXPECT_NEAR(said.ended_at, *k.ended_at, 0.11);
    }
}

TEST(SessionWatch, NothingIsSaidBeforeTheFirstArrivalOrWhileAllFlows) {
    // Pictures and results throughout; and a session where nothing came at
    // all (its start-up is the stages' own affair).
    EXPECT_EQ(run_script(60.0, 60.0, Depths{3, 3, 3}).lines, std::vector<std::string>{});
    SessionWatch idle(kLimits);
    for (double now = 0; now < 100; now += 1) {
        const auto v = idle.check(now, Depths{});
        EXPECT_TRUE(v.lines.empty());
        EXPECT_FALSE(v.end_reason.has_value());
    }
    // While the camera gives nothing, the missing results are not blamed on
    // the analysis; once pictures return, results get their time again.
    SessionWatch w(kLimits);
    w.camera_frame(0.0);
    w.result(0.0, 0.0, true);
    w.check(4.0, Depths{});
    w.camera_frame(4.5);  // a pause of the camera under the warning time
    const auto v = w.check(8.0, Depths{5, 0, 0});
    EXPECT_TRUE(v.lines.empty()) << v.lines.front();
}

TEST(SessionWatch, NoFaceInTheFirstSecondsOfVideoEndsTheSession) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, bool>> records;  // record time, face found
        std::optional<std::string> reason;
    };
    std::vector<std::pair<double, bool>> no_face, late_face, gap;
    for (int i = 0; i <= 210; ++i) no_face.push_back({i / 10.0, false});
    for (int i = 0; i <= 210; ++i) late_face.push_back({i / 10.0, i == 150});
    // Ten seconds, a 30-s hole (nothing analysed), ten more: not yet 20 s of video.
    for (int i = 0; i < 100; ++i) gap.push_back({i / 10.0, false});
    for (int i = 0; i < 99; ++i) gap.push_back({40.0 + i / 10.0, false});
    const Case cases[] = {
        {"no face in 21 s of video", no_face, "no face was found in 20 s of video"},
        {"a face after 15 s", late_face, std::nullopt},
        {"the time in a gap is no video", gap, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SessionWatch watch(kLimits);
        std::optional<std::string> reason;
        for (const auto& [t, face] : k.records) {
            watch.camera_frame(t);
            watch.result(t, t, face);
            if (auto v = watch.check(t, Depths{}); v.end_reason && !reason) reason = v.end_reason;
        }
        EXPECT_EQ(reason, k.reason);
    }
}

TEST(SessionWatch, LostRowsAreSaidOnceAndEndTheSession) {
    SessionWatch watch(kLimits);
    watch.camera_frame(0.0);
    EXPECT_FALSE(watch.check(0.0, Depths{}).end_reason.has_value());
    watch.file_failure(1, "append_dict_to_csv: cannot write to 'cvData.csv': No space left on device");
    auto v = watch.check(0.1, Depths{});
    EXPECT_EQ(v.lines, std::vector<std::string>{"[Corvane] rows are being lost: the session file cannot be written "
                                                "(append_dict_to_csv: cannot write to 'cvData.csv': No space left "
                                                "on device)"});
    EXPECT_EQ(v.end_reason,
              "the session file cannot be written (append_dict_to_csv: cannot write to "
              "'cvData.csv': No space left on device)");
    // Later reports raise the total, never lower it, and say nothing again.
    watch.file_failure(40, "e");
    watch.file_failure(7, "e");
    EXPECT_TRUE(watch.check(0.2, Depths{}).lines.empty());
    EXPECT_EQ(watch.rows_lost(), 40);
}

TEST(SessionWatch, SecondsText) {
    EXPECT_EQ(session::seconds_text(20.0), "20");
    EXPECT_EQ(session::seconds_text(2.5), "2.5");
}

}  // namespace
