// When a row's pulse reading counts as right against the truth: the bounds
// the accuracy benchmarks hold a row to, by camera rate, and the spans its
// heart rate may cover.
#pragma once

#include <cmath>

namespace accuracy {

// Bounds of a right row and targets, by camera rate.
struct Bounds {
    double ibi_right_ms;   // a row's interval is right within this
    double ibi_target_ms;  // the interval error where good may reach this
};
// 30 fps: 15 / 12 ms; 24-25 fps: 25 / 20 ms; 15 fps: 40 / 30 ms; other rates
// take the nearest of these.
inline Bounds bounds_for(double fps) {
    struct Rate {
        double fps;
        Bounds b;
    };
    static const Rate rates[] = {{15.0, {40.0, 30.0}}, {24.5, {25.0, 20.0}}, {30.0, {15.0, 12.0}}};
    const Rate* best = &rates[2];
    for (const Rate& r : rates)
        if (std::isfinite(fps) && std::abs(fps - r.fps) < std::abs(fps - best->fps)) best = &r;
    return best->b;
}

inline constexpr double kHrRightBpm = 1.0;
// How much shorter than the interval window the intervals of a row's heart
// rate may span (s).
inline constexpr double kReadingSpanShortfallS = 1.5;

// Whether heart rate `hr` of a reading over an interval window of
// `window_s` seconds that ends at `end` is right: within kHrRightBpm of the
// truth, `truth_hr(from, to)`, over some span the reading's beats may cover
// (the window, or down to kReadingSpanShortfallS less, ending at `end`).
template <typename TruthHr>
bool hr_right_for_window(double hr, double end, double window_s, TruthHr truth_hr) {
    for (double w = window_s - kReadingSpanShortfallS; w <= window_s + 1e-9; w += 0.25)
        if (std::abs(hr - truth_hr(end - w, end)) <= kHrRightBpm) return true;
    return false;
}

}  // namespace accuracy
