#include "virtual_camera/writer/queue_writer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "virtual_camera/writer/nv12_loops.h"
#include "virtual_camera/writer/vcam_writer_mapping.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvane::vcam {

// ---------------------------------------------------------------- colour

namespace {

// The camera filter turns a queued picture back into colour with these
// integer coefficients (scaled by 1024): blue = Y + 1814 u, green =
// Y - 352 u - 731 v, red = Y + 1436 v, with u = U - 128 and v = V - 128 and
// each product shifted down (rounded towards minus infinity). The forward
// conversion below is the exact inverse of that matrix; the half-level
// offsets of u and v make up, on average, for the rounding down.
constexpr float kRedV = 1436.0f / 1024.0f;
constexpr float kBlueU = 1814.0f / 1024.0f;
constexpr float kGreenU = 352.0f / 1024.0f;
constexpr float kGreenV = 731.0f / 1024.0f;
constexpr float kLumaDen = 1.0f + kGreenU / kBlueU + kGreenV / kRedV;
constexpr float kLumaR = (kGreenV / kRedV) / kLumaDen;
constexpr float kLumaG = 1.0f / kLumaDen;
constexpr float kLumaB = (kGreenU / kBlueU) / kLumaDen;

CORVANE_NV12_INLINE float luma(float r, float g, float b) { return kLumaR * r + kLumaG * g + kLumaB * b; }

CORVANE_NV12_INLINE std::uint8_t level(float x) {
    // x is never below 0 here; the cast cuts towards zero after the half.
    return static_cast<std::uint8_t>(std::min(255.0f, x + 0.5f));
}

// The three channels of `width` pixels of a three-channel row, each into
// its own plane.
CORVANE_NV12_INLINE void split_row(const std::uint8_t* __restrict row, int width, std::uint8_t* __restrict c0,
                                   std::uint8_t* __restrict c1, std::uint8_t* __restrict c2) {
    for (int x = 0; x < width; ++x) {
        c0[x] = row[3 * x];
        c1[x] = row[3 * x + 1];
        c2[x] = row[3 * x + 2];
    }
}

CORVANE_NV12_INLINE void luma_row(const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
                                  const std::uint8_t* __restrict b, int width, std::uint8_t* __restrict out) {
    for (int x = 0; x < width; ++x) out[x] = level(luma(r[x], g[x], b[x]));
}

// The chroma pairs of `width` pixels (an even count) of two rows, from their
// planes: each 2 x 2 block's mean colour (its sums are whole numbers, exact
// in a float).
CORVANE_NV12_INLINE void chroma_row(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3],
                                    int width, std::uint8_t* __restrict uv) {
    for (int j = 0; j < width / 2; ++j) {
        const int x = 2 * j;
        const float r = static_cast<float>(upper[0][x] + upper[0][x + 1] + lower[0][x] + lower[0][x + 1]) * 0.25f;
        const float g = static_cast<float>(upper[1][x] + upper[1][x + 1] + lower[1][x] + lower[1][x + 1]) * 0.25f;
        const float b = static_cast<float>(upper[2][x] + upper[2][x + 1] + lower[2][x] + lower[2][x + 1]) * 0.25f;
        const float yl = luma(r, g, b);
        uv[x] = level(128.0f + (b - yl + 0.5f) / kBlueU);
        uv[x + 1] = level(128.0f + (r - yl + 0.5f) / kRedV);
    }
}

CORVANE_NV12_INLINE void planes_body(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3],
                                     int width, std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* uv) {
    luma_row(upper[0], upper[1], upper[2], width, luma0);
    luma_row(lower[0], lower[1], lower[2], width, luma1);
    chroma_row(upper, lower, width, uv);
}

// Converts `width` pixels of two rows of a three-channel picture whose red
// is channel R and blue channel 2 - R into their two luma rows and the
// chroma row of their 2 x 2 blocks. The rows go through in pieces, each
// first split into one plane per channel, so that the arithmetic runs over
// plain arrays (several pixels at once).
template <int R>
CORVANE_NV12_INLINE void row_pair_body(const std::uint8_t* row0, const std::uint8_t* row1, int width, std::uint8_t* y0,
                                       std::uint8_t* y1, std::uint8_t* uv) {
    constexpr int B = 2 - R;
    constexpr int kPiece = 512;  // pixels, even
    std::uint8_t planes[2][3][kPiece];
    const std::uint8_t* const upper[3] = {planes[0][R], planes[0][1], planes[0][B]};
    const std::uint8_t* const lower[3] = {planes[1][R], planes[1][1], planes[1][B]};
    for (int x = 0; x < width; x += kPiece) {
        const int n = std::min(kPiece, width - x);
        split_row(row0 + 3 * x, n, planes[0][0], planes[0][1], planes[0][2]);
        split_row(row1 + 3 * x, n, planes[1][0], planes[1][1], planes[1][2]);
        planes_body(upper, lower, n, y0 + x, y1 + x, uv + x);
    }
}

// The same for `rows` rows (an even count), into luma rows at `luma_rows`
// and the chroma rows of their 2 x 2 blocks at `chroma_rows`, both `width`
// bytes apart.
template <int R>
CORVANE_NV12_INLINE void rows_body(const std::uint8_t* picture, std::size_t stride, int width, int rows,
                                   std::uint8_t* luma_rows, std::uint8_t* chroma_rows) {
    for (int y = 0; y < rows; y += 2) {
        const std::uint8_t* row0 = picture + static_cast<std::size_t>(y) * stride;
        std::uint8_t* y0 = luma_rows + static_cast<std::size_t>(y) * width;
        row_pair_body<R>(row0, row0 + stride, width, y0, y0 + width,
                         chroma_rows + static_cast<std::size_t>(y / 2) * width);
    }
}

// The two builds of each: for any processor, and for AVX2.
void planes_any(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3], int width,
                std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* uv) {
    planes_body(upper, lower, width, luma0, luma1, uv);
}

template <int R>
void rows_any(const std::uint8_t* picture, std::size_t stride, int width, int rows, std::uint8_t* luma_rows,
              std::uint8_t* chroma_rows) {
    rows_body<R>(picture, stride, width, rows, luma_rows, chroma_rows);
}

#if defined(CORVANE_NV12_AVX2)
// The AVX2 build works on 32 pixels of two rows at a time, each channel in
// one vector of 32 bytes, with the arithmetic of luma(), level() and
// chroma_row() step by step in the same order. A row's last pixels (fewer
// than 32) go through the loops above.
//
// Each 32-bit lane of a vector holds 4 pixels, and a lane's byte k (pixel
// 4 i + k) is taken out in place, masked: as a float it is the pixel's
// value times 256^k, exactly, so that it is multiplied by the coefficient
// divided by 256^k (also exact, a power of two). Each product, and so every
// sum, is then the very float that luma() makes; the levels go back to byte
// k of their lane by a shift. No shuffles, which the vector unit has fewer
// ports for.

// Byte k of each 32-bit lane of `bytes`, as a float 256^k times its value.
template <int K>
CORVANE_NV12_AVX2_INLINE __m256 lane_byte(__m256i bytes) {
    if constexpr (K == 3) {
        return _mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 24));  // masked, it would be negative
    } else {
        return _mm256_cvtepi32_ps(_mm256_and_si256(bytes, _mm256_set1_epi32(0xFF << (8 * K))));
    }
}

// luma() of colours whose values are given `scale` times (a power of two).
CORVANE_NV12_AVX2_INLINE __m256 luma_avx2(__m256 r, __m256 g, __m256 b, float scale) {
    const __m256 rg = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kLumaR / scale), r),
                                    _mm256_mul_ps(_mm256_set1_ps(kLumaG / scale), g));
    return _mm256_add_ps(rg, _mm256_mul_ps(_mm256_set1_ps(kLumaB / scale), b));
}

// level() of 8 values, as 32-bit integers (0 to 255).
CORVANE_NV12_AVX2_INLINE __m256i level_avx2(__m256 x) {
    // min_ps(a, b) is a < b ? a : b, as std::min(255, a) is.
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(x, _mm256_set1_ps(0.5f)), _mm256_set1_ps(255.0f)));
}

// The luma levels of byte K of each lane, shifted back to that byte.
template <int K>
CORVANE_NV12_AVX2_INLINE __m256i luma_byte(__m256i r, __m256i g, __m256i b) {
    constexpr float kScale = K == 3 ? 1.0f : static_cast<float>(1 << (8 * K));
    const __m256i level = level_avx2(luma_avx2(lane_byte<K>(r), lane_byte<K>(g), lane_byte<K>(b), kScale));
    return _mm256_slli_epi32(level, 8 * K);
}

// The luma bytes of 32 pixels from their red, green and blue bytes.
CORVANE_NV12_AVX2_INLINE __m256i luma_32(__m256i r, __m256i g, __m256i b) {
    return _mm256_or_si256(_mm256_or_si256(luma_byte<0>(r, g, b), luma_byte<1>(r, g, b)),
                           _mm256_or_si256(luma_byte<2>(r, g, b), luma_byte<3>(r, g, b)));
}

// The U, V levels of the 2 x 2 blocks whose channel sums are the 16-bit
// half H of each 32-bit lane of `sums` (H = 0: blocks 0, 2, 4 ... of 16, H =
// 1: blocks 1, 3, 5 ...), shifted to the lane's bytes 2 H and 2 H + 1.
template <int H>
CORVANE_NV12_AVX2_INLINE __m256i chroma_half(const __m256i (&sums)[3]) {
    // The sums in place as floats (65536 times the sum for H = 1, exactly),
    // times a quarter over the same factor: each block's mean, exactly, as
    // in chroma_row().
    const __m256i mask = _mm256_set1_epi32(H == 0 ? 0xFFFF : static_cast<int>(0xFFFF0000u));
    const __m256 quarter = _mm256_set1_ps(H == 0 ? 0.25f : 0.25f / 65536.0f);
    const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(sums[0], mask)), quarter);
    const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(sums[1], mask)), quarter);
    const __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(sums[2], mask)), quarter);
    const __m256 yl = luma_avx2(r, g, b, 1.0f);
    const __m256 half = _mm256_set1_ps(0.5f), mid = _mm256_set1_ps(128.0f);
    const __m256 du = _mm256_div_ps(_mm256_add_ps(_mm256_sub_ps(b, yl), half), _mm256_set1_ps(kBlueU));
    const __m256 dv = _mm256_div_ps(_mm256_add_ps(_mm256_sub_ps(r, yl), half), _mm256_set1_ps(kRedV));
    const __m256i u = level_avx2(_mm256_add_ps(mid, du));
    const __m256i v = level_avx2(_mm256_add_ps(mid, dv));
    return _mm256_slli_epi32(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), 16 * H);
}

// 32 pixels of two rows, each row as red, green and blue vectors, into 32
// bytes of each luma row and 32 bytes (16 U, V pairs) of the chroma row.
CORVANE_NV12_AVX2_INLINE void pixels_32(const __m256i (&upper)[3], const __m256i (&lower)[3], std::uint8_t* luma0,
                                        std::uint8_t* luma1, std::uint8_t* uv) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma0), luma_32(upper[0], upper[1], upper[2]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma1), luma_32(lower[0], lower[1], lower[2]));
    // Each block's sums as a 16-bit value, in the block's order.
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sums[3];
    for (int c = 0; c < 3; ++c) {
        sums[c] = _mm256_add_epi16(_mm256_maddubs_epi16(upper[c], ones), _mm256_maddubs_epi16(lower[c], ones));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), _mm256_or_si256(chroma_half<0>(sums), chroma_half<1>(sums)));
}

CORVANE_NV12_AVX2_INLINE __m256i load_32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CORVANE_NV12_FOR_AVX2 void planes_avx2(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3],
                                       int width, std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* uv) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i top[3] = {load_32(upper[0] + x), load_32(upper[1] + x), load_32(upper[2] + x)};
        const __m256i bottom[3] = {load_32(lower[0] + x), load_32(lower[1] + x), load_32(lower[2] + x)};
        pixels_32(top, bottom, luma0 + x, luma1 + x, uv + x);
    }
    if (x == width) return;
    const std::uint8_t* const upper_rest[3] = {upper[0] + x, upper[1] + x, upper[2] + x};
    const std::uint8_t* const lower_rest[3] = {lower[0] + x, lower[1] + x, lower[2] + x};
    planes_body(upper_rest, lower_rest, width - x, luma0 + x, luma1 + x, uv + x);
}

template <int R>
CORVANE_NV12_FOR_AVX2 void rows_avx2(const std::uint8_t* picture, std::size_t stride, int width, int rows,
                                     std::uint8_t* luma_rows, std::uint8_t* chroma_rows) {
    constexpr int B = 2 - R;
    const int whole = width / 32 * 32;
    for (int y = 0; y < rows; y += 2) {
        const std::uint8_t* row0 = picture + static_cast<std::size_t>(y) * stride;
        const std::uint8_t* row1 = row0 + stride;
        std::uint8_t* y0 = luma_rows + static_cast<std::size_t>(y) * width;
        std::uint8_t* y1 = y0 + width;
        std::uint8_t* uv = chroma_rows + static_cast<std::size_t>(y / 2) * width;
        for (int x = 0; x < whole; x += 32) {
            __m256i c0[3], c1[3];
            split_32(row0 + 3 * x, c0);
            split_32(row1 + 3 * x, c1);
            const __m256i top[3] = {c0[R], c0[1], c0[B]};
            const __m256i bottom[3] = {c1[R], c1[1], c1[B]};
            pixels_32(top, bottom, y0 + x, y1 + x, uv + x);
        }
        if (whole < width) {
            row_pair_body<R>(row0 + 3 * whole, row1 + 3 * whole, width - whole, y0 + whole, y1 + whole, uv + whole);
        }
    }
}

#endif

template <int R>
void to_nv12_rows(const std::uint8_t* picture, std::size_t stride, int width, int rows, std::uint8_t* luma_rows,
                  std::uint8_t* chroma_rows) {
#if defined(CORVANE_NV12_AVX2)
    if (nv12_avx2_loops()) return rows_avx2<R>(picture, stride, width, rows, luma_rows, chroma_rows);
#endif
    rows_any<R>(picture, stride, width, rows, luma_rows, chroma_rows);
}

}  // namespace

void planes_to_nv12_rows(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3], int width,
                         std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* uv) {
#if defined(CORVANE_NV12_AVX2)
    if (nv12_avx2_loops()) return planes_avx2(upper, lower, width, luma0, luma1, uv);
#endif
    planes_any(upper, lower, width, luma0, luma1, uv);
}

namespace {

std::atomic<bool> plain_loops{false};

}  // namespace

void use_plain_nv12_loops(bool plain) { plain_loops = plain; }

bool nv12_avx2_loops() {
#if defined(CORVANE_NV12_AVX2)
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has_avx2 && !plain_loops.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void rgb_to_nv12_exact(const std::uint8_t* rgb, std::size_t stride, int width, int height, std::uint8_t* dst) {
    to_nv12_rows<0>(rgb, stride, width, height, dst, dst + static_cast<std::size_t>(width) * height);
}

void bgr_to_nv12_rows(const std::uint8_t* bgr, std::size_t stride, int width, int rows, std::uint8_t* luma_rows,
                      std::uint8_t* chroma_rows) {
    to_nv12_rows<2>(bgr, stride, width, rows, luma_rows, chroma_rows);
}

// ---------------------------------------------------------------- the queue

namespace {

using corvane::vcam::QueueHeader;
using corvane::vcam::QueueLayout;

QueueHeader* header_of(std::uint8_t* base) { return reinterpret_cast<QueueHeader*>(base); }

void publish_u32(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}

std::uint32_t load_u32(std::uint32_t& field) {
    return std::atomic_ref<std::uint32_t>(field).load(std::memory_order_acquire);
}

std::uint32_t this_process() {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

// The writer process recorded in a queue header still runs.
bool writer_running(std::uint32_t process) {
    if (process == 0 || process == this_process()) return process != 0;
#if defined(_WIN32)
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to ask
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
#else
    return true;
#endif
}

std::string size_text(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

std::optional<std::string> reuse_refusal(const QueueHeader& existing, std::size_t mapped_bytes, int width,
                                         int height, bool other_writer_running) {
    const QueueLayout planned = corvane::vcam::PlanQueueLayout(width, height);
    const std::string intro = "the virtual camera queue is held open by a video program";
    if (other_writer_running) {
        return "another program is publishing to the virtual camera queue (another virtual camera may be "
               "running)";
    }
    if (mapped_bytes < planned.mapping_bytes) {
        return intro + " with room for " + std::to_string(mapped_bytes) + " bytes; frames of " +
               size_text(width, height) + " need " + std::to_string(planned.mapping_bytes) +
               ": close the camera in the video program and start again";
    }
    const QueueHeader fresh{};
    if (std::memcmp(&existing, &fresh, sizeof fresh) == 0) return std::nullopt;
    const bool same_slots = std::equal(std::begin(planned.slot_offset), std::end(planned.slot_offset),
                                       std::begin(existing.slot_offset));
    if (existing.cx != width || existing.cy != height || !same_slots) {
        return intro + " with frames of " + size_text(existing.cx, existing.cy) + "; this session's frames are " +
               size_text(width, height) +
               ": close the camera in the video program, or publish at the size it holds";
    }
    return std::nullopt;
}

QueueWriter::QueueWriter(int width, int height, double fps, const std::string& name) : width_(width), height_(height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxQueueSide ||
        height > kMaxQueueSide) {
        throw std::invalid_argument("virtual camera: unsupported picture size " + size_text(width, height) +
                                    " (even sides up to 8192)");
    }
    if (!(fps > 0.0) || !std::isfinite(fps)) throw std::invalid_argument("frame rate must be positive");
    const QueueLayout layout = corvane::vcam::PlanQueueLayout(width, height);
    mapping_ = std::make_unique<SharedMapping>(name, layout.mapping_bytes);
    std::uint8_t* base = mapping_->data();
    QueueHeader* header = header_of(base);
    reused_ = mapping_->existed();
    if (reused_) {
        QueueHeader existing{};
        std::memcpy(&existing, base, std::min(sizeof existing, mapping_->size()));
        const bool other =
            load_u32(header->state) == corvane::vcam::kQueueStateReady && writer_running(existing.writer_process);
        if (const auto refusal = reuse_refusal(existing, mapping_->size(), width, height, other)) {
            mapping_.reset();  // the video program keeps its mapping
            throw std::runtime_error(*refusal);
        }
        // Not ready while the slots are rewritten; the frame index runs on,
        // so that a reader holding the queue takes the next frame as new.
        publish_u32(header->state, corvane::vcam::kQueueStateStarting);
        index_ = load_u32(header->frame_index);
    }
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    for (std::uint32_t offset : layout.slot_offset) {
        // Black until the first frame: no luma, neutral chroma.
        std::uint8_t* picture = base + offset + corvane::vcam::kSlotHeaderBytes;
        std::memset(picture, 0, luma_bytes);
        std::memset(picture + luma_bytes, 128, luma_bytes / 2);
    }
    std::copy(std::begin(layout.slot_offset), std::end(layout.slot_offset), header->slot_offset);
    std::copy(std::begin(layout.slot_offset), std::end(layout.slot_offset), slot_offset_);
    header->cx = width;
    header->cy = height;
    header->interval = static_cast<std::uint64_t>(std::llround(1e7 / fps));
    header->writer_process = this_process();
    publish_u32(header->frame_index, index_);
    publish_u32(header->state, corvane::vcam::kQueueStateReady);
}

QueueWriter::~QueueWriter() { close(); }

std::uint32_t QueueWriter::next_index() const {
    const std::uint32_t next = index_ + 1;
    return next == 0 ? 1 : next;  // 0 means "nothing written yet" to the reader
}

std::uint8_t* QueueWriter::next_picture() {
    if (!mapping_) throw std::runtime_error("virtual camera is closed");
    const std::uint32_t offset = slot_offset_[next_index() % corvane::vcam::kQueueSlotCount];
    return mapping_->data() + offset + corvane::vcam::kSlotHeaderBytes;
}

void QueueWriter::publish() {
    if (!mapping_) throw std::runtime_error("virtual camera is closed");
    // The picture is complete before the index names it.
    index_ = next_index();
    publish_u32(header_of(mapping_->data())->frame_index, index_);
    ++sent_;
}

void QueueWriter::close() {
    if (!mapping_) return;
    QueueHeader* header = header_of(mapping_->data());
    publish_u32(header->state, corvane::vcam::kQueueStateNotStarted);
    publish_u32(header->writer_process, 0);
    mapping_->close();
    mapping_.reset();
}

}  // namespace corvane::vcam
