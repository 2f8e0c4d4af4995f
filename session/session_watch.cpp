#include "session/session_watch.h"

#include <algorithm>
#include <cmath>

#include "host/textforms.h"

namespace session {

namespace {

constexpr const char* kCapture = "the capture stage (Process0Worker)";
// The stage that takes items from each watched queue, in chain order.
constexpr std::array<const char*, 3> kConsumers = {"the face and skin stage (ProcessAWorker)",
                                                   "the pulse and RSA stage (ProcessBWorker)",
                                                   "the output gate (ProcessCWorker)"};
constexpr const char* kAnalysis = "the analysis";

}  // namespace

std::string seconds_text(double seconds) { return host::fixed(seconds, std::floor(seconds) == seconds ? 0 : 1); }

void SessionWatch::progress(Silence& s, double now) {
    if (s.reported && s.last) {
        resumed_.push_back("[Corvane] " + s.who + " makes progress again after " + host::fixed(now - *s.last, 1) +
                           " s");
    }
    s.reported = false;
    s.last = now;
}

void SessionWatch::camera_frame(double now) {
    // No result can come without pictures: after a pause of the camera the
    // results' silence counts from its return.
    if (camera_.last && now - *camera_.last > 1.0 && results_.last) results_.last = std::max(*results_.last, now);
    progress(camera_, now);
}

void SessionWatch::result(double now, double record_time, bool face_found) {
    progress(results_, now);
    face_seen_ = face_seen_ || face_found;
    if (!std::isfinite(record_time)) return;
    if (last_record_time_ && !face_seen_) {
        const double step = record_time - *last_record_time_;
        if (step > 0 && step <= kAnalysisGapSec) no_face_for_ += step;
    }
    last_record_time_ = record_time;
}

void SessionWatch::file_failure(std::int64_t rows_lost, const std::string& error) {
    rows_lost_ = std::max(rows_lost_, rows_lost);
    file_error_ = error;
}

void SessionWatch::watch(Silence& s, double now, const std::string& who, const char* missing, Verdict& v) const {
    if (!s.last) return;  // nothing to compare with before the first arrival
    const double silent = now - *s.last;
    if (!s.reported && silent >= limits_.stall_warn_sec) {
        s.reported = true;
        s.who = who;
        v.lines.push_back("[Corvane] " + who + " has made no progress for " + host::fixed(silent, 1) + " s (" +
                          missing + "); the session ends if it makes none for " + seconds_text(limits_.stall_end_sec) +
                          " s");
    }
    if (silent >= limits_.stall_end_sec && !v.end_reason) {
        v.end_reason =
            (s.reported ? s.who : who) + " made no progress for " + host::fixed(silent, 1) + " s (" + missing + ")";
    }
}

void SessionWatch::paused(double gap, double now, Verdict& v) {
    v.lines.push_back("[Corvane] the session was paused for " + host::fixed(gap, 0) +
                      " s (the computer slept?); measuring again");
    // Nothing could make progress while all stood still: every silence is
    // measured again from here, and a stage named before the pause is named
    // again only if it stays silent.
    for (Silence* s : {&camera_, &results_}) {
        if (s->last) s->last = now;
        s->reported = false;
    }
    // The step from the last record before the pause to the first after it
    // is no analysed video.
    last_record_time_.reset();
}

SessionWatch::Verdict SessionWatch::check(double now, const std::array<std::optional<std::int64_t>, 3>& depths) {
    Verdict v;
    v.lines = std::move(resumed_);
    resumed_.clear();
    if (last_check_ && now - *last_check_ > limits_.stall_warn_sec) paused(now - *last_check_, now, v);
    last_check_ = now;

    if (rows_lost_ > 0 && !file_reported_) {
        file_reported_ = true;
        v.lines.push_back("[Corvane] rows are being lost: the session file cannot be written (" + file_error_ + ")");
    }
    if (rows_lost_ > 0) v.end_reason = "the session file cannot be written (" + file_error_ + ")";

    watch(camera_, now, kCapture, "no camera picture", v);
    // Results stay away while pictures come: the stage behind the last queue
    // holding items is stuck (the ones before it go on taking the newest).
    if (!camera_.reported) {
        std::string who = kAnalysis;
        for (std::size_t i = depths.size(); i-- > 0;) {
            if (depths[i] && *depths[i] > 0) {
                who = kConsumers[i];
                break;
            }
        }
        watch(results_, now, who, "no result", v);
    }

    if (!v.end_reason && !face_seen_ && no_face_for_ >= limits_.no_face_end_sec) {
        v.end_reason = "no face was found in " + seconds_text(limits_.no_face_end_sec) + " s of video";
    }
    return v;
}

}  // namespace session
