#include "virtual_camera/writer/vcam_writer.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/clock.h"
#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/writer/nv12_loops.h"
#include "virtual_camera/writer/queue_writer.h"
#include "virtual_camera/writer/vcam_writer_mapping.h"

namespace corvane::vcam {

// ---------------------------------------------------------------- pacing

ClockPacer::ClockPacer(double fps) : period_(1.0 / fps) {
    if (!(fps > 0.0) || !std::isfinite(fps)) throw std::invalid_argument("frame rate must be positive");
}

void ClockPacer::wait() {
    host::Clock& clock = host::clock();
    const double now = clock.monotonic();
    double due = (next_ ? *next_ : now) + period_;
    if (now - due > period_) due = now + period_;  // more than a frame behind: start over
    next_ = due;
    if (due > now) clock.sleep(due - now);
}

// ---------------------------------------------------------------- colour

namespace {

// Rows of the queue's picture per band when a picture of `source_rows` rows
// is scaled to `rows` band by band: every band starts on a source row (so
// that its scaling is the whole picture's) and holds whole 2 x 2 blocks.
// None when no band of a few rows does.
int band_rows(int source_rows, int rows) {
    const int common = std::gcd(source_rows, rows);
    const int unit = std::lcm(rows / common, 2);
    if (unit > 64) return 0;
    return unit * std::max(1, 16 / unit);
}

// The mean of the 3 x 3 share of a block of 2 x 2 source pixels that an
// output pixel covers when a picture shrinks by 3 to 2, its weights 4, 2, 2
// and 1 ninths: `n` is the weighted sum, rounded here to the nearest level
// (n / 9 never lies halfway between two levels), as an area resize rounds.
// n is at most 9 * 255, so the sums fit 16 bits, where vectors hold twice
// as many as in 32.
CORVANE_NV12_INLINE std::uint8_t ninth(std::uint16_t n) {
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(2 * n + 9) / 18);
}

// The vertical sums of a row pair, byte by byte (`bytes` of each row):
// `first` weighs 2 and `second` 1. Contiguous, so the compiler vectorises it.
CORVANE_NV12_INLINE void vertical_sums(const std::uint8_t* __restrict first, const std::uint8_t* __restrict second,
                                       int bytes, std::uint16_t* __restrict sums) {
    for (int i = 0; i < bytes; ++i) sums[i] = static_cast<std::uint16_t>(2 * first[i] + second[i]);
}

// Shrinks one row of vertical sums (BGR order, three values a pixel) three
// pixels to two, into red, green and blue planes of `out_pixels` (an even
// count): the first output pixel of each pair weighs its source pixels 2
// and 1, the second 1 and 2.
CORVANE_NV12_INLINE void shrink_row_to_planes(const std::uint16_t* __restrict sums, int out_pixels,
                                              std::uint8_t* const (&rgb)[3]) {
    std::uint8_t* __restrict r = rgb[0];
    std::uint8_t* __restrict g = rgb[1];
    std::uint8_t* __restrict b = rgb[2];
    for (int j = 0; j < out_pixels / 2; ++j) {
        const std::uint16_t* s = sums + 9 * static_cast<std::size_t>(j);
        b[2 * j] = ninth(static_cast<std::uint16_t>(2 * s[0] + s[3]));
        b[2 * j + 1] = ninth(static_cast<std::uint16_t>(s[3] + 2 * s[6]));
        g[2 * j] = ninth(static_cast<std::uint16_t>(2 * s[1] + s[4]));
        g[2 * j + 1] = ninth(static_cast<std::uint16_t>(s[4] + 2 * s[7]));
        r[2 * j] = ninth(static_cast<std::uint16_t>(2 * s[2] + s[5]));
        r[2 * j + 1] = ninth(static_cast<std::uint16_t>(s[5] + 2 * s[8]));
    }
}

// The rows of a picture shrunk by 3 to 2 (see Nv12Converter::shrink_by_3_to_2)
// with its working rows: `sums` (a row's bytes), `planes` (six of `width`)
// and `split` (three source rows, each as three planes of bgr.cols).
struct ShrinkRows {
    const cv::Mat& bgr;
    int width, height;
    std::uint16_t* sums;
    std::uint8_t* planes;
    std::uint8_t* split;
    std::uint8_t* dst;
};

// Shrinks the source rows of output rows y and y + 1 into the red, green and
// blue planes of each with `row_pair`, and converts them into NV12.
template <class RowPair>
CORVANE_NV12_INLINE void shrink_rows_body(const ShrinkRows& job, RowPair row_pair) {
    const std::size_t w = static_cast<std::size_t>(job.width);
    std::uint8_t* p = job.planes;
    std::uint8_t* const upper_out[3] = {p, p + w, p + 2 * w};
    std::uint8_t* const lower_out[3] = {p + 3 * w, p + 4 * w, p + 5 * w};
    const std::uint8_t* const upper[3] = {upper_out[0], upper_out[1], upper_out[2]};
    const std::uint8_t* const lower[3] = {lower_out[0], lower_out[1], lower_out[2]};
    std::uint8_t* const luma = job.dst;
    std::uint8_t* const chroma = job.dst + w * static_cast<std::size_t>(job.height);
    for (int y = 0; y < job.height; y += 2) {
        const int from = y / 2 * 3;
        row_pair(job.bgr.ptr<std::uint8_t>(from), job.bgr.ptr<std::uint8_t>(from + 1),
                 job.bgr.ptr<std::uint8_t>(from + 2), upper_out, lower_out);
        planes_to_nv12_rows(upper, lower, job.width, luma + static_cast<std::size_t>(y) * w,
                            luma + static_cast<std::size_t>(y + 1) * w, chroma + static_cast<std::size_t>(y / 2) * w);
    }
}

// `out_pixels` pixels of the two output rows from source rows a, b and c
// (BGR, 3 * out_pixels / 2 pixels each): the first row covers a and the
// upper half of b, the second the lower half of b and c.
CORVANE_NV12_INLINE void shrink_row_pair(const ShrinkRows& job, const std::uint8_t* a, const std::uint8_t* b,
                                         const std::uint8_t* c, int out_pixels, std::uint8_t* const (&upper)[3],
                                         std::uint8_t* const (&lower)[3]) {
    const int bytes = 3 * (out_pixels / 2) * 3;
    vertical_sums(a, b, bytes, job.sums);
    shrink_row_to_planes(job.sums, out_pixels, upper);
    vertical_sums(c, b, bytes, job.sums);
    shrink_row_to_planes(job.sums, out_pixels, lower);
}

void shrink_rows_any(const ShrinkRows& job) {
    shrink_rows_body(
        job, [&](const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::uint8_t* const(&upper)[3],
                 std::uint8_t* const(&lower)[3]) { shrink_row_pair(job, a, b, c, job.width, upper, lower); });
}

#if defined(CORVANE_NV12_AVX2)
// The shuffle that takes, for 16 output pixels of one channel, the two
// source bytes each weighs (2 and 1) from the channel's plane: pairs for
// output pixels 0 to 7 from the plane's bytes 0 to 15 (low half), for 8
// to 15 from its bytes 8 to 23 (high half). Output pixel 2j weighs source
// pixels 3j and 3j + 1, pixel 2j + 1 source pixels 3j + 2 and 3j + 1.
constexpr std::array<std::int8_t, 32> shrink_pairs() {
    std::array<std::int8_t, 32> mask{};
    for (int k = 0; k < 16; ++k) {
        const int base = k < 8 ? 0 : 8;
        mask[2 * k] = static_cast<std::int8_t>(3 * (k / 2) + 2 * (k % 2) - base);
        mask[2 * k + 1] = static_cast<std::int8_t>(3 * (k / 2) + 1 - base);
    }
    return mask;
}

// The horizontal sums (2 and 1) of 16 output pixels from the plane bytes
// of their 24 source pixels at `plane`, as 16-bit values in order.
CORVANE_NV12_AVX2_INLINE __m256i pair_sums_16(const std::uint8_t* plane) {
    static constexpr std::array<std::int8_t, 32> pairs = shrink_pairs();
    const __m256i bytes =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(plane + 8), reinterpret_cast<const __m128i*>(plane));
    const __m256i picked =
        _mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs.data())));
    return _mm256_maddubs_epi16(picked, _mm256_set1_epi16(0x0102));  // 2 for the first byte, 1 for the second
}

// ninth() of 16 sums: (2 n + 9) / 18 as the high half of its product with
// 3641 (= ceil(65536 / 18)), which is the quotient for every value up to
// 2 * 9 * 255 + 9.
CORVANE_NV12_AVX2_INLINE __m256i ninth_16(__m256i n) {
    const __m256i twice = _mm256_add_epi16(_mm256_add_epi16(n, n), _mm256_set1_epi16(9));
    return _mm256_mulhi_epu16(twice, _mm256_set1_epi16(3641));
}

// 32 output pixels of one channel of the two output rows from the channel's
// planes of source rows a, b and c (48 source pixels each).
CORVANE_NV12_AVX2_INLINE void shrink_32(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                                        std::uint8_t* upper, std::uint8_t* lower) {
    __m256i up[2], down[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i sa = pair_sums_16(a + 24 * h), sb = pair_sums_16(b + 24 * h), sc = pair_sums_16(c + 24 * h);
        up[h] = ninth_16(_mm256_add_epi16(_mm256_add_epi16(sa, sa), sb));
        down[h] = ninth_16(_mm256_add_epi16(_mm256_add_epi16(sc, sc), sb));
    }
    // packus puts the halves' 8-value quarters in the order 0, 2, 1, 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(up[0], up[1]), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(down[0], down[1]), 0xD8));
}

// Splits `pixels` BGR pixels into blue, green and red planes `cols` bytes
// apart at `planes`.
CORVANE_NV12_AVX2_INLINE void split_bgr(const std::uint8_t* bgr, int pixels, std::size_t cols, std::uint8_t* planes) {
    int x = 0;
    for (; x + 32 <= pixels; x += 32) {
        __m256i channel[3];
        split_32(bgr + 3 * x, channel);
        for (int c = 0; c < 3; ++c) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + c * cols + x), channel[c]);
        }
    }
    for (; x < pixels; ++x) {
        for (int c = 0; c < 3; ++c) planes[c * cols + x] = bgr[3 * x + c];
    }
}

// The two output rows of source rows a, b and c: each source row split into
// its channel planes first; then 32 output pixels at a time from the planes,
// and the row's last pixels (fewer than 32) as in the plain build.
CORVANE_NV12_FOR_AVX2 void shrink_row_pair_avx2(const ShrinkRows& job, const std::uint8_t* a, const std::uint8_t* b,
                                                const std::uint8_t* c, std::uint8_t* const (&upper)[3],
                                                std::uint8_t* const (&lower)[3]) {
    const int whole = job.width / 32 * 32;
    const int source = 3 * job.width / 2;
    const std::size_t cols = static_cast<std::size_t>(job.bgr.cols);
    std::uint8_t* const split[3] = {job.split, job.split + 3 * cols, job.split + 6 * cols};
    split_bgr(a, source, cols, split[0]);
    split_bgr(b, source, cols, split[1]);
    split_bgr(c, source, cols, split[2]);
    for (int x = 0; x < whole; x += 32) {
        const std::size_t from = 3 * static_cast<std::size_t>(x) / 2;
        for (int k = 0; k < 3; ++k) {
            const std::size_t plane = (2 - k) * cols + from;  // red, green, blue from the BGR planes
            shrink_32(split[0] + plane, split[1] + plane, split[2] + plane, upper[k] + x, lower[k] + x);
        }
    }
    if (whole == job.width) return;
    const std::size_t from = 9 * static_cast<std::size_t>(whole) / 2;  // bytes
    std::uint8_t* const upper_rest[3] = {upper[0] + whole, upper[1] + whole, upper[2] + whole};
    std::uint8_t* const lower_rest[3] = {lower[0] + whole, lower[1] + whole, lower[2] + whole};
    shrink_row_pair(job, a + from, b + from, c + from, job.width - whole, upper_rest, lower_rest);
}

void shrink_rows_avx2(const ShrinkRows& job) {
    shrink_rows_body(
        job, [&](const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::uint8_t* const(&upper)[3],
                 std::uint8_t* const(&lower)[3]) { shrink_row_pair_avx2(job, a, b, c, upper, lower); });
}
#endif

void convert_whole(const cv::Mat& picture, bool bgr, int width, int height, std::uint8_t* dst) {
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    if (bgr) {
        bgr_to_nv12_rows(picture.ptr<std::uint8_t>(0), picture.step[0], width, height, dst, dst + luma_bytes);
    } else {
        rgb_to_nv12_exact(picture.ptr<std::uint8_t>(0), picture.step[0], width, height, dst);
    }
}

}  // namespace

namespace {

void check_picture(const cv::Mat& picture, bool bgr, int width, int height) {
    if (picture.type() != CV_8UC3 || picture.empty()) {
        throw std::invalid_argument(bgr ? "virtual camera: expected an 8-bit BGR picture"
                                        : "virtual camera: expected an 8-bit RGB picture");
    }
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw std::invalid_argument("virtual camera: the picture size must be even");
    }
}

// Where a picture lies inside the queue's size with its aspect kept, centred
// on a black canvas; offsets even, so that the bands' chroma stays black.
struct Fit {
    double scale;
    cv::Rect at;
    int interpolation;
};

Fit fit_inside(const cv::Mat& picture, int width, int height) {
    const double s = std::min(static_cast<double>(width) / picture.cols, static_cast<double>(height) / picture.rows);
    const int w = std::clamp(static_cast<int>(std::lround(picture.cols * s)), 1, width);
    const int h = std::clamp(static_cast<int>(std::lround(picture.rows * s)), 1, height);
    const cv::Rect at(((width - w) / 2) & ~1, ((height - h) / 2) & ~1, w, h);
    return {s, at, s < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR};
}

}  // namespace

void Nv12Converter::convert(const cv::Mat& picture, bool bgr, int width, int height, std::uint8_t* dst) {
    check_picture(picture, bgr, width, height);
    if (picture.cols == width && picture.rows == height) {
        convert_whole(picture, bgr, width, height, dst);
        return;
    }
    if (bgr && 2 * picture.cols == 3 * width && 2 * picture.rows == 3 * height) {
        shrink_by_3_to_2(picture, width, height, dst);
        return;
    }
    const Fit fit = fit_inside(picture, width, height);
    if (fit.scale > 1.0 && picture.cols % 2 == 0 && picture.rows % 2 == 0 && fit.at.x % 2 == 0 && fit.at.y % 2 == 0 &&
        fit.at.width % 2 == 0 && fit.at.height % 2 == 0) {
        enlarge_in_planes(picture, bgr, fit.at, width, height, dst);
        return;
    }
    const bool fills = fit.at.width == width && fit.at.height == height;
    const int band = bgr && fit.scale < 1.0 && fills ? band_rows(picture.rows, height) : 0;
    if (band > 0) {
        scale_in_bands(picture, band, fit.interpolation, width, height, dst);
        return;
    }
    if (canvas_.rows != height || canvas_.cols != width || picture_at_ != fit.at) {
        canvas_.create(height, width, CV_8UC3);
        canvas_.setTo(cv::Scalar::all(0));
        picture_at_ = fit.at;
    }
    cv::Mat placed = canvas_(fit.at);
    cv::resize(picture, placed, fit.at.size(), 0, 0, fit.interpolation);
    convert_whole(canvas_, bgr, width, height, dst);
}

void Nv12Converter::enlarge_in_planes(const cv::Mat& picture, bool bgr, const cv::Rect& at, int width, int height,
                                      std::uint8_t* dst) {
    // The picture in NV12 at its own size, then each plane enlarged into
    // place: the luma plane and the chroma plane of half the size (a 2 x 2
    // block's chroma stays on the block's centre), a third of the samples
    // that enlarging the colour picture first would convert.
    const int w = picture.cols, h = picture.rows;
    small_.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    convert_whole(picture, bgr, w, h, small_.data());
    // The bands: the NV12 of black, as a black canvas gives it (the same
    // from BGR and from RGB), made once.
    static const std::array<std::uint8_t, 6> black = [] {
        std::array<std::uint8_t, 6> b{};
        convert_whole(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0)), true, 2, 2, b.data());
        return b;
    }();
    cv::Mat luma(height, width, CV_8UC1, dst);
    cv::Mat chroma(height / 2, width / 2, CV_8UC2, dst + static_cast<std::size_t>(width) * height);
    const cv::Rect chroma_at(at.x / 2, at.y / 2, at.width / 2, at.height / 2);
    fill_around(luma, at, cv::Scalar(black[0]));
    fill_around(chroma, chroma_at, cv::Scalar(black[4], black[5]));
    cv::Mat luma_at = luma(at), chroma_in = chroma(chroma_at);
    cv::resize(cv::Mat(h, w, CV_8UC1, small_.data()), luma_at, at.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(cv::Mat(h / 2, w / 2, CV_8UC2, small_.data() + static_cast<std::size_t>(w) * h), chroma_in,
               chroma_at.size(), 0, 0, cv::INTER_LINEAR);
}

void Nv12Converter::fill_around(cv::Mat& plane, const cv::Rect& at, const cv::Scalar& value) {
    plane.rowRange(0, at.y).setTo(value);
    plane.rowRange(at.y + at.height, plane.rows).setTo(value);
    cv::Mat rows = plane.rowRange(at.y, at.y + at.height);
    rows.colRange(0, at.x).setTo(value);
    rows.colRange(at.x + at.width, plane.cols).setTo(value);
}

void Nv12Converter::shrink_by_3_to_2(const cv::Mat& bgr, int width, int height, std::uint8_t* dst) {
    // 1920 x 1080 into 1280 x 720: two rows of the queue's picture from
    // every three of the camera's, made as planes of red, green and blue
    // (the bytes of an area resize, without its general tables) and written
    // into the NV12 planes as they are made. The first output row covers
    // source row a and the upper half of b, the second the lower half of b
    // and c.
    sums_.resize(3 * static_cast<std::size_t>(bgr.cols));
    planes_.resize(6 * static_cast<std::size_t>(width) + 9 * static_cast<std::size_t>(bgr.cols));
    const ShrinkRows job{
        bgr, width, height, sums_.data(), planes_.data(), planes_.data() + 6 * static_cast<std::size_t>(width), dst};
#if defined(CORVANE_NV12_AVX2)
    if (nv12_avx2_loops()) return shrink_rows_avx2(job);
#endif
    shrink_rows_any(job);
}

void Nv12Converter::scale_in_bands(const cv::Mat& bgr, int band, int interpolation, int width, int height,
                                   std::uint8_t* dst) {
    for (int y = 0; y < height; y += band) {
        const int rows = std::min(band, height - y);
        const int from = static_cast<int>(static_cast<std::int64_t>(y) * bgr.rows / height);
        const int to = static_cast<int>(static_cast<std::int64_t>(y + rows) * bgr.rows / height);
        cv::resize(bgr.rowRange(from, to), band_, cv::Size(width, rows), 0, 0, interpolation);
        band_to_nv12(y, rows, width, height, dst);
    }
}

void Nv12Converter::band_to_nv12(int y, int rows, int width, int height, std::uint8_t* dst) const {
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    bgr_to_nv12_rows(band_.ptr<std::uint8_t>(0), band_.step[0], width, rows, dst + static_cast<std::size_t>(y) * width,
                     dst + luma_bytes + static_cast<std::size_t>(y / 2) * width);
}

void rgb_to_nv12(const cv::Mat& rgb, int width, int height, std::uint8_t* dst) {
    Nv12Converter().convert(rgb, false, width, height, dst);
}

void bgr_to_nv12(const cv::Mat& bgr, int width, int height, std::uint8_t* dst) {
    Nv12Converter().convert(bgr, true, width, height, dst);
}

void VirtualCamera::send_bgr(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    send(rgb);
}

// ---------------------------------------------------------------- the queue writer

namespace {

std::string default_queue_name() {
#if defined(_WIN32)
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    return std::string(wide.begin(), wide.end());
#else
    return new_queue_name();
#endif
}

}  // namespace

void remove_stale_queues() {
#if defined(__linux__)
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    const std::string prefix = std::string(wide.begin(), wide.end()) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789.") != std::string::npos) {
            continue;
        }
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        struct stat st {};
        if (pid <= 0 || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its writer may still run
        ::shm_unlink(("/" + name).c_str());
    }
#endif
}

std::string new_queue_name() {
    const std::wstring_view wide(corvane::vcam::kQueueMappingName);
    std::string name(1, '/');
    name.append(wide.begin(), wide.end());
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    // Unpredictable, so that no other user can create the object first.
    name += unpredictable_digits();
    return name;
}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps)
    : WindowsVirtualCamera(width, height, fps, default_queue_name()) {}

WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps, std::string queue_name)
    : name_(std::move(queue_name)), width_(width), height_(height), pacer_(fps) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxQueueSide ||
        height > kMaxQueueSide) {
        throw std::invalid_argument("virtual camera: unsupported picture size " + std::to_string(width) +
                                    "x" + std::to_string(height) + " (even sides up to 8192)");
    }
#if !defined(_WIN32)
    remove_stale_queues();
#endif
    queue_ = std::make_unique<QueueWriter>(width, height, fps, name_);
}

WindowsVirtualCamera::~WindowsVirtualCamera() { close(); }

std::optional<std::string> WindowsVirtualCamera::backend() const {
    return std::string("OBSVirtualCamVideo shared memory");
}

void WindowsVirtualCamera::send(const cv::Mat& rgb) { publish(rgb, false); }

void WindowsVirtualCamera::send_bgr(const cv::Mat& bgr) { publish(bgr, true); }

void WindowsVirtualCamera::publish(const cv::Mat& picture, bool bgr) {
    if (!queue_) throw std::runtime_error("virtual camera is closed");
    converter_.convert(picture, bgr, width_, height_, queue_->next_picture());
    queue_->publish();
    sent_ = queue_->frames_sent();
}

void WindowsVirtualCamera::sleep_until_next_frame() { pacer_.wait(); }

void WindowsVirtualCamera::close() {
    if (!queue_) return;
    queue_->close();
    queue_.reset();
}

}  // namespace corvane::vcam
