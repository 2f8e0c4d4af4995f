// Building blocks of the signal mathematics: small linear solves, edge
// extension, gap and step repair, a zero-phase band-pass filter, spectral
// estimates, peak picking and a sinusoid fit. Series are oldest first.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace app::dsp {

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
// change) is replaced by the mean of its neighbouring ordinary changes and
// the series is summed up again.
void remove_steps(std::vector<double>& x);

// Band-pass between `lo_hz` and `hi_hz` (second-order Butterworth high- and
// low-pass sections), run forwards and backwards so that no peak moves; the
// ends are extended by odd reflection and the sections start in their
// steady state.
std::vector<double> bandpass_zero_phase(std::span<const double> x, double fs, double lo_hz,
                                        double hi_hz);

// Power of the Hann-windowed series at `hz` (one bin of the DTFT).
double power_at(std::span<const double> x, double fs, double hz);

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

// Beat positions refined against the mean beat: the segments of `half`
// samples either side of each coarse peak `idx` are averaged into a
// template, and each beat is placed where its cross-correlation with the
// template is highest (searched `reach` samples either side, to a fraction
// of a sample by a parabola through the best three lags); the template is
// then rebuilt from the refined positions and the placement repeated once.
// Beats without a whole segment inside `x` are left out. Returns
// (coarse index, refined position) pairs, oldest first; `templ` receives the
// final template (2 * half + 1 samples).
struct RefinedBeat {
    std::size_t index;
    double position;
};
std::vector<RefinedBeat> refine_beats(std::span<const double> x, std::span<const std::size_t> idx,
                                      std::size_t half, std::size_t reach,
                                      std::vector<double>* templ = nullptr);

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

}  // namespace app::dsp
