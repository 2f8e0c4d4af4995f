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
#pragma once

#include <cstdint>
#include <vector>

namespace app::synth {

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
    std::uint64_t seed = 1;
};

// One breath: [start_s, end_s) and the highest minus the lowest interval
// (ms) among the intervals that start within it.
struct Breath {
    double start_s;
    double end_s;
    double peak_to_trough_ms;
};

struct PulseStream {
    PulseStreamOptions options;
    // Per frame, oldest first.
    std::vector<double> frame_times;
    std::vector<double> samples;
    std::vector<bool> bad_face;
    // Systolic peaks (s) and the intervals between them:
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
};

// The blood-volume wave of one beat, `tau` seconds after its systolic peak,
// for a heart beating every `ibi_s` seconds on average: 1 at the peak, a fast
// rise, a slower fall with a small dicrotic wave. The waves of neighbouring
// beats overlap and add up.
double beat_shape(double tau, double ibi_s);

PulseStream make_pulse_stream(const PulseStreamOptions& options);

// The pulse window that the face and skin stage hands on at frame `frame`:
// the `winsize` newest samples up to and including that frame, newest first
// (fewer at the start of the stream).
std::vector<double> window_at(const PulseStream& s, int frame, int winsize);

}  // namespace app::synth
