#include "synthetic/synthetic_video.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace app::synth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Phase distance wrapped into [-0.5, 0.5).
double wrap_phase(double d) { return d - std::floor(d + 0.5); }

double raw_wave(double phi) {
    // Systolic peak: quick rise, slower fall; then a smaller diastolic wave.
    const double d = wrap_phase(phi);
    const double sigma = d < 0 ? 0.06 : 0.12;
    const double systolic = std::exp(-d * d / (2 * sigma * sigma));
    const double dd = wrap_phase(phi - 0.35);
    const double diastolic = 0.35 * std::exp(-dd * dd / (2 * 0.08 * 0.08));
    return systolic + diastolic;
}

void check_options(const PulseVideoOptions& o) {
    auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    if (o.width <= 0 || o.height <= 0) throw std::invalid_argument("synthetic video: frame size must be positive");
    if (!positive(o.fps) || !positive(o.seconds)) throw std::invalid_argument("synthetic video: fps and seconds must be positive");
    if (!positive(o.face_scale) || !positive(o.exposure))
        throw std::invalid_argument("synthetic video: face_scale and exposure must be positive");
    if (!positive(o.heart_rate_bpm)) throw std::invalid_argument("synthetic video: heart rate must be positive");
    const double mean_ibi = 60.0 / o.heart_rate_bpm;
    if (!(std::isfinite(o.rsa_depth_ms) && o.rsa_depth_ms >= 0 && o.rsa_depth_ms / 2000.0 < mean_ibi / 2))
        throw std::invalid_argument("synthetic video: rsa_depth_ms must be at least 0 and below the mean beat interval");
    if (!(std::isfinite(o.noise_sigma) && o.noise_sigma >= 0)) throw std::invalid_argument("synthetic video: noise_sigma must be at least 0");
    if (!std::isfinite(o.motion_px) || !std::isfinite(o.breathing_hz) || !std::isfinite(o.motion_hz))
        throw std::invalid_argument("synthetic video: motion and breathing figures must be finite");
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

}  // namespace

double pulse_wave_shape(double phi) { return raw_wave(phi) / raw_wave(0.0); }

std::vector<double> GroundTruth::expected_green_red_ratio() const {
    std::vector<double> out(gain_g.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = gain_g[i] / gain_r[i];
    return out;
}

PulseVideo::PulseVideo(PulseVideoOptions options) {
    check_options(options);
    cv::Mat still = options.face;
    if (still.empty()) {
        still = cv::imread(options.face_path, cv::IMREAD_COLOR);
        if (still.empty()) throw std::runtime_error("synthetic video: cannot read the face image '" + options.face_path + "'");
    }
    if (still.type() != CV_8UC3) throw std::invalid_argument("synthetic video: the face must be an 8-bit BGR image");

    // Place the still: scaled to face_scale of the frame height, centred,
    // shifted by the offsets; the frame beyond the still repeats its border.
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
    cv::warpAffine(still_scaled, base_, shift0, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpAffine(skin_scaled, skin_, shift0, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    // Beats: each interval depends on the breathing phase at its start.
    const double mean_ibi = 60.0 / options.heart_rate_bpm;
    auto interval_from = [&](double t) {
        return mean_ibi + options.rsa_depth_ms / 2000.0 *
                              std::sin(2 * kPi * options.breathing_hz * t + options.breathing_phase);
    };
    // Beats from the first one on; before it, beats at the mean interval,
    // back to one at or before the first frame.
    std::vector<double> beats;
    for (double t = options.first_beat_s; t <= options.seconds + 2 * mean_ibi; t += interval_from(t))
        beats.push_back(t);
    while (beats.front() > 0) beats.insert(beats.begin(), beats.front() - mean_ibi);

    GroundTruth& g = truth_;
    options.face = cv::Mat();
    g.options = options;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        if (beats[k] < 0 || beats[k] >= options.seconds) continue;
        g.beat_times.push_back(beats[k]);
    }
    for (std::size_t k = 1; k < g.beat_times.size(); ++k)
        g.ibis_ms.push_back((g.beat_times[k] - g.beat_times[k - 1]) * 1000.0);

    const int frames = static_cast<int>(std::llround(options.seconds * options.fps));
    std::size_t k = 0;
    for (int i = 0; i < frames; ++i) {
        const double ft = i / options.fps;
        while (k + 2 < beats.size() && beats[k + 1] <= ft) ++k;
        const double phi = (ft - beats[k]) / (beats[k + 1] - beats[k]);
        const double v = pulse_wave_shape(phi);
        g.frame_times.push_back(ft);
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
        g.shift_x.push_back(options.motion_px * std::sin(w));
        g.shift_y.push_back(0.5 * options.motion_px * std::cos(w));
    }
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
    cv::Mat lit(base_.size(), CV_32FC3);
    for (int y = 0; y < base_.rows; ++y) {
        const float* b = base_.ptr<float>(y);
        const float* w = skin_.ptr<float>(y);
        float* out = lit.ptr<float>(y);
        for (int x = 0; x < base_.cols; ++x) {
            const float k = pulse ? w[x] : 1.0f;
            out[3 * x + 0] = b[3 * x + 0] * (1.0f + k * db);
            out[3 * x + 1] = b[3 * x + 1] * (1.0f + k * dg);
            out[3 * x + 2] = b[3 * x + 2] * (1.0f + k * dr);
        }
    }
    // Motion: the whole picture moves (the border continues outward).
    if (g.shift_x[index] != 0.0 || g.shift_y[index] != 0.0) {
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, g.shift_x[index], 0, 1, g.shift_y[index]);
        cv::Mat moved;
        cv::warpAffine(lit, moved, m, lit.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        lit = moved;
    }
    // Camera noise and 8-bit quantisation (round to nearest, saturate).
    NoiseSource noise(o.seed, static_cast<std::uint64_t>(index), o.noise_sigma);
    cv::Mat out(lit.size(), CV_8UC3);
    for (int y = 0; y < lit.rows; ++y) {
        const float* in = lit.ptr<float>(y);
        unsigned char* q = out.ptr<unsigned char>(y);
        for (int i = 0; i < lit.cols * 3; ++i) q[i] = cv::saturate_cast<unsigned char>(in[i] + noise.next());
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

std::string write_pulse_video(const PulseVideo& video, const std::string& path) {
    const int n = video.frame_count();
    if (is_folder_target(path)) {
        const fs::path folder(path);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw std::runtime_error("synthetic video: cannot create the folder '" + path + "': " + ec.message());
        for (int i = 0; i < n; ++i) {
            const std::string file = frame_file(folder, i);
            if (!cv::imwrite(file, video.frame(i))) throw std::runtime_error("synthetic video: cannot write '" + file + "'");
        }
    } else {
        const std::string ext = lower_extension(path);
        if (ext != ".mkv" && ext != ".avi")
            throw std::invalid_argument("synthetic video: '" + path + "' must end in .mkv or .avi, or name a folder");
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                               video.truth().options.fps, video.frame_size(), true);
        if (!writer.isOpened())
            throw std::runtime_error("synthetic video: cannot open a lossless (FFV1) writer for '" + path + "'");
        for (int i = 0; i < n; ++i) writer.write(video.frame(i));
        writer.release();
        std::error_code ec;
        if (fs::file_size(path, ec) == 0 || ec) throw std::runtime_error("synthetic video: nothing was written to '" + path + "'");
    }
    const std::string truth_file = ground_truth_path(path);
    std::ofstream out(truth_file);
    out << to_json(video.truth()) << "\n";
    if (!out) throw std::runtime_error("synthetic video: cannot write the ground truth '" + truth_file + "'");
    return path;
}

std::string to_json(const GroundTruth& g) {
    const PulseVideoOptions& o = g.options;
    json j;
    j["options"] = {
        {"face_path", o.face_path},     {"width", o.width},
        {"height", o.height},           {"fps", o.fps},
        {"seconds", o.seconds},         {"face_scale", o.face_scale},
        {"offset_x", o.offset_x},       {"offset_y", o.offset_y},
        {"exposure", o.exposure},
        {"heart_rate_bpm", o.heart_rate_bpm}, {"breathing_hz", o.breathing_hz},
        {"rsa_depth_ms", o.rsa_depth_ms}, {"breathing_phase", o.breathing_phase},
        {"first_beat_s", o.first_beat_s}, {"modulation", modulation_name(o.modulation)},
        {"pulse_depth", o.pulse_depth}, {"red_weight", o.red_weight},
        {"blue_weight", o.blue_weight}, {"brightness_depth", o.brightness_depth},
        {"noise_sigma", o.noise_sigma}, {"motion_px", o.motion_px},
        {"motion_hz", o.motion_hz},     {"seed", o.seed},
    };
    j["beat_times"] = g.beat_times;
    j["ibis_ms"] = g.ibis_ms;
    j["frames"] = {{"time", g.frame_times}, {"pulse", g.pulse},     {"gain_b", g.gain_b},
                   {"gain_g", g.gain_g},     {"gain_r", g.gain_r},   {"shift_x", g.shift_x},
                   {"shift_y", g.shift_y}};
    return j.dump(1);
}

GroundTruth ground_truth_from_json(const std::string& text) {
    try {
        const json j = json::parse(text);
        GroundTruth g;
        const json& o = j.at("options");
        PulseVideoOptions& p = g.options;
        p.face_path = o.at("face_path").get<std::string>();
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
        for (const auto* v : {&g.pulse, &g.gain_b, &g.gain_g, &g.gain_r, &g.shift_x, &g.shift_y})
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

}  // namespace app::synth
