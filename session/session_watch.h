// What the display loop concludes, pass by pass, about the session as a
// whole: a stage that makes no progress, a session file that cannot be
// written, a session that finds no face. It is told what arrived and when
// (monotonic seconds), and answers with console lines and, when the session
// cannot go on usefully, the reason to end it. Pure bookkeeping: no clock,
// no queue, no console of its own.
//
// A check that comes later than the stall warning time after the one before
// means that the watch itself was held up: the whole session was paused (the
// computer slept, the process group was stopped), not one stage. The silence
// clocks then start again from that check, and the time in between is no
// analysed video.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace session {

// Two records further apart than this in the session's time have a gap of
// analysis between them (a stage stood still, the camera gave nothing): the
// time between them is not time analysed.
constexpr double kAnalysisGapSec = 2.0;

class SessionWatch {
public:
    struct Limits {
        // A stage silent this long is reported; this long again is the end.
        double stall_warn_sec = 5.0;
        double stall_end_sec = 30.0;
        // Seconds of analysed video without any face before the session ends.
        double no_face_end_sec = 20.0;
    };

    // What this pass concludes: lines to print, and the reason to end the
    // session, once there is one.
    struct Verdict {
        std::vector<std::string> lines;
        std::optional<std::string> end_reason;
    };

    SessionWatch() = default;
    explicit SessionWatch(Limits limits) : limits_(limits) {}

    // A camera picture (or the camera's own "unavailable" item) reached the
    // display loop at `now`.
    void camera_frame(double now);
    // A result reached the display loop at `now`; `record_time` is its
    // record's time in the session (seconds of analysed video) and
    // `face_found` whether its frame held a face.
    void result(double now, double record_time, bool face_found);
    // The output gate could not write rows: `rows_lost` in all so far, the
    // newest failure `error`.
    void file_failure(std::int64_t rows_lost, const std::string& error);

    // The conclusions at `now`. `depths` are the items waiting in the queues
    // into the face stage, the pulse stage and the output gate (none where
    // unknown): while results stay away, the stage behind the last queue
    // that holds items is the one that makes no progress. Called once per
    // pass of the display loop: the time between two calls tells a paused
    // session from a stage that hangs.
    Verdict check(double now, const std::array<std::optional<std::int64_t>, 3>& depths);

    // Rows the session file lost, as the gate last reported.
    std::int64_t rows_lost() const { return rows_lost_; }

private:
    struct Silence {
        std::optional<double> last;  // last progress; none before the first
        bool reported = false;
        std::string who;  // the stage named when it was reported
    };
    void watch(Silence& s, double now, const std::string& who, const char* missing, Verdict& v) const;
    void progress(Silence& s, double now);
    // The session stood still for `gap` seconds up to `now`.
    void paused(double gap, double now, Verdict& v);

    Limits limits_;
    Silence camera_, results_;
    std::vector<std::string> resumed_;  // lines from progress since the last check
    std::optional<double> last_check_;
    std::optional<double> last_record_time_;
    bool face_seen_ = false;
    double no_face_for_ = 0.0;  // seconds of analysed video without a face
    std::int64_t rows_lost_ = 0;
    std::string file_error_;
    bool file_reported_ = false;
};

// Seconds for a console line: whole seconds without decimals ("20"),
// otherwise one decimal ("2.5").
std::string seconds_text(double seconds);

}  // namespace session
