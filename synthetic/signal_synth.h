// Synthetic skin pulse samples with known beat times, for the accuracy
// tests of the signal mathematics and for stage tests and benchmarks.
//
// One sample per frame, as the face and skin stage produces it: the green
// over red ratio of the skin, which drops a little with every systolic
// blood-volume peak, normalised to about 1. The beats come at known times:
// a mean heart rate whose intervals are varied by breathing (respiratory
// sinus arrhythmia) at a known frequency and depth, optionally with random
// beat-to-beat jitter. On top: white sample noise, a slow lighting drift,
// the raw (not yet normalised) level of the first frames of a session, and
// short dropouts (no usable face: the newest sample is held, the frame is
// flagged).
//
// The camera side: any frame rate, frames dropped at random (they never
// reach the pipeline, so the stream simply lacks them) and timing jitter
// (each frame taken a little early or late; its time is the one it carries).
// The heart side: a heart-rate ramp, a breathing rate that changes over the
// stream, the depth of the dicrotic wave, and what a real heart adds (a
// Mayer wave, 1/f variability, breathing that changes breath by breath).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "synthetic/heart_variation.h"

namespace synth {

struct Dropout {
    double start_s;
    double seconds;
};

struct PulseStreamOptions {
    double fps = 30.0;
    double seconds = 90.0;

    // Heart. The interval that starts at beat time t is
    //   60 / heart_rate_bpm + (rsa_depth_ms / 2000) * sin(2 pi breathing_hz t + breathing_phase)
    // seconds (plus jitter), so the intervals swing rsa_depth_ms from peak to
    // trough over a breath.
    double heart_rate_bpm = 72.0;
    double breathing_hz = 0.25;
    double rsa_depth_ms = 80.0;
    double breathing_phase = 0.0;
    double first_beat_s = 0.3;
    // Standard deviation of a random addition to each interval, ms.
    double ibi_jitter_ms = 0.0;
    // Heart-rate ramp: the mean rate moves linearly from heart_rate_bpm to
    // hr_ramp_to_bpm between hr_ramp_start_s and hr_ramp_start_s +
    // hr_ramp_s, and stays there (NaN: no ramp).
    double hr_ramp_to_bpm = std::numeric_limits<double>::quiet_NaN();
    double hr_ramp_start_s = 0.0;
    double hr_ramp_s = 10.0;
    // Breathing rate changing linearly from breathing_hz at the start to
    // breathing_to_hz at the end of the stream (NaN: constant).
    double breathing_to_hz = std::numeric_limits<double>::quiet_NaN();
    // Height of the dicrotic wave relative to the systolic peak.
    double dicrotic_depth = 0.22;
    // The beats' wave: timed at the systolic peak, its width following the
    // mean interval (beat_shape), or timed at the foot (beat_wave) with the
    // whole beat stretched by its own interval over the mean, or with the
    // systole keeping its times.
    enum class Beat { peak_timed, stretched, fixed_systole };
    Beat beat = Beat::peak_timed;
    // Foot-timed beats: from the foot to the systolic peak, and from there
    // to the top of the dicrotic wave (s, before stretching).
    double systole_rise_s = 0.12;
    double dicrotic_delay_s = 0.25;
    // Mayer wave, 1/f variability and breath-by-breath breathing, added to
    // the intervals above (the breath spread around the changing rate).
    HeartVariation heart;

    // Relative drop of the sample at a systolic peak.
    double pulse_depth = 0.006;
    // Standard deviation of white noise added to every sample.
    double noise_sd = 0.0;
    // Slow lighting drift: relative amplitude and frequency.
    double drift = 0.0;
    double drift_hz = 0.03;
    // The first `raw_frames` samples are at `raw_level` instead of about 1
    // (the face and skin stage normalises only once it has a second of
    // samples).
    int raw_frames = 0;
    double raw_level = 0.65;

    std::vector<Dropout> dropouts;
    // Share of frames lost at random before the pipeline (never the first).
    double drop_fraction = 0.0;
    // Runs of `drop_run_frames` frames in a row lost once every
    // `drop_run_every_s` seconds, each run at a random place in its stretch
    // (a stage that falls behind for a moment and passes frames over).
    int drop_run_frames = 0;
    double drop_run_every_s = 1.0;
    // Each frame is taken up to this many ms early or late (uniform).
    double timing_jitter_ms = 0.0;
    std::uint64_t seed = 1;
};

// One breath: [start_s, end_s) and the highest minus the lowest interval
// (ms) among the intervals that start within it, each taken relative to the
// mean interval of the heart rate at its start with the Mayer wave and the
// 1/f wander there (a heart-rate trend or a slow wave is not RSA).
struct Breath {
    double start_s;
    double end_s;
    double peak_to_trough_ms;
};

struct PulseStream {
    PulseStreamOptions options;
    // Per frame that reached the pipeline, oldest first, with the time it
    // was taken (s).
    std::vector<double> frame_times;
    std::vector<double> samples;
    std::vector<bool> bad_face;
    // Beat times (s: the systolic peaks, or the feet of foot-timed beats)
    // and the intervals between them:
    // ibis_ms[k] = 1000 * (beat_times[k + 1] - beat_times[k]).
    std::vector<double> beat_times;
    std::vector<double> ibis_ms;
    std::vector<Breath> breaths;

    int frame_count() const { return static_cast<int>(samples.size()); }
    // Mean peak-to-trough (ms) over the breaths that lie wholly within
    // [t0, t1]; NaN when there is none.
    double rsa_peak_to_trough(double t0, double t1) const;
    // Index of the beat nearest to `t` (s).
    std::size_t nearest_beat(double t) const;
    // The heart rate (bpm) of the true beats within [t0, t1]: 60000 over
    // their mean interval; NaN without two beats.
    double heart_rate(double t0, double t1) const;
    // The breathing frequency (Hz) over [t0, t1]: whole breaths per second
    // of the breaths within it.
    double breathing_rate(double t0, double t1) const;
};

// The blood-volume wave of one beat, `tau` seconds after its systolic peak,
// for a heart beating every `ibi_s` seconds on average: 1 at the peak, a fast
// rise, a slower fall with a small dicrotic wave. The waves of neighbouring
// beats overlap and add up.
double beat_shape(double tau, double ibi_s, double dicrotic_depth = 0.22);

PulseStream make_pulse_stream(const PulseStreamOptions& options);

// The pulse window that the face and skin stage hands on at frame `frame`:
// the `winsize` newest samples up to and including that frame, newest first
// (fewer at the start of the stream).
std::vector<double> window_at(const PulseStream& s, int frame, int winsize);
// The times (s) of the samples of window_at(), newest first.
std::vector<double> times_at(const PulseStream& s, int frame, int winsize);

}  // namespace synth
