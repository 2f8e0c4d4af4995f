// Formats, capabilities, frame rate and pacing of the camera's output stream,
// free of any platform type so that they can be checked natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::vcam {

inline constexpr std::int32_t kDefaultWidth = 1280;
inline constexpr std::int32_t kDefaultHeight = 720;
inline constexpr std::int32_t kDefaultFps = 40;
inline constexpr std::int64_t kUnitsPerSecond = 10000000;  // 100-ns units
inline constexpr std::int64_t kDefaultFrameDuration = kUnitsPerSecond / kDefaultFps;
inline constexpr std::int32_t kMaxFps = 120;
inline constexpr int kOfferedFormatCount = 8;
inline constexpr std::size_t kVideoInfoHeaderBytes = 88;  // sizeof(VIDEOINFOHEADER) on 64-bit Windows

struct VideoFormat {
    std::int32_t width;
    std::int32_t height;
    bool rgb24;              // RGB24 rather than RGB32
    bool bottom_up = false;  // the last row first (a positive bitmap height)

    std::int32_t BytesPerPixel() const { return rgb24 ? 3 : 4; }
};

// The offered list: sizes 1280x720, 640x480, 1920x1080, 320x240 (position
// modulo 4), RGB32 at positions 0-3 and RGB24 at 4-7. None outside 0..7.
std::optional<VideoFormat> OfferedFormat(int position);

// The formats a connection of the pin tries, in order: the format a client
// set through IAMStreamConfig::SetFormat alone, when it set one (the format
// a client set is the one it connects with and receives), else the offered
// list. Nothing past the last.
std::optional<VideoFormat> ConnectionFormat(const std::optional<VideoFormat>& set_by_client, int attempt);

// Outcome of the check of a video media type's bitmap size.
struct FormatCheck {
    bool ok = false;
    std::int32_t width = 0;
    std::int32_t height = 0;  // positive
    bool bottom_up = false;   // positive height in the bitmap header
};

// A type is usable when it carries a whole VIDEOINFOHEADER, a positive width,
// a non-zero height and width * height * 4 stays below 2^31.
FormatCheck CheckVideoFormat(bool has_format_block, std::size_t format_bytes, std::int32_t bi_width,
                             std::int32_t bi_height);

// Capture capabilities (the values of VIDEO_STREAM_CONFIG_CAPS), index 0 for
// RGB32 and 1 for RGB24; none for other indexes.
struct StreamCaps {
    std::int32_t input_width, input_height;
    std::int32_t min_cropping_width, min_cropping_height;
    std::int32_t max_cropping_width, max_cropping_height;
    std::int32_t crop_granularity_x, crop_granularity_y;
    std::int32_t crop_align_x, crop_align_y;
    std::int32_t min_output_width, min_output_height;
    std::int32_t max_output_width, max_output_height;
    std::int32_t output_granularity_x, output_granularity_y;
    std::int64_t min_frame_interval, max_frame_interval;
    std::int32_t min_bits_per_second, max_bits_per_second;
};
inline constexpr int kCapsCount = 2;
std::optional<StreamCaps> CapsAt(int index);

// Frame rate taken from the queue header's interval (100-ns units): x =
// 10000000 / interval rounded to the nearest whole rate. No rate for an
// interval of 0 or one whose x lies outside 1..120.
struct HeaderRate {
    std::int32_t fps;
    double exact;
};
std::optional<HeaderRate> RateFromInterval(std::uint64_t interval);

// Whole milliseconds to sleep before the sample numbered `frame_count` at
// `fps`, `elapsed_ms` after the start of play; 0 when the sample is due. A
// lead is waited for up to one frame interval (1000 / fps ms), so that every
// rate from 1 to 120 fps is paced; a longer lead (a schedule ahead of the
// clock) is cut to one interval, which keeps the samples one interval apart.
int PacingSleepMs(double elapsed_ms, std::int32_t fps, std::int64_t frame_count);

// The schedule samples are paced against: the start of play, and again the
// sample at which the rate changes. (Against the start of play alone, a lower
// rate would put the schedule far ahead of the clock.)
class FramePacer {
public:
    void Start(double now_ms) { Rebase(now_ms, 0); }
    void Rebase(double now_ms, std::int64_t frame_count) {
        origin_ms_ = now_ms;
        origin_frame_ = frame_count;
    }
    int SleepMs(double now_ms, std::int32_t fps, std::int64_t frame_count) const {
        return PacingSleepMs(now_ms - origin_ms_, fps, frame_count - origin_frame_);
    }

private:
    double origin_ms_ = 0;
    std::int64_t origin_frame_ = 0;
};

// How the stream waits before a sample while a writer publishes: it follows
// the writer's frames rather than a clock of its own, which would beat
// against the writer's (a frame shown twice, the next one never).
//  - A new frame waiting goes out at once, but not sooner than half a frame
//    interval at `fps` after the sample before it, so that a writer faster
//    than the rate it announced does not flood the video program.
//  - Without one, the stream looks again in 1 ms, until one and a half frame
//    intervals have passed since the sample before it: then the last picture
//    goes out again, so that a writer that pauses does not stall the stream.
// `since_last_ms` is the time since the sample before this one went out
// (anything of one interval or more for the first sample).
struct FrameWait {
    bool deliver;  // the sample goes out now
    int sleep_ms;  // else: sleep this long (at least 1) and decide again
};
FrameWait WaitForWriterFrame(double since_last_ms, std::int32_t fps, bool new_frame_waiting);

}  // namespace corvane::vcam
