// Building blocks of the signal mathematics: Savitzky-Golay smoothing,
// quantiles of the finite values, small linear solves, edge extension, gap
// and step repair, a zero-phase band-pass filter, spectral estimates, peak
// picking and a sinusoid fit. Series are oldest first.
// The namespace is signal_proc, not signal: <csignal>'s signal() has that name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace signal_proc {

// ------------------------------------------------------------ Savitzky-Golay

// Least-squares smoothing coefficients (derivative 0, unit sample spacing)
// for the centre of a window of `window_length` samples and a polynomial of
// order `polyorder`, in convolution order. Window 5, order 2 gives
// [-3, 12, 17, 12, -3] / 35. Throws std::invalid_argument unless
// 0 <= polyorder < window_length.
std::vector<double> savgol_coeffs(std::int64_t window_length, std::int64_t polyorder);

// `x` convolved with `coeffs` (odd length), the same length as `x`; the ends
// are continued by odd reflection about the first and last sample, which
// keeps a local straight line straight. Empty coefficients give `x` back.
std::vector<double> savgol_smooth(std::span<const double> x, std::span<const double> coeffs);

// ----------------------------------------------------------------- quantiles

// The median of the finite values of `x`; NaN when there are none.
double finite_median(std::span<const double> x);

// The q-quantile (0..1, linear between order statistics) of the finite
// values of `x`; NaN when there are none.
double finite_quantile(std::span<const double> x, double q);

// The median of the values taken over the last `span_sec` seconds. add()
// keeps `value` taken at `time` (s) where both are finite and returns the
// median of the values from `time` - span_sec on; NaN while there is none.
// A time before the last one starts afresh (a new run).
class RecentMedian {
public:
    explicit RecentMedian(double span_sec = 0.0) : span_sec_(span_sec) {}
    double add(double time, double value);

private:
    double span_sec_;
    std::deque<std::pair<double, double>> values_;  // (time, value), oldest first
};

}  // namespace signal_proc

namespace signal_proc::dsp {

// Solves the m x m system g x = rhs (row-major) by Gaussian elimination with
// partial pivoting. Throws std::runtime_error for a singular system.
std::vector<double> solve_linear(std::vector<double> g, std::vector<double> rhs, std::size_t m);

// `x` with `pad` samples added at each end by odd reflection about the end
// samples (2 * x[0] - x[k] before, 2 * x[n-1] - x[n-1-k] after); the
// reflection is shortened to what `x` offers.
std::vector<double> odd_extend(std::span<const double> x, std::size_t pad);

// Replaces non-finite values by the previous finite one (leading ones by the
// first finite one). False when there is no finite value at all.
bool fill_gaps(std::vector<double>& x);

// Takes out level steps and single-sample spikes: a sample-to-sample change
// far above the series' typical change (six times the median non-zero
// change, and three times the tenth largest part of the changes, which a
// pulse's upstroke reaches once a beat at a slow camera rate) is replaced by
// the mean of its neighbouring ordinary changes and the series is summed up
// again.
void remove_steps(std::vector<double>& x);

// Band-pass between `lo_hz` and `hi_hz` (second-order Butterworth high- and
// low-pass sections), run forwards and backwards so that no peak moves; the
// ends are extended by odd reflection and the sections start in their
// steady state.
std::vector<double> bandpass_zero_phase(std::span<const double> x, double fs, double lo_hz,
                                        double hi_hz);

// Power of the Hann-windowed series at `hz` (one bin of the DTFT).
double power_at(std::span<const double> x, double fs, double hz);

// A series taken at `fs` samples a second, its mean taken out and
// Hann-windowed once, for its power at many frequencies: each is
// power_at()'s, bit for bit.
class HannSeries {
public:
    HannSeries(std::span<const double> x, double fs);
    // The power at each of `hz` into `out` (as long).
    void powers(std::span<const double> hz, std::span<double> out) const;

private:
    std::vector<double> v_;
    double fs_;
};

// The frequency within [lo_hz, hi_hz] where the Hann-windowed series has the
// most power, refined between grid points; half of it when the power there
// is at least half as strong (the fundamental under a strong harmonic). NaN
// for a series without power.
double dominant_frequency(std::span<const double> x, double fs, double lo_hz, double hi_hz);

// Local maxima (x[i-1] < x[i] >= x[i+1]), strongest first kept, none closer
// than `min_distance` samples to a stronger one; indices ascending.
std::vector<std::size_t> find_peaks(std::span<const double> x, double min_distance);

// Position (-0.5..0.5 samples) of the vertex of the parabola through three
// equally spaced samples around a peak.
double parabolic_offset(double left, double centre, double right);

// `x` resampled at `factor` points per sample (x at i / factor for i from 0
// to factor * (size - 1)) by Lanczos interpolation over three lobes either
// side, which keeps a band-limited wave's shape between its samples; the
// ends are continued by repeating the end samples.
std::vector<double> upsample(std::span<const double> x, std::size_t factor);

// Beats timed on their systolic upstrokes. For each coarse beat index in
// `coarse` (ascending), the steepest rise of `guide` (the same wave in a
// narrower band, where noise makes no steep rise of its own) in the half
// period before it (and a tenth of a period after) is found; two rises
// closer than 0.6 of a period are one beat (the steeper kept). Each rise is then
// placed to a fraction of a sample against the mean upstroke of the window:
// the segments from a quarter of a period before the rises to 0.35 of a
// period after them are averaged,
// and each rise is moved to where its segment matches the mean best
// (searched a tenth of a period either side), twice. The upstroke alone is
// matched, so that neither the height nor the place of a dicrotic wave, nor
// a beat shape that stretches with its interval, moves the beat. The
// placement is on `x`, whose wider band keeps the rise steep. A rise
// whose segment reaches within `guard` samples of either end of `x` (where a
// zero-phase filter's edge bends the wave) is not placed.
struct UpstrokePlacement {
    // Positions (samples, fractional) of the placed beats, ascending, and
    // for each the coarse index it came from.
    std::vector<double> positions;
    std::vector<std::size_t> coarse;
    // The estimated standard deviation (samples) of one placement caused
    // by what the window's upstrokes differ from their mean: the residual's
    // spread against the mean upstroke's steepness, as for any matched
    // placement. NaN for fewer than three placed beats.
    double placement_sd = std::numeric_limits<double>::quiet_NaN();
    // How far (samples) the mean upstroke's steepest point lies after its
    // foot, the lowest point before it within the segment. NaN for fewer
    // than two placed beats.
    double rise = std::numeric_limits<double>::quiet_NaN();
};
UpstrokePlacement place_upstrokes(std::span<const double> x, std::span<const double> guide,
                                  std::span<const std::size_t> coarse, double period, double guard);

// The sinusoid over a straight line that fits a series best in the least
// squares sense: y ~ offset + slope * t + amplitude * cos(2 pi f t + phase).
struct SineFit {
    double frequency;
    double amplitude;
    double offset;
    double slope;      // per second
    double explained;  // fraction of the variance about the line explained
};

// Searches [fmin, fmax] Hz for the best fit to the points (t[i], y[i]) (times
// in seconds, ascending, not necessarily evenly spaced): a grid of four
// points per resolution step (1 / duration), then a golden-section
// refinement around the best one. Frequency NaN
// when there are too few points or the series is flat.
SineFit best_sine_fit(std::span<const double> t, std::span<const double> y, double fmin,
                      double fmax);

// Peak-to-trough of the periodic part of the points (t[i], y[i]) at `f` Hz:
// they are fitted in the least squares sense by a straight line plus
// `harmonics` harmonics of f, and the range of the fitted periodic pattern
// over one cycle is returned. NaN when the fit fails.
double harmonic_range(std::span<const double> t, std::span<const double> y, double f,
                      int harmonics);

}  // namespace signal_proc::dsp
