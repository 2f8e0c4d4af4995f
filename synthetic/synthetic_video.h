// Synthetic pulse video: camera frames made from a still face whose skin
// colour follows a pulse wave with known beat times.
//
// The beats come at known times: a mean heart rate (optionally ramping)
// whose beat intervals are varied by breathing (respiratory sinus
// arrhythmia) at a known, optionally changing, frequency and depth, with
// optionally what a real heart adds (a Mayer wave, 1/f variability,
// breathing that changes breath by breath). The pulse wave has a dicrotic
// wave of a chosen size and place, and a systole that stretches with the
// interval or keeps its time (PulseShape). The face (any picture of one)
// can have darker skin and turn its head now and then. Every frame then
// gets an optional slow drift of the light, camera noise (white, with the
// shot noise of a dim picture, and optionally noise that wanders in time
// or comes in blotches), an optional small motion and 8-bit quantisation.
// Frames come at the camera's rate, or at irregular times when the camera
// drops frames or jitters. The video is written losslessly (a lossy codec
// would erase a colour change of one level), or as Motion JPEG at a
// webcam's quality to see what such a camera leaves of the pulse, with the
// ground truth beside it.
//
// Two modulations:
//  - pulse: blood volume darkens the skin, most in green, less in blue, least
//    in red, so the green/red ratio of the skin follows the pulse;
//  - brightness: the whole frame, every channel alike, gets brighter and
//    darker with the same wave (a flickering light, not a pulse).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "synthetic/heart_variation.h"

namespace synth {

enum class Modulation { pulse, brightness };

// Where a beat lies in the pulse wave, and how the wave follows the
// interval.
enum class PulseShape {
    // The beat is the systolic peak. The wave is laid out in the phase of
    // the interval: its rise in the last sixth or so of the interval that
    // ends at the beat, its fall and the dicrotic wave (at 0.35 of the
    // interval) in the one that starts there.
    classic,
    // The beat is the foot of the wave, where the systolic rise starts; the
    // whole beat (rise, peak, notch and dicrotic wave) stretches with its
    // own interval: systole_rise_s and dicrotic_delay_s times the interval
    // over the mean interval.
    stretched,
    // The beat is the foot of the wave; the rise, the systolic peak and the
    // dicrotic wave keep their times (systole_rise_s, dicrotic_delay_s)
    // whatever the interval, and the fall to the next beat takes the rest
    // (a heart whose systole lasts the same at every beat).
    fixed_systole,
};

struct PulseVideoOptions {
    // Still face, 8-bit BGR; when empty, the image at `face_path` is read.
    cv::Mat face;
    std::string face_path = "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg";
    // The part of the picture to use (for one face out of a picture of
    // several); empty: all of it.
    cv::Rect face_crop;

    // Camera picture.
    int width = 640;
    int height = 480;
    double fps = 30.0;
    double seconds = 30.0;
    // Camera timing: the share of frames (0..1) the camera drops, at random,
    // and the timing jitter: each frame comes up to this many milliseconds
    // (uniformly) before or after its due time. With either, the frame times
    // are whole milliseconds and the video is written with its own time per
    // frame (variable frame timing; see write_pulse_video).
    double drop_share = 0.0;
    double jitter_ms = 0.0;
    // Height of the still, as a fraction of the frame height; the still is
    // centred (shifted by the offsets, in pixels) and the rest of the frame
    // continues its border pixels.
    double face_scale = 1.0;
    double offset_x = 0.0;
    double offset_y = 0.0;
    // Exposure: every level of the still is multiplied by this (below 1
    // keeps bright skin away from clipping at 255; far below 1 is a dim
    // room, best with shot_noise).
    double exposure = 1.0;
    // Darker skin: the skin of the still is darkened by this share (0..0.9)
    // in blue, 0.95 of it in green and 0.8 of it in red, as melanin absorbs
    // the shorter wavelengths more. A darker skin also shows a weaker pulse:
    // lower pulse_depth with it.
    double skin_darkening = 0.0;
    // Head turns: every turn_every_s seconds (the first after half of it)
    // the head turns by up to turn_deg degrees about its vertical axis and
    // moves turn_shift_px pixels sideways, and back, over turn_s seconds (a
    // raised cosine); the turns alternate in direction (the first with
    // positive angle and shift, the next with negative ones).
    double turn_deg = 0.0;
    double turn_shift_px = 0.0;
    double turn_s = 3.0;
    double turn_every_s = 10.0;

    // Heart: mean rate, and the breathing that varies the beat intervals.
    // The interval that starts at beat time t is
    //   60 / hr(t) + (rsa_depth_ms / 2000) * sin(breathing_phase(t))
    // seconds, so the intervals swing rsa_depth_ms from peak to trough.
    // breathing_phase(t) = 2 pi * (breaths taken by t) + breathing_phase;
    // the breathing rate is breathing_hz, or, with breathing_change_hz set,
    // sweeps linearly to breathing_hz + breathing_change_hz over
    // breathing_sweep_s seconds, back over the next, and so on.
    double heart_rate_bpm = 72.0;
    double breathing_hz = 0.25;
    double rsa_depth_ms = 80.0;
    double breathing_phase = 0.0;
    double breathing_change_hz = 0.0;
    double breathing_sweep_s = 20.0;
    // Heart-rate ramp: hr(t) is heart_rate_bpm until hr_ramp_start_s, then
    // changes linearly by hr_ramp_bpm over hr_ramp_s seconds and stays.
    double hr_ramp_bpm = 0.0;
    double hr_ramp_s = 10.0;
    double hr_ramp_start_s = 30.0;
    // Pulse wave shape (see PulseShape): height of the dicrotic (diastolic)
    // wave relative to the systolic peak; a dicrotic notch lies between them.
    PulseShape pulse_shape = PulseShape::classic;
    double dicrotic_depth = 0.35;
    // In the stretched and fixed_systole shapes: the time from the foot of
    // the wave to the systolic peak (the rise), and from the systolic peak to
    // the top of the dicrotic wave, in seconds (stretched: at the mean
    // interval, 60 / heart_rate_bpm).
    double systole_rise_s = 0.12;
    double dicrotic_delay_s = 0.25;
    // Time of the first beat, seconds from the first frame.
    double first_beat_s = 0.3;
    // Mayer wave, 1/f variability and breath-by-breath breathing, added to
    // the intervals above.
    HeartVariation heart;
    // Each interval's own change beside all of the above, which no rhythm
    // explains: a normal number of this standard deviation (ms), drawn per
    // beat. It is part of the intervals' swing within a breath.
    double ibi_jitter_ms = 0.0;

    Modulation modulation = Modulation::pulse;
    // Pulse: relative darkening of the skin's green level at the systolic
    // peak; red and blue darken by these fractions of it.
    double pulse_depth = 0.01;
    double red_weight = 0.43;
    double blue_weight = 0.69;
    // Brightness: relative brightening of the whole frame at the peak.
    double brightness_depth = 0.02;
    // Slow drift of the light on the whole frame, every channel alike:
    // 1 + (drift_percent / 100) * sin(2 pi drift_hz t).
    double drift_percent = 0.0;
    double drift_hz = 0.05;

    // Camera noise: standard deviation in levels, per pixel and channel,
    // new in every frame (white in time and over the picture).
    double noise_sigma = 2.0;
    // Noise that is not white, beside it (standard deviations in levels,
    // each channel on its own):
    //  - pink: every level wanders with a 1/f (pink) spectrum in time, from
    //    the frame rate down to periods of kPinkNoiseOctaves doublings of
    //    the frame time; the wander is smooth over the picture and
    //    independent from place to place pink_noise_cell_px apart (a
    //    camera's offset and gain drifting slowly and unevenly over the
    //    sensor);
    //  - blotch: new in every frame, but in blotches of about
    //    blotch_noise_px pixels (what a camera's demosaicing and noise
    //    filter leave of its sensor noise).
    double pink_noise_sigma = 0.0;
    double pink_noise_cell_px = 80.0;
    double blotch_noise_sigma = 0.0;
    double blotch_noise_px = 4.0;
    static constexpr int kPinkNoiseOctaves = 12;
    // Shot noise: each pixel's noise variance grows by this many levels per
    // level of the pixel (a dim picture's gain turned up).
    double shot_noise = 0.0;
    // Motion: the face drifts on a small ellipse, this many pixels at most.
    double motion_px = 1.5;
    double motion_hz = 0.2;

    std::uint64_t seed = 1;
};

// What the video holds, frame by frame and beat by beat.
struct GroundTruth {
    PulseVideoOptions options;  // `face` left empty
    // Seconds: the beats (the systolic peaks in the classic pulse shape,
    // the feet of the wave in the others; see PulseShape).
    std::vector<double> beat_times;
    std::vector<double> ibis_ms;     // beat_times[k + 1] - beat_times[k], ms
    // Per interval, the part of it that is not breathing (ms): the mean
    // interval of the heart rate, the Mayer wave and the 1/f wander at its
    // start. ibis_ms[k] - trend_ms[k] is the breathing's (RSA) part, with
    // the beat's own change (ibi_jitter_ms) in it.
    std::vector<double> trend_ms;
    // Seconds at which a breath starts (the breathing phase passes a whole
    // turn, so the interval swing of a breath lies between two of them).
    std::vector<double> breath_times;
    // Per frame the camera delivered: time in seconds (frame index / fps, or
    // the drawn time with drops and jitter), the pulse wave (0 between beats,
    // 1 at a systolic peak), the gain applied to each skin channel (B, G, R;
    // the whole frame in brightness mode), the light on the whole frame and
    // the motion shift in pixels (small motion and head turns), and the
    // head's turn in degrees.
    std::vector<double> frame_times;
    std::vector<double> pulse;
    std::vector<double> gain_b, gain_g, gain_r;
    std::vector<double> light;
    std::vector<double> shift_x, shift_y;
    std::vector<double> yaw_deg;

    int frame_count() const { return static_cast<int>(frame_times.size()); }
    // True when the frames do not come at a constant rate (drops, jitter).
    bool variable_timing() const { return options.drop_share > 0 || options.jitter_ms > 0; }
    // The green/red ratio of the skin that the pulse leaves, up to a constant
    // factor: gain_g / gain_r per frame.
    std::vector<double> expected_green_red_ratio() const;
};

// The pulse wave at phase `phi` within a beat (0 at a systolic peak, 1 at the
// next): a systolic peak of height 1 and a smaller dicrotic wave of about
// `dicrotic_depth` after a notch, both periodic in phase (the classic shape).
double pulse_wave_shape(double phi, double dicrotic_depth = 0.35);

// Frames on demand: frame(i) is the same picture however often and in
// whatever order it is asked for.
class PulseVideo {
public:
    explicit PulseVideo(PulseVideoOptions options);

    const GroundTruth& truth() const { return truth_; }
    int frame_count() const { return truth_.frame_count(); }
    cv::Size frame_size() const { return base_.size(); }
    // Frame `index` as an 8-bit BGR image of width x height.
    cv::Mat frame(int index) const;
    // Where the skin is in the still at rest (0..1), for inspection.
    const cv::Mat& skin_weight() const { return skin_; }

private:
    GroundTruth truth_;
    cv::Mat base_;  // the still in the frame, 32-bit float BGR
    cv::Mat skin_;  // 32-bit float, 0..1
    cv::Point2d face_centre_;  // the centre of the still in the frame
};

// The lossless codec of a video file written by write_pulse_video.
enum class VideoCodec {
    // FFV1, through the image library. Compact, but slow to decode: 17-50 ms
    // per noisy 640x480 frame on one core, which a slow laptop cannot keep up
    // with at 30 fps.
    ffv1,
    // FFmpeg's HuffYUV variant (ffvhuff) on the frames' own 8-bit RGB, through
    // the ffmpeg program: the same pixels, larger files, 4-11 ms per
    // 640x480 frame to decode. Readers decode it on several threads, and the
    // image library's then reports no time for the last few frames: keep a
    // video with variable timing in FFV1.
    huffyuv_rgb,
    // The frames' own 8-bit BGR, uncompressed, in an AVI file (Matroska does
    // not hold raw RGB), through the ffmpeg program: what a webcam's raw
    // frames cost a reader (a copy, about 0.2 ms per 640x480 frame), so
    // that a session beside a busy core measures the session and not a
    // decoder. Large: 0.9 MB per 640x480 frame.
    raw_bgr,
    // Motion JPEG as webcams deliver it (4:2:0 chroma, quantiser scale
    // kWebcamJpegQscale), through the ffmpeg program. Lossy: for seeing what
    // such a camera leaves of the pulse.
    mjpeg,
};

// ffmpeg's quantiser scale for a webcam's Motion JPEG: fine, yet lossy
// enough that a one-level colour change does not survive pixel by pixel.
constexpr int kWebcamJpegQscale = 5;

// Writes every frame of `video` to `path` (without loss, except in Motion
// JPEG) and the ground truth beside it (ground_truth_path(path)). A path ending in .mkv or .avi is
// written as a video in `codec`; a path ending in "/" or naming a folder (no
// extension) gets numbered PNG images 000000.png, 000001.png, ... A video
// with variable timing (drops, jitter) must go to an .mkv, which then
// carries each frame's own time (see retime_video). Returns the path of
// what was written; throws std::runtime_error naming the path when it
// cannot be written (for huffyuv_rgb, raw_bgr and mjpeg also when the ffmpeg
// program is missing or fails), std::invalid_argument for raw_bgr to anything
// but an .avi.
std::string write_pulse_video(const PulseVideo& video, const std::string& path, VideoCodec codec);
// The same in lossless_codec(video).
std::string write_pulse_video(const PulseVideo& video, const std::string& path);

// The lossless codec a video is written in unless told otherwise: one that
// any machine decodes in real time (HuffYUV), except for a video with
// variable timing, which keeps its frames' times only in FFV1.
VideoCodec lossless_codec(const PulseVideo& video);

// Gives the frames of the Matroska video `in` the times `frame_times`
// (seconds, increasing, one per frame, kept to whole milliseconds) and
// writes the result to `out` (.mkv), with mkvmerge (MKVToolNix). Throws
// std::runtime_error when mkvmerge is missing or fails.
void retime_video(const std::string& in, const std::vector<double>& frame_times, const std::string& out);

// "<path without extension>.truth.json" (for a folder: "<folder>.truth.json").
std::string ground_truth_path(const std::string& video_path);

// The ground truth as JSON text, and back. from_json throws
// std::runtime_error on text that is not a ground truth record.
std::string to_json(const GroundTruth& truth);
GroundTruth ground_truth_from_json(const std::string& text);
GroundTruth load_ground_truth(const std::string& path);

// Reads the frames of a video written by write_pulse_video (either form).
std::vector<cv::Mat> read_video_frames(const std::string& path);

}  // namespace synth
