// Scoring one session against the truth of its video: placing the CSV rows
// in the video, the errors of heart rate, intervals and RSA, and the
// verdicts of the quality fields counted against the truth.
#pragma once

#include <string>
#include <vector>

#include "bench/accuracy/bench_util.h"
#include "bench/accuracy/right_rows.h"
#include "synthetic/synthetic_video.h"

namespace accuracy {

// What a video holds, as the scoring needs it.
struct Truth {
    // The camera's rate (frames per second) and each frame's time (s).
    double fps = 30.0;
    std::vector<double> frame_times;
    // Beats (s); ibis_ms[k] is the interval from beat k to beat k + 1 (there
    // may be one more, ending after the video).
    std::vector<double> beat_times;
    std::vector<double> ibis_ms;
    // Breath k lasts from breath_starts[k] to breath_starts[k + 1];
    // breath_swing_ms[k] is the peak-to-trough (ms) of the intervals that
    // start within it (NaN with fewer than two).
    std::vector<double> breath_starts;
    std::vector<double> breath_swing_ms;
    // How the RSA truth of a row at time t is read from them, over the
    // rsa_window seconds before t:
    //  - own: frequency: breaths taken in the window (interpolated between
    //    breath starts) / its length; magnitude: the mean swing of the
    //    breaths wholly within it;
    //  - outside (as the outside generator's scorer reads its truth):
    //    frequency: breath_hz when the breathing keeps one rate, else
    //    (starts in the window - 1) / (last start - first start);
    //    magnitude: the median swing of the breaths wholly within it.
    enum class RsaRule { own, outside } rsa_rule = RsaRule::own;
    double rsa_window = 30.0;
    double breath_hz = kNaN;

    // The last interval completed at t (ms); NaN before two beats.
    double ibi_at(double t) const;
    // 60000 / the mean of the intervals that end in [from, to) (bpm).
    double hr_over(double from, double to) const;
    // 60000 / the mean of the intervals wholly within [from, to) (bpm): the
    // rate a reading over that span of beats can see.
    double hr_within(double from, double to) const;
    double rsa_freq_at(double t) const;
    double rsa_mag_at(double t) const;
};

// The truth of a video of the project's own generator: breaths as its
// ground truth gives them, each breath's swing taken from the breathing's
// part of the intervals (the trend, Mayer wave and 1/f wander taken out).
Truth own_truth(const synth::GroundTruth& g, double rsa_window);
// Per breath starting at starts[k]: the peak-to-trough of values[i] over the
// intervals i whose beat lies in [starts[k], starts[k + 1]) (NaN with fewer
// than `min_beats`).
std::vector<double> breath_swings(const std::vector<double>& starts, const std::vector<double>& beats,
                                  const std::vector<double>& values, std::size_t min_beats);

// One row of a session CSV.
struct Row {
    double time = kNaN;     // the CSV's time (s of the session)
    double video_t = kNaN;  // where the bench placed it in the video (s); NaN: not placed
    long frame = -1;        // the frame the row was most likely measured on; -1: not placed
    double dt = 0.0;        // video time until the next placed row (weight)
    double hr = kNaN, ibi = kNaN, rsa_mag = kNaN, rsa_freq = kNaN, fps = kNaN;
    bool pulse_good = false, rsa_reliable = false;
};

struct Session {
    std::vector<Row> rows;  // every CSV row, in order
    fs::path csv;
    double rt = kNaN;      // video seconds per wall second
    double placed = kNaN;  // share of the logged frames placed in the video
    std::string error;
};

// Reads the session CSV and log in `dir` and places every row in the video
// whose frames come at `frame_times` and whose decoded frames have the mean
// levels `brightness`.
Session read_session(const fs::path& dir, const std::vector<double>& frame_times,
                     const std::vector<double>& brightness);

// The file beside a session's CSV that says where each row lies in the video.
inline constexpr const char* kPlacementFile = "rows-in-video.csv";
// Writes it: per CSV row (in order, counting from 0), the row's time, the
// index of the video frame it was placed at and that frame's time in the
// video; the last two empty for a row that could not be placed.
void write_placement(const fs::path& dir, const Session& s, const std::vector<double>& frame_times);

// ---------------------------------------------------------------- figures

// How far a row's window end may lie from the fitted delay's and the row
// still count as right (s).
inline constexpr double kRowTimingSlackS = 0.2;
inline constexpr double kRsaFreqRightHz = 0.02;
inline constexpr double kRsaMagRightShare = 0.15;
inline constexpr double kClaimedWrongTarget = 5.0;  // % of the settled time
inline constexpr double kGoodTarget = 80.0;         // % where the heart rate is right
inline constexpr double kReliableTarget = 60.0;     // % where the RSA is right

struct Errors {
    double hr_mae = kNaN;  // bpm, 10-s windows
    int hr_windows = 0;
    double ibi_mae = kNaN;       // ms
    // The share of the true intervals' swing about their mean that the
    // measured ones follow: the least-squares slope of the measured interval
    // on the true one (1: they swing as the heart does; below 1 they are
    // drawn towards their mean, and the RSA reads low by as much).
    double ibi_swing = kNaN;
    double rsa_freq_err = kNaN;  // Hz
    double rsa_mag_err_pct = kNaN;
    double rsa_mag_measured = kNaN, rsa_mag_true = kNaN;
};

// Shares of the settled time, in percent.
struct Verdicts {
    double good = kNaN, reliable = kNaN;
    double pulse_right = kNaN, rsa_right = kNaN;
    double good_wrong = kNaN, reliable_wrong = kNaN;  // claimed while not right
};

struct Figures {
    std::string status = "ok";
    double rt = kNaN, fps = kNaN, placed = kNaN;
    double ibi_lag = kNaN;
    double settled_s = kNaN;
    Verdicts shares;
    Errors all, claimed;        // over all settled rows; over the good (pulse) and reliable (RSA) ones
    std::string outside_score;  // the outside scorer's line, when it ran
};

struct Scoring {
    double settle_s = 60.0;     // rows before this time of the session are not scored
    double ibi_window_s = 5.0;  // the interval window a row's heart rate is taken over
};

Figures figures_of(const Session& s, const Truth& truth, const Scoring& scoring);

}  // namespace accuracy
