// corvane_synth_video: writes a synthetic pulse video and its ground truth.
//
//   corvane_synth_video --out FILE.mkv|FILE.avi|FOLDER/ [options]
//
// Options (defaults in brackets): --face PATH, --face-crop X,Y,W,H [all], --width [640], --height [480],
// --fps [30], --seconds [30], --face-scale [1], --offset-x/--offset-y [0],
// --exposure [1],
// --hr BPM [72], --breathing-hz [0.25], --rsa-ms [80], --mode pulse|brightness,
// --pulse-depth [0.01], --brightness-depth [0.02], --noise [2], --motion PX
// [1.5], --motion-hz [0.2], --seed [1],
// camera timing: --drop SHARE [0] (0..1), --jitter-ms MS [0] (either needs an
// .mkv and mkvmerge from MKVToolNix),
// pulse wave: --dicrotic DEPTH [0.35], --pulse-shape classic|stretched|fixed_systole
// [classic], --systole-rise-s [0.12], --dicrotic-delay-s [0.25],
// noise that is not white: --pink-noise SD [0], --pink-noise-cell-px [80],
// --blotch-noise SD [0], --blotch-noise-px [4],
// light: --drift-percent P [0], --drift-hz [0.05],
// breathing rate change: --breathing-change-hz [0], --breathing-sweep-s [20],
// heart-rate ramp: --hr-ramp-bpm [0], --hr-ramp-s [10], --hr-ramp-start-s [30],
// what a real heart adds: --mayer-ms [0], --mayer-hz [0.1], --pink-ms [0] (1/f
// variability), --breath-spread-hz [0] (breath by breath), --ibi-jitter-ms [0]
// (each interval's own change, standard deviation),
// darker skin: --skin-darkening [0] (0..0.9), dim light: --shot-noise [0],
// head turns: --turn-deg [0], --turn-shift-px [0], --turn-s [3],
// --turn-every-s [10],
// video: --codec ffv1|huffyuv|raw|mjpeg [huffyuv; ffv1 with drops or jitter]
// (huffyuv, raw and mjpeg need the ffmpeg program; mjpeg is lossy, as a
// webcam's).
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host/memory.h"
#include "synthetic/synthetic_video.h"

namespace {

double to_number(const std::string& flag, const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end) throw std::invalid_argument(flag + ": not a number: " + text);
    return v;
}

int usage(const char* why) {
    std::fprintf(stderr, "corvane_synth_video: %s\nusage: corvane_synth_video --out FILE.mkv|FILE.avi|FOLDER/ [options]\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    host::use_picture_allocator(host::kVideoMakingHeapFree);
    synth::PulseVideoOptions o;
    std::string out;
    std::optional<synth::VideoCodec> codec;
    using Setter = std::function<void(const std::string&, const std::string&)>;
    auto num = [](double& field) -> Setter {
        return [&field](const std::string& f, const std::string& v) { field = to_number(f, v); };
    };
    auto whole = [](int& field) -> Setter {
        return [&field](const std::string& f, const std::string& v) { field = static_cast<int>(to_number(f, v)); };
    };
    const std::map<std::string, Setter> flags = {
        {"--out", [&](const std::string&, const std::string& v) { out = v; }},
        {"--face", [&](const std::string&, const std::string& v) { o.face_path = v; }},
        {"--face-crop",
         [&](const std::string& f, const std::string& v) {
             int x = 0, y = 0, w = 0, h = 0;
             char end = 0;
             if (std::sscanf(v.c_str(), "%d,%d,%d,%d%c", &x, &y, &w, &h, &end) != 4 || w <= 0 || h <= 0)
                 throw std::invalid_argument(f + ": X,Y,WIDTH,HEIGHT in pixels, not " + v);
             o.face_crop = cv::Rect(x, y, w, h);
         }},
        {"--width", whole(o.width)},
        {"--height", whole(o.height)},
        {"--fps", num(o.fps)},
        {"--seconds", num(o.seconds)},
        {"--face-scale", num(o.face_scale)},
        {"--offset-x", num(o.offset_x)},
        {"--offset-y", num(o.offset_y)},
        {"--exposure", num(o.exposure)},
        {"--hr", num(o.heart_rate_bpm)},
        {"--breathing-hz", num(o.breathing_hz)},
        {"--rsa-ms", num(o.rsa_depth_ms)},
        {"--pulse-depth", num(o.pulse_depth)},
        {"--brightness-depth", num(o.brightness_depth)},
        {"--noise", num(o.noise_sigma)},
        {"--motion", num(o.motion_px)},
        {"--motion-hz", num(o.motion_hz)},
        {"--drop", num(o.drop_share)},
        {"--jitter-ms", num(o.jitter_ms)},
        {"--dicrotic", num(o.dicrotic_depth)},
        {"--pulse-shape",
         [&](const std::string& f, const std::string& v) {
             if (v == "classic")
                 o.pulse_shape = synth::PulseShape::classic;
             else if (v == "stretched")
                 o.pulse_shape = synth::PulseShape::stretched;
             else if (v == "fixed_systole")
                 o.pulse_shape = synth::PulseShape::fixed_systole;
             else
                 throw std::invalid_argument(f + ": classic, stretched or fixed_systole, not " + v);
         }},
        {"--systole-rise-s", num(o.systole_rise_s)},
        {"--dicrotic-delay-s", num(o.dicrotic_delay_s)},
        {"--pink-noise", num(o.pink_noise_sigma)},
        {"--pink-noise-cell-px", num(o.pink_noise_cell_px)},
        {"--blotch-noise", num(o.blotch_noise_sigma)},
        {"--blotch-noise-px", num(o.blotch_noise_px)},
        {"--drift-percent", num(o.drift_percent)},
        {"--drift-hz", num(o.drift_hz)},
        {"--breathing-change-hz", num(o.breathing_change_hz)},
        {"--breathing-sweep-s", num(o.breathing_sweep_s)},
        {"--hr-ramp-bpm", num(o.hr_ramp_bpm)},
        {"--hr-ramp-s", num(o.hr_ramp_s)},
        {"--hr-ramp-start-s", num(o.hr_ramp_start_s)},
        {"--mayer-ms", num(o.heart.mayer_depth_ms)},
        {"--mayer-hz", num(o.heart.mayer_hz)},
        {"--pink-ms", num(o.heart.pink_sd_ms)},
        {"--breath-spread-hz", num(o.heart.breath_spread_hz)},
        {"--ibi-jitter-ms", num(o.ibi_jitter_ms)},
        {"--skin-darkening", num(o.skin_darkening)},
        {"--shot-noise", num(o.shot_noise)},
        {"--turn-deg", num(o.turn_deg)},
        {"--turn-shift-px", num(o.turn_shift_px)},
        {"--turn-s", num(o.turn_s)},
        {"--turn-every-s", num(o.turn_every_s)},
        {"--codec",
         [&](const std::string& f, const std::string& v) {
             if (v == "ffv1")
                 codec = synth::VideoCodec::ffv1;
             else if (v == "huffyuv")
                 codec = synth::VideoCodec::huffyuv_rgb;
             else if (v == "raw")
                 codec = synth::VideoCodec::raw_bgr;
             else if (v == "mjpeg")
                 codec = synth::VideoCodec::mjpeg;
             else
                 throw std::invalid_argument(f + ": ffv1, huffyuv, raw or mjpeg, not " + v);
         }},
        {"--seed",
         [&](const std::string& f, const std::string& v) { o.seed = static_cast<std::uint64_t>(to_number(f, v)); }},
        {"--mode",
         [&](const std::string& f, const std::string& v) {
             if (v == "pulse")
                 o.modulation = synth::Modulation::pulse;
             else if (v == "brightness")
                 o.modulation = synth::Modulation::brightness;
             else
                 throw std::invalid_argument(f + ": pulse or brightness, not " + v);
         }},
    };
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string flag = argv[i];
            const auto it = flags.find(flag);
            if (it == flags.end()) return usage(("unknown option " + flag).c_str());
            if (i + 1 >= argc) return usage((flag + " needs a value").c_str());
            it->second(flag, argv[++i]);
        }
        if (out.empty()) return usage("--out is required");
        const synth::PulseVideo video(o);
        synth::write_pulse_video(video, out, codec.value_or(synth::lossless_codec(video)));
        std::printf("corvane_synth_video: wrote %d frames of %dx%d at %g fps%s to %s; ground truth: %s\n",
                    video.frame_count(), o.width, o.height, o.fps,
                    video.truth().variable_timing() ? " (variable timing)" : "", out.c_str(),
                    synth::ground_truth_path(out).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_synth_video: %s\n", e.what());
        return 1;
    }
}
