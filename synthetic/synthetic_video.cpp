#include "synthetic/synthetic_video.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "host/process.h"

namespace synth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Distance of a turning face from the camera, in frame heights (a face
// filling a third of the picture at about arm's length).
constexpr double kTurnDepth = 3.0;

// Phase distance wrapped into [-0.5, 0.5).
double wrap_phase(double d) { return d - std::floor(d + 0.5); }

double raw_wave(double phi, double dicrotic_depth) {
    // Systolic peak: quick rise, slower fall; then, after the dicrotic notch,
    // the smaller dicrotic (diastolic) wave.
    const double d = wrap_phase(phi);
    const double sigma = d < 0 ? 0.06 : 0.12;
    const double systolic = std::exp(-d * d / (2 * sigma * sigma));
    const double dd = wrap_phase(phi - 0.35);
    const double diastolic = dicrotic_depth * std::exp(-dd * dd / (2 * 0.08 * 0.08));
    return systolic + diastolic;
}

// How long after its foot a beat's wave (stretched and fixed_systole
// shapes) is taken to last.
constexpr double kBeatWaveSpanS = 3.0;

// Breaths taken by time t (the breathing phase in turns, without the start
// phase): the rate sweeps linearly from f0 to f0 + change over `sweep`
// seconds, back over the next, and so on.
double breath_cycles(const PulseVideoOptions& o, double t) {
    const double f0 = o.breathing_hz, df = o.breathing_change_hz, sweep = o.breathing_sweep_s;
    if (df == 0.0) return f0 * t;
    const double period = 2 * sweep;
    const double n = std::floor(t / period);
    double r = t - n * period;
    double cycles = n * period * (f0 + df / 2);
    if (r <= sweep) return cycles + f0 * r + df * r * r / (2 * sweep);
    cycles += sweep * (f0 + df / 2);
    r -= sweep;
    return cycles + (f0 + df) * r - df * r * r / (2 * sweep);
}

double heart_rate_at(const PulseVideoOptions& o, double t) {
    if (o.hr_ramp_bpm == 0.0 || t <= o.hr_ramp_start_s) return o.heart_rate_bpm;
    const double done = std::min(1.0, (t - o.hr_ramp_start_s) / o.hr_ramp_s);
    return o.heart_rate_bpm + done * o.hr_ramp_bpm;
}

// The breathing rate (Hz) at time t, as breath_cycles sweeps it.
double breathing_rate_at(const PulseVideoOptions& o, double t) {
    if (o.breathing_change_hz == 0.0) return o.breathing_hz;
    const double r = std::fmod(t, 2 * o.breathing_sweep_s) / o.breathing_sweep_s;
    return o.breathing_hz + o.breathing_change_hz * (r <= 1 ? r : 2 - r);
}

// The head's turn at time t: 0 at rest, +-1 at the height of a turn (the
// turns alternate in direction).
double turn_at(const PulseVideoOptions& o, double t) {
    if (o.turn_deg == 0.0 && o.turn_shift_px == 0.0) return 0.0;
    const double since = t - o.turn_every_s / 2;
    if (since < 0) return 0.0;
    const double n = std::floor(since / o.turn_every_s);
    const double p = (since - n * o.turn_every_s) / o.turn_s;
    if (p >= 1) return 0.0;
    const double sign = std::fmod(n, 2.0) == 0 ? 1.0 : -1.0;
    return sign * 0.5 * (1 - std::cos(2 * kPi * p));
}

// Finite and above 0; finite and at least 0; finite and at least a pixel.
bool positive(double v) { return std::isfinite(v) && v > 0; }
bool not_negative(double v) { return std::isfinite(v) && v >= 0; }
bool at_least_a_pixel(double v) { return std::isfinite(v) && v >= 1; }

// A rule on the options: what must hold, and the error when it does not.
struct OptionRule {
    bool (*holds)(const PulseVideoOptions&);
    const char* error;
};
using Options = const PulseVideoOptions&;

// The rules on the options, checked in this order (the first that fails is
// the error); the heart's own figures come before the heart-rate ramp.
const OptionRule kOptionRules[] = {
    {[](Options o) { return o.width > 0 && o.height > 0; }, "synthetic video: frame size must be positive"},
    {[](Options o) { return positive(o.fps) && positive(o.seconds); },
     "synthetic video: fps and seconds must be positive"},
    {[](Options o) { return positive(o.face_scale) && positive(o.exposure); },
     "synthetic video: face_scale and exposure must be positive"},
    {[](Options o) { return positive(o.heart_rate_bpm); }, "synthetic video: heart rate must be positive"},
    {[](Options o) { return not_negative(o.rsa_depth_ms) && o.rsa_depth_ms / 2000.0 < 60.0 / o.heart_rate_bpm / 2; },
     "synthetic video: rsa_depth_ms must be at least 0 and below the mean beat interval"},
    {[](Options o) { return not_negative(o.noise_sigma); }, "synthetic video: noise_sigma must be at least 0"},
    {[](Options o) { return not_negative(o.ibi_jitter_ms) && o.ibi_jitter_ms < 50; },
     "synthetic video: ibi_jitter_ms must be at least 0 and below 50"},
    {[](Options o) {
         return std::isfinite(o.motion_px) && std::isfinite(o.breathing_hz) && std::isfinite(o.motion_hz);
     },
     "synthetic video: motion and breathing figures must be finite"},
    {[](Options o) { return not_negative(o.drop_share) && o.drop_share < 1; },
     "synthetic video: drop_share must be at least 0 and below 1"},
    {[](Options o) { return not_negative(o.jitter_ms) && o.jitter_ms < 500.0 / o.fps; },
     "synthetic video: jitter_ms must be at least 0 and below half a frame time"},
    {[](Options o) { return not_negative(o.dicrotic_depth) && o.dicrotic_depth < 1; },
     "synthetic video: dicrotic_depth must be at least 0 and below 1"},
    {[](Options o) {
         return o.pulse_shape == PulseShape::classic ||
                (positive(o.systole_rise_s) && positive(o.dicrotic_delay_s) &&
                 o.systole_rise_s + o.dicrotic_delay_s < 60.0 / (o.heart_rate_bpm + std::max(0.0, o.hr_ramp_bpm)));
     },
     "synthetic video: systole_rise_s and dicrotic_delay_s must be positive and together shorter than the "
     "shortest mean beat interval"},
    {[](Options o) {
         return not_negative(o.pink_noise_sigma) && not_negative(o.blotch_noise_sigma) &&
                at_least_a_pixel(o.pink_noise_cell_px) && at_least_a_pixel(o.blotch_noise_px);
     },
     "synthetic video: pink and blotch noise must be at least 0, their cells and blotches at least a pixel"},
    {[](Options o) { return not_negative(o.drift_percent) && o.drift_percent < 50 && std::isfinite(o.drift_hz); },
     "synthetic video: drift_percent must be at least 0 and below 50, drift_hz finite"},
    {[](Options o) {
         return o.breathing_change_hz == 0.0 ||
                (std::isfinite(o.breathing_change_hz) && positive(o.breathing_sweep_s) && o.breathing_hz > 0 &&
                 o.breathing_hz + o.breathing_change_hz > 0);
     },
     "synthetic video: a changing breathing rate must stay positive over a positive sweep time"},
    {[](Options o) { return not_negative(o.skin_darkening) && o.skin_darkening <= 0.9; },
     "synthetic video: skin_darkening must be between 0 and 0.9"},
    {[](Options o) { return not_negative(o.shot_noise); }, "synthetic video: shot_noise must be at least 0"},
    {[](Options o) {
         return std::isfinite(o.turn_deg) && std::abs(o.turn_deg) < 60 && std::isfinite(o.turn_shift_px) &&
                positive(o.turn_s) && o.turn_s <= o.turn_every_s;
     },
     "synthetic video: a head turn must be below 60 degrees and last no longer than the time between turns"},
};
const OptionRule kRampRule = {
    [](Options o) {
        return o.hr_ramp_bpm == 0.0 ||
               (std::isfinite(o.hr_ramp_bpm) && positive(o.hr_ramp_s) && std::isfinite(o.hr_ramp_start_s) &&
                o.rsa_depth_ms / 2000.0 < 30.0 / (o.heart_rate_bpm + o.hr_ramp_bpm));
    },
    "synthetic video: a heart-rate ramp needs a positive duration and an end rate whose beat interval exceeds "
    "rsa_depth_ms"};

void check_rule(const OptionRule& rule, const PulseVideoOptions& o) {
    if (!rule.holds(o)) throw std::invalid_argument(rule.error);
}

void check_options(const PulseVideoOptions& o) {
    for (const OptionRule& rule : kOptionRules) check_rule(rule, o);
    o.heart.check("synthetic video", std::min(o.breathing_hz, o.breathing_hz + o.breathing_change_hz));
    check_rule(kRampRule, o);
}

// Soft skin weight of a BGR still: the usual Cr/Cb skin box, edges softened.
cv::Mat skin_weight_of(const cv::Mat& bgr) {
    cv::Mat ycrcb;
    cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
    cv::Mat hard;
    cv::inRange(ycrcb, cv::Scalar(40, 133, 77), cv::Scalar(255, 173, 127), hard);
    cv::Mat soft;
    hard.convertTo(soft, CV_32F, 1.0 / 255.0);
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), 1.5);
    return soft;
}

std::string lower_extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool is_folder_target(const std::string& path) {
    return (!path.empty() && path.back() == '/') || fs::path(path).extension().empty();
}

std::string frame_file(const fs::path& folder, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.png", index);
    return (folder / name).string();
}

// Camera noise: zero-mean, close to normal (each value is the centred sum
// of four uniform bytes, scaled to `sigma`), from a fast generator seeded by
// the video's seed and the frame index, so a frame is the same on every
// call.
class NoiseSource {
public:
    NoiseSource(std::uint64_t seed, std::uint64_t frame, double sigma)
        : state_(seed * 0x9E3779B97F4A7C15ULL ^ (frame + 1) * 0xD1B54A32D192ED03ULL),
          // Sum of four uniform bytes: mean 510, variance 4 * (256^2 - 1) / 12.
          scale_(static_cast<float>(sigma / std::sqrt(4.0 * (256.0 * 256.0 - 1.0) / 12.0))) {}

    float next() {
        if (scale_ == 0.0f) return 0.0f;
        if (left_ == 0) {
            bits_ = splitmix();
            left_ = 2;
        }
        const std::uint64_t b = bits_;
        bits_ >>= 32;
        --left_;
        const int sum = static_cast<int>((b & 0xFF) + ((b >> 8) & 0xFF) + ((b >> 16) & 0xFF) + ((b >> 24) & 0xFF));
        return static_cast<float>(sum - 510) * scale_;
    }

private:
    std::uint64_t splitmix() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
    std::uint64_t bits_ = 0;
    int left_ = 0;
    float scale_;
};

const char* modulation_name(Modulation m) { return m == Modulation::pulse ? "pulse" : "brightness"; }

const char* shape_name(PulseShape s) {
    switch (s) {
        case PulseShape::stretched: return "stretched";
        case PulseShape::fixed_systole: return "fixed_systole";
        case PulseShape::classic: break;
    }
    return "classic";
}

// Random streams of the noise that is not white and of the beats' own
// changes (apart from the frames' timing and the heart's rhythms): the pink
// noise takes one per octave from kPinkNoiseStream on; the second uniform
// number of a normal one comes from the stream kSecondUniform further on.
constexpr std::uint64_t kPinkNoiseStream = 300;
constexpr std::uint64_t kBlotchNoiseStream = 400;
// Each beat's own change of its interval.
constexpr std::uint64_t kBeatStream = 500;
constexpr std::uint64_t kSecondUniform = 1000;

// A normal number, fixed per (seed, stream, index) (Box-Muller).
double normal01(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    const double u1 = 1.0 - uniform01(seed, stream, index);  // (0, 1]
    const double u2 = uniform01(seed, stream + kSecondUniform, index);
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
}

// Index of a (grid point and channel, step) pair in a random stream.
std::uint64_t grid_index(std::size_t point, std::uint64_t step) {
    return (static_cast<std::uint64_t>(point) << 32) + step;
}

// A field of 3-channel values on a grid of cells of about `cell` pixels,
// from `value(point)` (point: grid point * 3 + channel, each of unit
// variance), stretched bilinearly over a picture of `size`, scaled by `sigma`.
// Bilinear stretching leaves 4/9 of the variance on average; the scale
// restores it.
cv::Mat smooth_field(cv::Size size, double cell, double sigma, const std::function<double(std::size_t)>& value) {
    const int gw = static_cast<int>(std::ceil(size.width / cell)) + 1;
    const int gh = static_cast<int>(std::ceil(size.height / cell)) + 1;
    cv::Mat grid(gh, gw, CV_32FC3);
    const double scale = 1.5 * sigma;
    for (int y = 0; y < gh; ++y) {
        float* row = grid.ptr<float>(y);
        for (int x = 0; x < gw * 3; ++x)
            row[x] = static_cast<float>(scale * value(static_cast<std::size_t>(y) * gw * 3 + x));
    }
    cv::Mat out;
    cv::resize(grid, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

// The pink noise of one grid point and channel at time t (unit variance):
// octaves of linearly interpolated random steps, each octave's steps twice
// as long as the last and each of the same variance, sum to a 1/f spectrum.
// Linear interpolation leaves 2/3 of a step's variance on average; the
// scale restores it.
double pink_noise_at(std::uint64_t seed, std::size_t point, double t, double fps) {
    double sum = 0;
    for (int j = 0; j < PulseVideoOptions::kPinkNoiseOctaves; ++j) {
        const std::uint64_t stream = kPinkNoiseStream + static_cast<std::uint64_t>(j);
        // Each point's steps start at their own offset, so that the octaves
        // of all points do not step together.
        const double x = t * fps / std::ldexp(1.0, j) + uniform01(seed, stream, grid_index(point, 0xFFFFFFFFULL));
        const double n = std::floor(x);
        const auto step = static_cast<std::uint64_t>(n);
        const double a = normal01(seed, stream, grid_index(point, step));
        const double b = normal01(seed, stream, grid_index(point, step + 1));
        sum += a + (x - n) * (b - a);
    }
    return sum * std::sqrt(1.5 / PulseVideoOptions::kPinkNoiseOctaves);
}

}  // namespace

double pulse_wave_shape(double phi, double dicrotic_depth) {
    return raw_wave(phi, dicrotic_depth) / raw_wave(0.0, dicrotic_depth);
}

std::vector<double> GroundTruth::expected_green_red_ratio() const {
    std::vector<double> out(gain_g.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = gain_g[i] / gain_r[i];
    return out;
}

namespace {

// The still as the options give it: the face, or the picture at face_path,
// cut to face_crop.
cv::Mat still_of(const PulseVideoOptions& options) {
    cv::Mat still = options.face;
    if (still.empty()) {
        still = cv::imread(options.face_path, cv::IMREAD_COLOR);
        if (still.empty()) throw std::runtime_error("synthetic video: cannot read the face image '" + options.face_path + "'");
    }
    if (still.type() != CV_8UC3) throw std::invalid_argument("synthetic video: the face must be an 8-bit BGR image");
    if (!options.face_crop.empty()) {
        if ((options.face_crop & cv::Rect(0, 0, still.cols, still.rows)) != options.face_crop)
            throw std::invalid_argument("synthetic video: the face crop lies outside the face picture");
        still = still(options.face_crop).clone();
    }
    return still;
}

// Darker skin: melanin takes more of blue and green than of red.
void darken_skin(cv::Mat& base, const cv::Mat& skin, double darkening) {
    const float d[3] = {static_cast<float>(darkening), static_cast<float>(0.95 * darkening),
                        static_cast<float>(0.8 * darkening)};
    for (int y = 0; y < base.rows; ++y) {
        float* b = base.ptr<float>(y);
        const float* w = skin.ptr<float>(y);
        for (int x = 0; x < base.cols; ++x)
            for (int c = 0; c < 3; ++c) b[3 * x + c] *= 1.0f - w[x] * d[c];
    }
}

// The still in the frame (32-bit float BGR) and where its skin is (0..1).
struct PlacedStill {
    cv::Mat base;
    cv::Mat skin;
};

// Places the still: scaled to face_scale of the frame height, centred,
// shifted by the offsets; the frame beyond the still repeats its border.
PlacedStill place_still(const cv::Mat& still, const PulseVideoOptions& options) {
    const double s = options.face_scale * options.height / still.rows;
    const double tx = (options.width - s * still.cols) / 2.0 + options.offset_x;
    const double ty = (options.height - s * still.rows) / 2.0 + options.offset_y;
    const int interp = s < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR;
    cv::Mat still_f;
    still.convertTo(still_f, CV_32FC3, options.exposure);
    const cv::Size size(options.width, options.height);
    cv::Mat still_scaled, skin_scaled;
    // Scaling first (area-averaged when shrinking), then the sub-pixel
    // placement, keeps the picture free of aliasing.
    cv::resize(still_f, still_scaled, cv::Size(), s, s, interp);
    cv::resize(skin_weight_of(still), skin_scaled, cv::Size(), s, s, interp);
    const cv::Mat shift0 = (cv::Mat_<double>(2, 3) << 1, 0, tx, 0, 1, ty);
    PlacedStill placed;
    cv::warpAffine(still_scaled, placed.base, shift0, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpAffine(skin_scaled, placed.skin, shift0, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (options.skin_darkening > 0) darken_skin(placed.base, placed.skin, options.skin_darkening);
    return placed;
}

// The heart of a video: each beat interval depends on the heart rate, the
// breathing phase, the Mayer wave and the 1/f wander at its start.
class Heart {
public:
    explicit Heart(const PulseVideoOptions& options)
        : o_(options),
          breathing_([&options](double t) { return breath_cycles(options, t); },
                     [&options](double t) { return breathing_rate_at(options, t); }, options.heart.breath_spread_hz,
                     options.seed, options.seconds),
          wander_(options.heart, options.seed) {}

    const BreathClock& breathing() const { return breathing_; }
    // The interval (s) at time t without breathing.
    double trend_at(double t) const { return 60.0 / heart_rate_at(o_, t) + wander_.at(t); }
    // The interval (s) of beat `k` (counted from the first), at time t.
    double interval_from(double t, std::uint64_t k) const {
        const double rsa = o_.rsa_depth_ms / 2000.0 * std::sin(2 * kPi * breathing_.cycles(t) + o_.breathing_phase);
        const double own = o_.ibi_jitter_ms > 0 ? o_.ibi_jitter_ms / 1000.0 * normal01(o_.seed, kBeatStream, k) : 0.0;
        return std::max(trend_at(t) + rsa + own, 0.2);
    }

private:
    const PulseVideoOptions& o_;
    const BreathClock breathing_;
    const IntervalWander wander_;
};

// Beats from the first one on, past the end; before it, beats at the mean
// interval, back to one at or before the first frame.
std::vector<double> beats_of(const Heart& heart, const PulseVideoOptions& options, double mean_ibi) {
    std::vector<double> beats;
    std::uint64_t k = 0;
    for (double t = options.first_beat_s; t <= options.seconds + 2 * mean_ibi; t += heart.interval_from(t, k++))
        beats.push_back(t);
    while (beats.front() > 0) beats.insert(beats.begin(), beats.front() - mean_ibi);
    return beats;
}

// The beats within the video, their intervals and the intervals' trend.
void add_beats(GroundTruth& g, const std::vector<double>& beats, const Heart& heart, double mean_ibi) {
    const PulseVideoOptions& options = g.options;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        if (beats[k] < 0 || beats[k] >= options.seconds) continue;
        g.beat_times.push_back(beats[k]);
    }
    for (std::size_t k = 1; k < g.beat_times.size(); ++k) {
        g.ibis_ms.push_back((g.beat_times[k] - g.beat_times[k - 1]) * 1000.0);
        const double start = g.beat_times[k - 1];
        g.trend_ms.push_back(1000.0 * (start < options.first_beat_s ? mean_ibi : heart.trend_at(start)));
    }
}

// Breath starts: where the breathing phase passes a whole turn (the breaths
// taken grow steadily, so bisection finds each).
std::vector<double> breath_starts(const BreathClock& breathing, const PulseVideoOptions& options) {
    std::vector<double> starts;
    if (!(options.breathing_hz > 0 && options.breathing_hz + options.breathing_change_hz > 0)) return starts;
    const double start = options.breathing_phase / (2 * kPi);
    const double end = breathing.cycles(options.seconds) + start;
    for (double turn = std::ceil(start); turn <= end; turn += 1.0) {
        double lo = 0.0, hi = options.seconds;
        for (int it = 0; it < 60; ++it) {
            const double mid = (lo + hi) / 2;
            (breathing.cycles(mid) + start < turn ? lo : hi) = mid;
        }
        starts.push_back(hi);
    }
    return starts;
}

// Frame times: every frame at its due time, or, for a camera that drops and
// jitters, the frames kept at their drawn times in whole milliseconds (as a
// container carries them), always increasing.
std::vector<double> frame_times_of(const PulseVideoOptions& options, bool variable_timing) {
    const int slots = static_cast<int>(std::llround(options.seconds * options.fps));
    std::vector<double> times;
    for (int i = 0; i < slots; ++i) {
        if (!variable_timing) {
            times.push_back(i / options.fps);
            continue;
        }
        if (i > 0 && uniform01(options.seed, 1, static_cast<std::uint64_t>(i)) < options.drop_share) continue;
        const double jitter = options.jitter_ms * (2 * uniform01(options.seed, 2, static_cast<std::uint64_t>(i)) - 1);
        double ms = std::round(std::max(0.0, 1000.0 * i / options.fps + jitter));
        if (!times.empty()) ms = std::max(ms, std::round(times.back() * 1000.0) + 1.0);
        times.push_back(ms / 1000.0);
    }
    return times;
}

// The wave at each frame time: in the classic shape a function of the phase
// within the interval; in the others the sum of the beats begun in the last
// few seconds, each stretched by its own interval (stretched shape) or not.
std::vector<double> pulse_wave_at(const std::vector<double>& times, const std::vector<double>& beats,
                                  const PulseVideoOptions& options, double mean_ibi) {
    auto stretch_of = [&](std::size_t j) {
        if (options.pulse_shape != PulseShape::stretched || j + 1 >= beats.size()) return 1.0;
        return (beats[j + 1] - beats[j]) / mean_ibi;
    };
    std::vector<double> wave;
    std::size_t k = 0;
    for (const double ft : times) {
        while (k + 2 < beats.size() && beats[k + 1] <= ft) ++k;
        double v = 0.0;
        if (options.pulse_shape == PulseShape::classic) {
            const double phi = (ft - beats[k]) / (beats[k + 1] - beats[k]);
            v = pulse_wave_shape(phi, options.dicrotic_depth);
        } else {
            for (std::size_t j = k + 1; j-- > 0 && ft - beats[j] < kBeatWaveSpanS;)
                v += beat_wave(ft - beats[j], stretch_of(j), options.systole_rise_s, options.dicrotic_delay_s,
                               options.dicrotic_depth);
        }
        wave.push_back(v);
    }
    return wave;
}

// One frame of the ground truth at time ft with the wave v there: the
// light, the channel gains, the motion and the head's turn.
void add_frame(GroundTruth& g, double ft, double v) {
    const PulseVideoOptions& options = g.options;
    g.frame_times.push_back(ft);
    g.light.push_back(1.0 + options.drift_percent / 100.0 * std::sin(2 * kPi * options.drift_hz * ft));
    g.pulse.push_back(v);
    if (options.modulation == Modulation::pulse) {
        g.gain_g.push_back(1.0 - options.pulse_depth * v);
        g.gain_r.push_back(1.0 - options.pulse_depth * options.red_weight * v);
        g.gain_b.push_back(1.0 - options.pulse_depth * options.blue_weight * v);
    } else {
        const double gain = 1.0 + options.brightness_depth * v;
        g.gain_b.push_back(gain);
        g.gain_g.push_back(gain);
        g.gain_r.push_back(gain);
    }
    const double w = 2 * kPi * options.motion_hz * ft;
    const double turn = turn_at(options, ft);
    g.shift_x.push_back(options.motion_px * std::sin(w) + options.turn_shift_px * turn);
    g.shift_y.push_back(0.5 * options.motion_px * std::cos(w));
    g.yaw_deg.push_back(options.turn_deg * turn);
}

}  // namespace

PulseVideo::PulseVideo(PulseVideoOptions options) {
    check_options(options);
    const PlacedStill placed = place_still(still_of(options), options);
    base_ = placed.base;
    skin_ = placed.skin;
    face_centre_ = cv::Point2d(options.width / 2.0 + options.offset_x, options.height / 2.0 + options.offset_y);

    options.face = cv::Mat();
    GroundTruth& g = truth_;
    g.options = options;
    const double mean_ibi = 60.0 / options.heart_rate_bpm;
    const Heart heart(g.options);
    const std::vector<double> beats = beats_of(heart, g.options, mean_ibi);
    add_beats(g, beats, heart, mean_ibi);
    g.breath_times = breath_starts(heart.breathing(), g.options);
    const std::vector<double> times = frame_times_of(g.options, g.variable_timing());
    const std::vector<double> wave = pulse_wave_at(times, beats, g.options, mean_ibi);
    for (std::size_t i = 0; i < times.size(); ++i) add_frame(g, times[i], wave[i]);
}

cv::Mat PulseVideo::frame(int index) const {
    const GroundTruth& g = truth_;
    if (index < 0 || index >= g.frame_count()) throw std::out_of_range("synthetic video: no frame " + std::to_string(index));
    const PulseVideoOptions& o = g.options;

    // Colour: skin pixels take the channel gains (pulse), or the whole frame
    // takes one gain (brightness).
    const bool pulse = o.modulation == Modulation::pulse;
    const float db = static_cast<float>(g.gain_b[index] - 1.0);
    const float dg = static_cast<float>(g.gain_g[index] - 1.0);
    const float dr = static_cast<float>(g.gain_r[index] - 1.0);
    const float light = static_cast<float>(g.light[index]);
    cv::Mat lit(base_.size(), CV_32FC3);
    for (int y = 0; y < base_.rows; ++y) {
        const float* b = base_.ptr<float>(y);
        const float* w = skin_.ptr<float>(y);
        float* out = lit.ptr<float>(y);
        for (int x = 0; x < base_.cols; ++x) {
            const float k = pulse ? w[x] : 1.0f;
            out[3 * x + 0] = b[3 * x + 0] * (1.0f + k * db) * light;
            out[3 * x + 1] = b[3 * x + 1] * (1.0f + k * dg) * light;
            out[3 * x + 2] = b[3 * x + 2] * (1.0f + k * dr) * light;
        }
    }
    // Head turn: the face, a plane at kTurnDepth frame heights from the
    // camera, turns about its vertical axis through its centre; seen
    // through the camera that is a perspective warp (the side turning away
    // shrinks), then the shift.
    if (g.yaw_deg[index] != 0.0) {
        const double a = g.yaw_deg[index] * kPi / 180.0;
        const double depth = kTurnDepth * o.height;
        const double cx = face_centre_.x, cy = face_centre_.y;
        const cv::Matx33d to_centre(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
        const cv::Matx33d turn(std::cos(a), 0, 0, 0, 1, 0, -std::sin(a) / depth, 0, 1);
        const cv::Matx33d back(1, 0, cx + g.shift_x[index], 0, 1, cy + g.shift_y[index], 0, 0, 1);
        cv::Mat moved;
        cv::warpPerspective(lit, moved, cv::Mat(back * turn * to_centre), lit.size(), cv::INTER_LINEAR,
                            cv::BORDER_REPLICATE);
        lit = moved;
    } else if (g.shift_x[index] != 0.0 || g.shift_y[index] != 0.0) {
        // Motion: the whole picture moves (the border continues outward).
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, g.shift_x[index], 0, 1, g.shift_y[index]);
        cv::Mat moved;
        cv::warpAffine(lit, moved, m, lit.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        lit = moved;
    }
    // Noise that is not white: the pink wander at the frame's time, the
    // blotches of this frame.
    if (o.pink_noise_sigma > 0)
        lit += smooth_field(lit.size(), o.pink_noise_cell_px, o.pink_noise_sigma, [&](std::size_t point) {
            return pink_noise_at(o.seed, point, g.frame_times[index], o.fps);
        });
    if (o.blotch_noise_sigma > 0)
        lit += smooth_field(lit.size(), o.blotch_noise_px, o.blotch_noise_sigma, [&](std::size_t point) {
            return normal01(o.seed, kBlotchNoiseStream, grid_index(point, static_cast<std::uint64_t>(index)));
        });
    // Camera noise and 8-bit quantisation (round to nearest, saturate).
    // With shot noise, each value's noise grows with its level.
    const bool shot = o.shot_noise > 0;
    NoiseSource noise(o.seed, static_cast<std::uint64_t>(index), shot ? 1.0 : o.noise_sigma);
    const float sigma2 = static_cast<float>(o.noise_sigma * o.noise_sigma),
                per_level = static_cast<float>(o.shot_noise);
    cv::Mat out(lit.size(), CV_8UC3);
    for (int y = 0; y < lit.rows; ++y) {
        const float* in = lit.ptr<float>(y);
        unsigned char* q = out.ptr<unsigned char>(y);
        for (int i = 0; i < lit.cols * 3; ++i) {
            const float n = shot ? noise.next() * std::sqrt(sigma2 + per_level * std::max(in[i], 0.0f)) : noise.next();
            q[i] = cv::saturate_cast<unsigned char>(in[i] + n);
        }
    }
    return out;
}

std::string ground_truth_path(const std::string& video_path) {
    std::string p = video_path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    fs::path path(p);
    if (!is_folder_target(video_path)) path.replace_extension();
    return path.string() + ".truth.json";
}

namespace {

void write_ffv1(const PulseVideo& video, const std::string& path) {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), video.truth().options.fps,
                           video.frame_size(), true);
    if (!writer.isOpened())
        throw std::runtime_error("synthetic video: cannot open a lossless (FFV1) writer for '" + path + "'");
    for (int i = 0; i < video.frame_count(); ++i) writer.write(video.frame(i));
}

// The frames go as raw BGR to the standard input of the ffmpeg program,
// which encodes them with `encoder` (its output options). The input is a
// socket written with MSG_NOSIGNAL, so an encoder that dies early is an
// error here, never a SIGPIPE for the whole process.
void write_through_ffmpeg(const PulseVideo& video, const std::string& path, const std::vector<std::string>& encoder) {
    const cv::Size size = video.frame_size();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.10g", video.truth().options.fps);
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "bgr24",
                                     "-video_size",
                                     std::to_string(size.width) + "x" + std::to_string(size.height),
                                     "-framerate",
                                     rate,
                                     "-i",
                                     "pipe:0"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.push_back(path);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error(std::string("synthetic video: cannot connect to the encoder: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 0);
    pid_t pid = 0;
    const int spawned = host::spawn_program(args, &fa, pid);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("synthetic video: cannot run ffmpeg to write '" + path + "': " + std::strerror(spawned));
    }
    bool sent = true;
    for (int i = 0; i < video.frame_count() && sent; ++i) {
        const cv::Mat frame = video.frame(i);  // continuous, 8-bit BGR
        const char* data = reinterpret_cast<const char*>(frame.data);
        std::size_t left = frame.total() * frame.elemSize();
        while (left > 0) {
            const ssize_t n = ::send(fds[0], data, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sent = false;
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::close(fds[0]);
    const int code = host::wait_exit(pid);
    if (!sent || code != 0)
        throw std::runtime_error("synthetic video: ffmpeg failed to write '" + path + "' (exit " +
                                 std::to_string(code) + ")");
}

// The frames as numbered PNG images in the folder `path`.
void write_png_frames(const PulseVideo& video, const std::string& path) {
    const fs::path folder(path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("synthetic video: cannot create the folder '" + path + "': " + ec.message());
    for (int i = 0; i < video.frame_count(); ++i) {
        const std::string file = frame_file(folder, i);
        if (!cv::imwrite(file, video.frame(i)))
            throw std::runtime_error("synthetic video: cannot write '" + file + "'");
    }
}

// Throws when a video file ending in `ext` cannot take the video in `codec`
// (with variable timing or not).
void check_video_target(const std::string& path, const std::string& ext, VideoCodec codec, bool retime) {
    if (ext != ".mkv" && ext != ".avi")
        throw std::invalid_argument("synthetic video: '" + path + "' must end in .mkv or .avi, or name a folder");
    if (codec == VideoCodec::raw_bgr && ext != ".avi")
        throw std::invalid_argument("synthetic video: '" + path + "': uncompressed video must end in .avi");
    if (retime && ext != ".mkv")
        throw std::invalid_argument("synthetic video: '" + path +
                                    "': a video with dropped frames or jitter must end in .mkv");
}

// Every frame to the video file `file` in `codec`; what was written is
// removed when that fails.
void encode_video(const PulseVideo& video, const std::string& file, VideoCodec codec) {
    try {
        switch (codec) {
            case VideoCodec::ffv1: write_ffv1(video, file); break;
            // Packed RGB HuffYUV: no colour conversion, no loss.
            case VideoCodec::huffyuv_rgb:
                write_through_ffmpeg(video, file, {"-c:v", "ffvhuff", "-pix_fmt", "rgb24"});
                break;
            case VideoCodec::raw_bgr:
                write_through_ffmpeg(video, file, {"-c:v", "rawvideo", "-pix_fmt", "bgr24"});
                break;
            case VideoCodec::mjpeg:
                write_through_ffmpeg(
                    video, file, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", std::to_string(kWebcamJpegQscale)});
                break;
        }
    } catch (...) {
        std::error_code ec;
        fs::remove(file, ec);
        throw;
    }
}

// The video file `path` in `codec`.
void write_video_file(const PulseVideo& video, const std::string& path, VideoCodec codec) {
    const bool retime = video.truth().variable_timing();
    check_video_target(path, lower_extension(path), codec, retime);
    // Variable timing: the frames go first to a constant-rate file beside
    // the target, which then gets each frame's own time.
    const std::string written = retime ? path + ".constant-rate.mkv" : path;
    encode_video(video, written, codec);
    std::error_code ec;
    if (fs::file_size(written, ec) == 0 || ec)
        throw std::runtime_error("synthetic video: nothing was written to '" + written + "'");
    if (retime) {
        try {
            retime_video(written, video.truth().frame_times, path);
        } catch (...) {
            fs::remove(written, ec);
            throw;
        }
        fs::remove(written, ec);
    }
}

}  // namespace

std::string write_pulse_video(const PulseVideo& video, const std::string& path, VideoCodec codec) {
    if (is_folder_target(path))
        write_png_frames(video, path);
    else
        write_video_file(video, path, codec);
    const std::string truth_file = ground_truth_path(path);
    std::ofstream out(truth_file);
    out << to_json(video.truth()) << "\n";
    if (!out) throw std::runtime_error("synthetic video: cannot write the ground truth '" + truth_file + "'");
    return path;
}

std::string write_pulse_video(const PulseVideo& video, const std::string& path) {
    return write_pulse_video(video, path, lossless_codec(video));
}

VideoCodec lossless_codec(const PulseVideo& video) {
    return video.truth().variable_timing() ? VideoCodec::ffv1 : VideoCodec::huffyuv_rgb;
}

void retime_video(const std::string& in, const std::vector<double>& frame_times, const std::string& out) {
    if (lower_extension(out) != ".mkv") throw std::invalid_argument("synthetic video: '" + out + "' must end in .mkv");
    // Timestamps file, format v2: one time in milliseconds per frame.
    const std::string stamps = out + ".timestamps.txt";
    {
        std::ofstream f(stamps);
        f << "# timestamp format v2\n";
        double last = -1.0;
        for (const double t : frame_times) {
            const double ms = std::round(t * 1000.0);
            if (!(std::isfinite(ms) && ms > last))
                throw std::invalid_argument("synthetic video: frame times must increase by at least a millisecond");
            f << static_cast<long long>(ms) << "\n";
            last = ms;
        }
        if (!f) throw std::runtime_error("synthetic video: cannot write '" + stamps + "'");
    }
    // mkvmerge exits with 0 on success and 1 when it only warned.
    const int code = host::run_program({"mkvmerge", "--quiet", "--output", out, "--timestamps", "0:" + stamps, in});
    std::error_code ec;
    fs::remove(stamps, ec);
    if (code == -1)
        throw std::runtime_error("synthetic video: cannot run mkvmerge (MKVToolNix) to time the frames of '" + out + "'");
    if (code != 0 && code != 1) {
        fs::remove(out, ec);
        throw std::runtime_error("synthetic video: mkvmerge failed (exit " + std::to_string(code) + ") on '" + out + "'");
    }
}

std::string to_json(const GroundTruth& g) {
    const PulseVideoOptions& o = g.options;
    json j;
    j["options"] = {
        {"face_path", o.face_path},
        {"face_crop", {o.face_crop.x, o.face_crop.y, o.face_crop.width, o.face_crop.height}},
        {"width", o.width},
        {"height", o.height},
        {"fps", o.fps},
        {"drop_share", o.drop_share},
        {"jitter_ms", o.jitter_ms},
        {"seconds", o.seconds},
        {"face_scale", o.face_scale},
        {"offset_x", o.offset_x},
        {"offset_y", o.offset_y},
        {"exposure", o.exposure},
        {"heart_rate_bpm", o.heart_rate_bpm},
        {"breathing_hz", o.breathing_hz},
        {"rsa_depth_ms", o.rsa_depth_ms},
        {"breathing_phase", o.breathing_phase},
        {"breathing_change_hz", o.breathing_change_hz},
        {"breathing_sweep_s", o.breathing_sweep_s},
        {"hr_ramp_bpm", o.hr_ramp_bpm},
        {"hr_ramp_s", o.hr_ramp_s},
        {"hr_ramp_start_s", o.hr_ramp_start_s},
        {"pulse_shape", shape_name(o.pulse_shape)},
        {"dicrotic_depth", o.dicrotic_depth},
        {"systole_rise_s", o.systole_rise_s},
        {"dicrotic_delay_s", o.dicrotic_delay_s},
        {"drift_percent", o.drift_percent},
        {"drift_hz", o.drift_hz},
        {"first_beat_s", o.first_beat_s},
        {"modulation", modulation_name(o.modulation)},
        {"pulse_depth", o.pulse_depth},
        {"red_weight", o.red_weight},
        {"blue_weight", o.blue_weight},
        {"brightness_depth", o.brightness_depth},
        {"noise_sigma", o.noise_sigma},
        {"pink_noise_sigma", o.pink_noise_sigma},
        {"pink_noise_cell_px", o.pink_noise_cell_px},
        {"blotch_noise_sigma", o.blotch_noise_sigma},
        {"blotch_noise_px", o.blotch_noise_px},
        {"motion_px", o.motion_px},
        {"motion_hz", o.motion_hz},
        {"seed", o.seed},
        {"skin_darkening", o.skin_darkening},
        {"shot_noise", o.shot_noise},
        {"turn_deg", o.turn_deg},
        {"turn_shift_px", o.turn_shift_px},
        {"turn_s", o.turn_s},
        {"turn_every_s", o.turn_every_s},
        {"mayer_depth_ms", o.heart.mayer_depth_ms},
        {"mayer_hz", o.heart.mayer_hz},
        {"pink_sd_ms", o.heart.pink_sd_ms},
        {"breath_spread_hz", o.heart.breath_spread_hz},
        {"ibi_jitter_ms", o.ibi_jitter_ms},
    };
    j["beat_times"] = g.beat_times;
    j["ibis_ms"] = g.ibis_ms;
    j["trend_ms"] = g.trend_ms;
    j["breath_times"] = g.breath_times;
    j["frames"] = {{"time", g.frame_times}, {"pulse", g.pulse},     {"gain_b", g.gain_b},
                   {"gain_g", g.gain_g},    {"gain_r", g.gain_r},   {"light", g.light},
                   {"shift_x", g.shift_x},  {"shift_y", g.shift_y}, {"yaw_deg", g.yaw_deg}};
    return j.dump(1);
}

GroundTruth ground_truth_from_json(const std::string& text) {
    try {
        const json j = json::parse(text);
        GroundTruth g;
        const json& o = j.at("options");
        PulseVideoOptions& p = g.options;
        p.face_path = o.at("face_path").get<std::string>();
        if (o.contains("face_crop")) {
            const auto c = o.at("face_crop").get<std::vector<int>>();
            if (c.size() != 4) throw std::runtime_error("face_crop is not x, y, width, height");
            p.face_crop = cv::Rect(c[0], c[1], c[2], c[3]);
        }
        p.width = o.at("width").get<int>();
        p.height = o.at("height").get<int>();
        p.fps = o.at("fps").get<double>();
        p.seconds = o.at("seconds").get<double>();
        p.face_scale = o.at("face_scale").get<double>();
        p.offset_x = o.at("offset_x").get<double>();
        p.offset_y = o.at("offset_y").get<double>();
        p.exposure = o.at("exposure").get<double>();
        p.heart_rate_bpm = o.at("heart_rate_bpm").get<double>();
        p.breathing_hz = o.at("breathing_hz").get<double>();
        p.rsa_depth_ms = o.at("rsa_depth_ms").get<double>();
        p.breathing_phase = o.at("breathing_phase").get<double>();
        p.first_beat_s = o.at("first_beat_s").get<double>();
        const std::string mod = o.at("modulation").get<std::string>();
        if (mod != "pulse" && mod != "brightness") throw std::runtime_error("unknown modulation " + mod);
        p.modulation = mod == "pulse" ? Modulation::pulse : Modulation::brightness;
        p.pulse_depth = o.at("pulse_depth").get<double>();
        p.red_weight = o.at("red_weight").get<double>();
        p.blue_weight = o.at("blue_weight").get<double>();
        p.brightness_depth = o.at("brightness_depth").get<double>();
        p.noise_sigma = o.at("noise_sigma").get<double>();
        p.motion_px = o.at("motion_px").get<double>();
        p.motion_hz = o.at("motion_hz").get<double>();
        p.seed = o.at("seed").get<std::uint64_t>();
        // Figures added later: a record written before them has their
        // defaults (a camera at a constant rate, no ramp, no drift).
        const PulseVideoOptions d;
        p.drop_share = o.value("drop_share", d.drop_share);
        p.jitter_ms = o.value("jitter_ms", d.jitter_ms);
        p.breathing_change_hz = o.value("breathing_change_hz", d.breathing_change_hz);
        p.breathing_sweep_s = o.value("breathing_sweep_s", d.breathing_sweep_s);
        p.hr_ramp_bpm = o.value("hr_ramp_bpm", d.hr_ramp_bpm);
        p.hr_ramp_s = o.value("hr_ramp_s", d.hr_ramp_s);
        p.hr_ramp_start_s = o.value("hr_ramp_start_s", d.hr_ramp_start_s);
        p.dicrotic_depth = o.value("dicrotic_depth", d.dicrotic_depth);
        const std::string shape = o.value("pulse_shape", std::string(shape_name(d.pulse_shape)));
        if (shape == "classic")
            p.pulse_shape = PulseShape::classic;
        else if (shape == "stretched")
            p.pulse_shape = PulseShape::stretched;
        else if (shape == "fixed_systole")
            p.pulse_shape = PulseShape::fixed_systole;
        else
            throw std::runtime_error("unknown pulse shape " + shape);
        p.systole_rise_s = o.value("systole_rise_s", d.systole_rise_s);
        p.dicrotic_delay_s = o.value("dicrotic_delay_s", d.dicrotic_delay_s);
        p.pink_noise_sigma = o.value("pink_noise_sigma", d.pink_noise_sigma);
        p.pink_noise_cell_px = o.value("pink_noise_cell_px", d.pink_noise_cell_px);
        p.blotch_noise_sigma = o.value("blotch_noise_sigma", d.blotch_noise_sigma);
        p.blotch_noise_px = o.value("blotch_noise_px", d.blotch_noise_px);
        p.drift_percent = o.value("drift_percent", d.drift_percent);
        p.drift_hz = o.value("drift_hz", d.drift_hz);
        p.skin_darkening = o.value("skin_darkening", d.skin_darkening);
        p.shot_noise = o.value("shot_noise", d.shot_noise);
        p.turn_deg = o.value("turn_deg", d.turn_deg);
        p.turn_shift_px = o.value("turn_shift_px", d.turn_shift_px);
        p.turn_s = o.value("turn_s", d.turn_s);
        p.turn_every_s = o.value("turn_every_s", d.turn_every_s);
        p.heart.mayer_depth_ms = o.value("mayer_depth_ms", d.heart.mayer_depth_ms);
        p.heart.mayer_hz = o.value("mayer_hz", d.heart.mayer_hz);
        p.heart.pink_sd_ms = o.value("pink_sd_ms", d.heart.pink_sd_ms);
        p.heart.breath_spread_hz = o.value("breath_spread_hz", d.heart.breath_spread_hz);
        p.ibi_jitter_ms = o.value("ibi_jitter_ms", d.ibi_jitter_ms);
        g.beat_times = j.at("beat_times").get<std::vector<double>>();
        g.ibis_ms = j.at("ibis_ms").get<std::vector<double>>();
        const json& f = j.at("frames");
        g.frame_times = f.at("time").get<std::vector<double>>();
        g.pulse = f.at("pulse").get<std::vector<double>>();
        g.gain_b = f.at("gain_b").get<std::vector<double>>();
        g.gain_g = f.at("gain_g").get<std::vector<double>>();
        g.gain_r = f.at("gain_r").get<std::vector<double>>();
        g.shift_x = f.at("shift_x").get<std::vector<double>>();
        g.shift_y = f.at("shift_y").get<std::vector<double>>();
        const std::size_t n = g.frame_times.size();
        g.breath_times = j.value("breath_times", std::vector<double>{});
        g.light = f.contains("light") ? f.at("light").get<std::vector<double>>() : std::vector<double>(n, 1.0);
        g.yaw_deg = f.contains("yaw_deg") ? f.at("yaw_deg").get<std::vector<double>>() : std::vector<double>(n, 0.0);
        // Without the trend, every interval is the mean one of the heart rate.
        g.trend_ms = j.value("trend_ms", std::vector<double>(g.ibis_ms.size(), 60000.0 / p.heart_rate_bpm));
        if (g.trend_ms.size() != g.ibis_ms.size()) throw std::runtime_error("trend_ms and ibis_ms differ in length");
        for (const auto* v : {&g.pulse, &g.gain_b, &g.gain_g, &g.gain_r, &g.light, &g.shift_x, &g.shift_y, &g.yaw_deg})
            if (v->size() != n) throw std::runtime_error("per-frame columns differ in length");
        return g;
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("not a synthetic video ground truth: ") + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("not a synthetic video ground truth: ") + e.what());
    }
}

GroundTruth load_ground_truth(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the ground truth '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    try {
        return ground_truth_from_json(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("'" + path + "': " + e.what());
    }
}

std::vector<cv::Mat> read_video_frames(const std::string& path) {
    std::vector<cv::Mat> frames;
    if (fs::is_directory(path)) {
        for (int i = 0;; ++i) {
            const std::string file = frame_file(path, i);
            if (!fs::exists(file)) break;
            cv::Mat f = cv::imread(file, cv::IMREAD_COLOR);
            if (f.empty()) throw std::runtime_error("cannot read the frame '" + file + "'");
            frames.push_back(f);
        }
        return frames;
    }
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    if (!cap.isOpened()) throw std::runtime_error("cannot open the video '" + path + "'");
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    return frames;
}

}  // namespace synth
