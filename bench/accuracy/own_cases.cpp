/*
 * Builds a table of test videos as data: each entry joins a name and a description to a setter,
 * which changes some fields of the generator's options, and to a codec. Whoever uses a case runs
 * its setter on a set of options, passing the session's length. The setters write only the fields
 * they name and leave the rest as they find them, so each case needs fresh options, not ones an
 * earlier case has changed. Seeds are worked out apart from the table, from a case's name alone.
 */
#include "bench/accuracy/own_cases.h"

namespace accuracy {

using synth::PulseShape;
using synth::PulseVideoOptions;
using synth::VideoCodec;

namespace {

// Both folders must keep their closing slash, since file names are appended to them directly.
// Nothing here checks that the pictures exist.
const std::string kDocFaces = "/usr/share/doc/opencv-doc/opencv4/html/";
const std::string kDlibFaces = "/usr/share/doc/libdlib19.1/examples/faces/";

// Faces beside the generator's own: another man (opencv-doc), and a man
// with darker skin, one picture out of a collage (dlib's examples). The
// face stage's detector finds each at 640x480 and 1280x720.
void second_face(PulseVideoOptions& o) { o.face_path = kDocFaces + "227943776_1.jpg"; }
// Path and crop belong together, because the rectangle fits this one picture. second_face leaves
// face_crop alone, so options that went through here first would keep the collage's rectangle with
// the other picture.
void third_face(PulseVideoOptions& o) {
    o.face_path = kDlibFaces + "bald_guys.jpg";
    // The order is x, y, width, height: columns 1000 to 1344 and rows 1253 to 1544 of the collage.
    o.face_crop = cv::Rect(1000, 1253, 345, 292);
}

// A pulse wave whose beat is its foot: the systole stretching with the
// interval or keeping its time, the dicrotic wave `depth` high `delay_s`
// after the systolic peak.
void wave(PulseVideoOptions& o, PulseShape shape, double rise_s, double depth, double delay_s) {
    // These four fields and the three that heart() writes do not overlap, so the two helpers can
    // be called in either order.
    o.pulse_shape = shape;
    o.systole_rise_s = rise_s;
    o.dicrotic_depth = depth;
    o.dicrotic_delay_s = delay_s;
}

// Overwrites all three fields, so a case that wants a different value for one of them must set it
// after this call.
void heart(PulseVideoOptions& o, double bpm, double breathing_hz, double rsa_ms) {
    o.heart_rate_bpm = bpm;
    o.breathing_hz = breathing_hz;
    o.rsa_depth_ms = rsa_ms;
}

}  // namespace

// The list is built anew on each call. Names should stay unique, because seed_of sees nothing but
// the name and would give two cases of the same name the same seed.
std::vector<OwnCase> own_cases() {
    // Sets only the height of the dicrotic wave; unlike wave(), it leaves the pulse shape, rise
    // and delay as they were. The numbers are captured by value here and in the makers below,
    // because the returned setter outlives this call and references to the parameters would
    // dangle.
    auto dicrotic = [](double bpm, double rsa_ms) {
        return [bpm, rsa_ms](PulseVideoOptions& o, double) {
            o.heart_rate_bpm = bpm;
            o.rsa_depth_ms = rsa_ms;
            o.dicrotic_depth = 0.5;
        };
    };
    auto fps = [](double rate) { return [rate](PulseVideoOptions& o, double) { o.fps = rate; }; };
    auto heart_of = [](double bpm, double breathing_hz, double rsa_ms) {
        return [=](PulseVideoOptions& o, double) { heart(o, bpm, breathing_hz, rsa_ms); };
    };
    // For cases that change nothing but the picture size; cases that change more write width and
    // height themselves.
    auto webcam = [](int width, int height) {
        return [width, height](PulseVideoOptions& o, double) {
            o.width = width;
            o.height = height;
        };
    };
    // The fields follow OwnCase's order: name, description, setter, codec. An entry that stops
    // after the setter gets the default codec, raw_bgr.
    return {
        {"fps15", "camera at 15 fps, settings at their defaults", fps(15)},
        {"fps20", "camera at 20 fps", fps(20)},
        {"fps25", "camera at 25 fps", fps(25)},
        {"fps30", "camera at 30 fps (the settings' rate)", fps(30)},
        {"fps60", "camera at 60 fps; lossless RGB HuffYUV video (FFV1 decodes too slowly for 60 fps)", fps(60),
         VideoCodec::huffyuv_rgb},
        {"drop10", "30 fps, 10% of frames dropped at random", [](PulseVideoOptions& o, double) { o.drop_share = 0.1; },
         VideoCodec::ffv1},
        {"jitter8", "30 fps, frame times +-8 ms", [](PulseVideoOptions& o, double) { o.jitter_ms = 8.0; },
         VideoCodec::ffv1},
        {"hr45", "45 bpm, RSA 80 ms, dicrotic wave 0.5", dicrotic(45, 80)},
        {"hr72", "72 bpm, RSA 80 ms, dicrotic wave 0.5", dicrotic(72, 80)},
        {"hr110", "110 bpm, RSA 30 ms, dicrotic wave 0.5", dicrotic(110, 30)},
        {"hr150", "150 bpm, RSA 20 ms, dicrotic wave 0.5", dicrotic(150, 20)},
        {"br0.1", "breathing 0.1 Hz", [](PulseVideoOptions& o, double) { o.breathing_hz = 0.1; }},
        {"br0.4", "breathing 0.4 Hz", [](PulseVideoOptions& o, double) { o.breathing_hz = 0.4; }},
        {"brvary", "breathing 0.15 <-> 0.30 Hz, 20 s each way",
         [](PulseVideoOptions& o, double) {
             // The change is added to the base rate: 0.15 + 0.15 gives the upper end of 0.30 Hz.
             o.breathing_hz = 0.15;
             o.breathing_change_hz = 0.15;
             o.breathing_sweep_s = 20.0;
         }},
        {"ramp", "60 -> 90 bpm over 10 s at mid-session, RSA 50 ms",
         [](PulseVideoOptions& o, double seconds) {
             // The rise is 30 bpm on top of 60, so intervals shorten from 1000 ms to about 667 ms.
             o.heart_rate_bpm = 60;
             o.rsa_depth_ms = 50;
             o.hr_ramp_bpm = 30;
             o.hr_ramp_s = 10;
             // The one setter that uses the session's length. The ramp starts at the middle: in a
             // 120 s session it runs from 60 s to 70 s. A session under 20 s would end before the
             // ramp does.
             o.hr_ramp_start_s = seconds / 2;
         }},
        {"drift", "light drift 5% at 0.05 Hz",
         [](PulseVideoOptions& o, double) {
             o.drift_percent = 5.0;
             o.drift_hz = 0.05;
         }},
        {"hd", "1280x720", webcam(1280, 720)},
        {"hr95", "95 bpm, breathing 0.2 Hz, RSA 60 ms", heart_of(95, 0.2, 60)},
        {"hr52", "52 bpm, breathing 0.1 Hz, RSA 80 ms", heart_of(52, 0.1, 80)},
        {"beats4", "60 bpm, breathing 0.25 Hz: four beats to a breath, RSA 80 ms", heart_of(60, 0.25, 80)},
        {"beatvar", "84 bpm, breathing 0.2 Hz, RSA 40 ms, each interval changing by itself 6 ms (standard deviation)",
         [](PulseVideoOptions& o, double) {
             heart(o, 84, 0.2, 40);
             o.ibi_jitter_ms = 6;
         }},
        {"mayer", "72 bpm, Mayer wave 0.1 Hz 40 ms, breathing 0.18-0.30 Hz changing breath by breath, RSA 60 ms",
         [](PulseVideoOptions& o, double) {
             // The 72 bpm of the description is not set here; it holds only while the options
             // already carry that rate. The same goes for "pink" and "stretch".
             o.rsa_depth_ms = 60;
             o.breathing_hz = 0.24;
             // The spread lies on both sides of the base rate: 0.24 - 0.06 = 0.18 Hz and 0.24 +
             // 0.06 = 0.30 Hz.
             o.heart.breath_spread_hz = 0.06;
             o.heart.mayer_depth_ms = 40;
             o.heart.mayer_hz = 0.1;
         }},
        {"pink", "72 bpm, 1/f variability 25 ms, breathing 0.25 Hz +-0.05 breath by breath, RSA 60 ms",
         [](PulseVideoOptions& o, double) {
             o.rsa_depth_ms = 60;
             o.heart.pink_sd_ms = 25;
             o.heart.breath_spread_hz = 0.05;
         }},
        {"mjpeg720", "1280x720 Motion JPEG at a webcam's quality", webcam(1280, 720), VideoCodec::mjpeg},
        {"mjpeg1080", "1920x1080 Motion JPEG at a webcam's quality", webcam(1920, 1080), VideoCodec::mjpeg},
        {"dark", "darker skin (darkened 60%), pulse half as strong",
         [](PulseVideoOptions& o, double) {
             o.skin_darkening = 0.6;
             // "Half as strong" is measured against a depth of 0.01, as is the 0.7 of "face3" with
             // its 0.007. If the normal depth changes, both numbers must follow.
             o.pulse_depth = 0.005;
         }},
        {"turns", "head turns of 20 degrees and 30 px, out and back over 3 s, every 10 s",
         [](PulseVideoOptions& o, double) {
             o.turn_deg = 20;
             o.turn_shift_px = 30;
             // Each turn takes 3 s of every 10 s, which leaves 7 s between turns.
             o.turn_s = 3;
             o.turn_every_s = 10;
         }},
        {"lowlight", "dim room: exposure 0.3, sensor noise 3 levels plus shot noise 0.5 per level",
         [](PulseVideoOptions& o, double) {
             o.exposure = 0.3;
             o.noise_sigma = 3;
             o.shot_noise = 0.5;
         }},
        // Pulse waves whose beat is the foot, faces, noise that is not
        // white, and these together at a webcam's rates and formats.
        {"stretch", "72 bpm, systole stretching with the interval (rise 0.12 s), dicrotic wave 0.5 at 0.25 s",
         [](PulseVideoOptions& o, double) { wave(o, PulseShape::stretched, 0.12, 0.5, 0.25); }},
        {"fixsys", "64 bpm, RSA 90 ms, breathing 0.2 Hz, systole fixed in time (rise 0.10 s), dicrotic 0.3 at 0.30 s",
         [](PulseVideoOptions& o, double) {
             heart(o, 64, 0.2, 90);
             wave(o, PulseShape::fixed_systole, 0.10, 0.3, 0.30);
         }},
        {"dicrolate", "58 bpm, systole stretching, a large late dicrotic wave (0.7 at 0.35 s)",
         [](PulseVideoOptions& o, double) {
             heart(o, 58, 0.2, 80);
             wave(o, PulseShape::stretched, 0.14, 0.7, 0.35);
         }},
        {"face2", "another face, 70 bpm, breathing 0.15 Hz, RSA 70 ms, systole stretching",
         [](PulseVideoOptions& o, double) {
             second_face(o);
             heart(o, 70, 0.15, 70);
             wave(o, PulseShape::stretched, 0.12, 0.4, 0.25);
         }},
        {"face3", "a face with darker skin, 80 bpm, RSA 60 ms, systole fixed, pulse 0.7 as strong",
         [](PulseVideoOptions& o, double) {
             third_face(o);
             heart(o, 80, 0.2, 60);
             wave(o, PulseShape::fixed_systole, 0.11, 0.35, 0.25);
             o.pulse_depth = 0.007;
         }},
        {"pinknoise", "sensor noise wandering as 1/f, 0.4 levels over 80-px cells, beside the white 2 levels",
         [](PulseVideoOptions& o, double) { o.pink_noise_sigma = 0.4; }},
        {"blotch", "sensor noise in 4-px blotches, 2.5 levels, beside white noise of 1 level",
         [](PulseVideoOptions& o, double) {
             // Lowers the white noise as well, so that the blotches outweigh it; "pinknoise"
             // leaves the white noise untouched.
             o.noise_sigma = 1.0;
             o.blotch_noise_sigma = 2.5;
         }},
        {"mj720f2", "1280x720 Motion JPEG, another face, systole stretching, blotchy noise 1.5",
         [](PulseVideoOptions& o, double) {
             o.width = 1280;
             o.height = 720;
             second_face(o);
             wave(o, PulseShape::stretched, 0.12, 0.4, 0.25);
             o.blotch_noise_sigma = 1.5;
         },
         VideoCodec::mjpeg},
        {"mj720f3", "1280x720 Motion JPEG, the darker face, 66 bpm, systole fixed, 1/f noise 0.3",
         [](PulseVideoOptions& o, double) {
             // The size is only half of the format: Motion JPEG itself is chosen by the codec at
             // the end of the entry.
             o.width = 1280;
             o.height = 720;
             third_face(o);
             heart(o, 66, 0.25, 80);
             wave(o, PulseShape::fixed_systole, 0.11, 0.35, 0.25);
             o.pink_noise_sigma = 0.3;
         },
         VideoCodec::mjpeg},
        {"fps24s", "24 fps, systole stretching, 1/f noise 0.2",
         [](PulseVideoOptions& o, double) {
             o.fps = 24;
             wave(o, PulseShape::stretched, 0.12, 0.4, 0.25);
             o.pink_noise_sigma = 0.2;
         }},
        {"fps15s", "15 fps, 80 bpm, systole stretching",
         [](PulseVideoOptions& o, double) {
             // A beat lasts 0.75 s at 80 bpm, about 11 frames at this rate, and the 0.12 s rise
             // spans less than two frames.
             o.fps = 15;
             heart(o, 80, 0.2, 70);
             wave(o, PulseShape::stretched, 0.12, 0.4, 0.25);
         }},
        {"hr110f", "110 bpm, RSA 30 ms, systole fixed (rise 0.10 s), dicrotic 0.4 at 0.22 s",
         [](PulseVideoOptions& o, double) {
             heart(o, 110, 0.25, 30);
             // At 110 bpm a beat lasts about 545 ms. The dicrotic wave peaks 0.10 + 0.22 = 0.32 s
             // after the foot, so it still falls well inside the beat.
             wave(o, PulseShape::fixed_systole, 0.10, 0.4, 0.22);
         }},
        {"real",
         "a realistic heart and camera: Mayer wave 40 ms, 1/f variability 15 ms, breaths 0.19-0.31 Hz, "
         "systole stretching, 1/f noise 0.25 and blotches 1.5",
         [](PulseVideoOptions& o, double) {
             // Breaths range over 0.25 +- 0.06 Hz, the 0.19-0.31 Hz of the description. The Mayer
             // wave's frequency is not set, unlike in "mayer", so it stays as the options have it.
             heart(o, 68, 0.25, 70);
             o.heart.mayer_depth_ms = 40;
             o.heart.pink_sd_ms = 15;
             o.heart.breath_spread_hz = 0.06;
             wave(o, PulseShape::stretched, 0.12, 0.4, 0.25);
             o.pink_noise_sigma = 0.25;
             o.blotch_noise_sigma = 1.5;
         }},
    };
}

// The same name and set give the same seed within a run, whatever the case's place in the list.
// Renaming a case changes both its seeds and so its videos. std::hash is left to the standard
// library, so another library may give other seeds.
std::uint64_t seed_of(const std::string& case_name, Seeds seeds) {
    // The tuning seed hashes the bare name and the report seed a longer key, such as "hr72" and
    // "hr72/report".
    const std::string key = seeds == Seeds::tune ? case_name : case_name + "/report";
    // The remainder is 0 to 1000002, so the seed lies between 1 and 1000003 and is never 0.
    // Different keys can still land on the same seed.
    return std::hash<std::string>{}(key) % 1000003 + 1;
}

}  // namespace accuracy
