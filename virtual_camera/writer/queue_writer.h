// The platform-free half of the session's virtual-camera writer: the RGB (or
// BGR) to NV12 conversion of a picture of the queue's own size, and the writer of the
// "OBSVirtualCamVideo" shared-memory video queue (layout in
// virtual_camera/common/shared_queue.h). No image library and no clock: the
// Windows build links it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "virtual_camera/common/shared_queue.h"

namespace corvane::vcam {

class SharedMapping;

// Converts an 8-bit RGB picture of exactly width x height pixels (both even;
// rows `stride` bytes apart) into the queue's NV12 picture at `dst`: width *
// height luma bytes, then width * height / 2 bytes of interleaved U, V pairs.
// The colours are the inverse of the camera filter's conversion (full-range
// luma, BT.601 chroma), so a flat colour comes back within two levels.
void rgb_to_nv12_exact(const std::uint8_t* rgb, std::size_t stride, int width, int height, std::uint8_t* dst);
// The same for a picture in blue, green, red order (the camera's), band by
// band: `rows` rows (an even count) of a picture `width` pixels wide; their
// luma rows go to `luma_rows`, the chroma rows of their 2 x 2 blocks to
// `chroma_rows` (both `width` bytes apart). The bytes are those that
// rgb_to_nv12_exact gives for the same picture in RGB order.
void bgr_to_nv12_rows(const std::uint8_t* bgr, std::size_t stride, int width, int rows, std::uint8_t* luma_rows,
                      std::uint8_t* chroma_rows);
// Two rows of `width` pixels (an even count), each given as its red, green
// and blue planes, into their two luma rows and the chroma row of their
// 2 x 2 blocks: the bytes bgr_to_nv12_rows gives for the same rows.
void planes_to_nv12_rows(const std::uint8_t* const (&upper)[3], const std::uint8_t* const (&lower)[3], int width,
                         std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* uv);
// The conversions above run on the build of their loops made for this
// processor (on x86 with AVX2, one on wider vectors); `plain` true makes
// them run on the build for any processor, so that a test can compare the
// bytes of both.
void use_plain_nv12_loops(bool plain);

// Why a queue that exists already cannot be taken over by a writer of
// width x height pixels whose layout is `planned`; nothing when it can. The
// queue exists while a video program holds the camera open after a writer
// closed it; it can be taken over when its mapping holds the planned layout,
// its header is new (all zero) or names the same picture size and slot
// offsets (a reader keeps the slot positions it saw first), and no other
// writer is publishing into it (`other_writer_running`).
std::optional<std::string> reuse_refusal(const corvane::vcam::QueueHeader& existing, std::size_t mapped_bytes,
                                         int width, int height, bool other_writer_running);

// Writes frames of width x height pixels into the queue `name`. On Windows
// the named mapping is taken over when a video program still holds it open
// and its layout fits (reuse_refusal); elsewhere the name must be new.
class QueueWriter {
public:
    // Throws std::invalid_argument for a size the queue cannot carry or a
    // non-positive rate, std::runtime_error when the queue cannot be opened.
    QueueWriter(int width, int height, double fps, const std::string& name);
    ~QueueWriter();
    QueueWriter(const QueueWriter&) = delete;
    QueueWriter& operator=(const QueueWriter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The queue existed already and was taken over.
    bool reused() const { return reused_; }
    // Frames published so far by this writer.
    std::uint32_t frames_sent() const { return sent_; }

    // The picture of the next frame, to be filled before publish().
    std::uint8_t* next_picture();
    // Publishes the picture filled through next_picture().
    void publish();
    // Marks the queue stopped and releases it; later calls do nothing.
    void close();
    bool is_open() const { return mapping_ != nullptr; }

private:
    std::uint32_t next_index() const;

    int width_;
    int height_;
    std::unique_ptr<SharedMapping> mapping_;
    std::uint32_t slot_offset_[corvane::vcam::kQueueSlotCount] = {};
    std::uint32_t index_ = 0;  // queue index of the newest frame
    std::uint32_t sent_ = 0;
    bool reused_ = false;
};

// The largest picture side a writer accepts.
inline constexpr int kMaxQueueSide = 8192;

}  // namespace corvane::vcam
