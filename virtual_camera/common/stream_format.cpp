/*
 * Stateless arithmetic for the output stream: choosing a connection format, checking a bitmap
 * size, listing capabilities, turning a header interval into a rate, and timing samples. Results
 * depend on the arguments alone, so nothing here needs a lock or a call order. Input outside its
 * range comes back as an empty optional, a FormatCheck with ok false or a wait of 0 ms, except
 * that WaitForWriterFrame clamps its rate.
 */
#include "virtual_camera/common/stream_format.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane::vcam {

std::optional<VideoFormat> OfferedFormat(int position) {
    static constexpr std::int32_t kSizes[4][2] = {{1280, 720}, {640, 480}, {1920, 1080}, {320, 240}};
    if (position < 0 || position >= kOfferedFormatCount) return std::nullopt;
    // Position 5 gives 5 % 4 = 1, so 640x480, and 5 >= 4 makes it RGB24.
    return VideoFormat{kSizes[position % 4][0], kSizes[position % 4][1], position >= 4};
}

std::optional<VideoFormat> ConnectionFormat(const std::optional<VideoFormat>& set_by_client, int attempt) {
    if (!set_by_client) return OfferedFormat(attempt);
    if (attempt != 0) return std::nullopt;
    return set_by_client;
}

FormatCheck CheckVideoFormat(bool has_format_block, std::size_t format_bytes, std::int32_t bi_width,
                             std::int32_t bi_height) {
    FormatCheck check;
    if (!has_format_block || format_bytes < kVideoInfoHeaderBytes) return check;
    // Widened to 64 bits first, because the absolute value of the lowest 32-bit height does not
    // fit in 32 bits.
    const std::int64_t height = std::llabs(static_cast<std::int64_t>(bi_height));
    if (bi_width <= 0 || height == 0) return check;
    // Four bytes per pixel are assumed for RGB24 too. 32768 x 16384 x 4 is exactly 2^31 and is
    // refused.
    if (static_cast<std::int64_t>(bi_width) * height * 4 >= (std::int64_t{1} << 31)) return check;
    check.ok = true;
    check.width = bi_width;
    check.height = static_cast<std::int32_t>(height);
    check.bottom_up = bi_height > 0;
    return check;
}

std::optional<StreamCaps> CapsAt(int index) {
    if (index < 0 || index >= kCapsCount) return std::nullopt;
    const std::int32_t bytes_per_pixel = index == 0 ? 4 : 3;
    StreamCaps caps{};
    caps.input_width = caps.min_cropping_width = caps.max_cropping_width = kDefaultWidth;
    caps.input_height = caps.min_cropping_height = caps.max_cropping_height = kDefaultHeight;
    caps.crop_granularity_x = kDefaultWidth;
    caps.crop_granularity_y = kDefaultHeight;
    caps.crop_align_x = caps.crop_align_y = 1;
    caps.min_output_width = 320;
    caps.min_output_height = 240;
    caps.max_output_width = 1920;
    caps.max_output_height = 1080;
    caps.output_granularity_x = caps.output_granularity_y = 8;
    caps.min_frame_interval = 166666;
    caps.max_frame_interval = 10000000;
    caps.min_bits_per_second = bytes_per_pixel * 73728000;
    // Still fits in 32 bits: 4 * 442368000 = 1769472000, below 2^31.
    caps.max_bits_per_second = bytes_per_pixel * 442368000;
    return caps;
}

std::optional<HeaderRate> RateFromInterval(std::uint64_t interval) {
    if (interval == 0) return std::nullopt;
    const double exact = static_cast<double>(kUnitsPerSecond) / static_cast<double>(interval);
    // Checked before rounding, which also keeps the cast below in range. An interval of 333333
    // gives 30.00003, so fps 30.
    if (!(exact >= 1.0 && exact <= kMaxFps)) return std::nullopt;
    return HeaderRate{static_cast<std::int32_t>(exact + 0.5), exact};
}

int PacingSleepMs(double elapsed_ms, std::int32_t fps, std::int64_t frame_count) {
    if (fps <= 0) return 0;
    const double target_ms = (1000.0 / fps) * static_cast<double>(frame_count);
    if (!(target_ms > elapsed_ms)) return 0;
    const double interval_ms = 1000.0 / fps;
    // At 40 fps frame 10 is due at 250 ms: at 240 ms the sleep is 10 ms, at 100 ms the lead of 150
    // is cut to 25.
    const double lead = std::min(target_ms - elapsed_ms, interval_ms);
    const int n = static_cast<int>(lead);
    return n >= 1 ? n : 0;
}

FrameWait WaitForWriterFrame(double since_last_ms, std::int32_t fps, bool new_frame_waiting) {
    const double interval_ms = 1000.0 / std::clamp(fps, 1, kMaxFps);
    if (new_frame_waiting) {
        const double early_ms = interval_ms / 2 - since_last_ms;
        if (!(early_ms > 0)) return {true, 0};
        // At 40 fps half an interval is 12.5 ms; 5 ms after the last sample 7.5 ms remain, rounded
        // up to 8 so that one sleep is enough.
        return {false, std::max(1, static_cast<int>(std::ceil(early_ms)))};
    }
    if (!(since_last_ms < interval_ms * 1.5)) return {true, 0};
    return {false, 1};
}

}  // namespace corvane::vcam
