// Layout of the "OBSVirtualCamVideo" shared-memory video queue.
//
// This header is the one definition of the queue shared by the filter (which
// only reads the mapping) and by the application's writer (which creates it
// and fills it). It is plain C++ with no platform header so that both the
// Windows filter and native code can include it.
//
// The mapping starts with QueueHeader, followed somewhere inside the mapping
// by three frame slots. Each slot is a 32-byte frame header (not read by the
// filter) followed by one NV12 picture of cx x cy pixels: the luma plane
// (cx * cy bytes, stride cx, rows top to bottom), then the chroma plane (one
// row of cx bytes of interleaved U, V pairs for every two luma rows). All
// numbers are little-endian.
//
// Writer protocol: fill slot (n mod 3) completely, then store n in
// frame_index; state is 2 while the writer produces frames. The interval is
// the writer's frame time in units of 100 ns. While it publishes, the writer
// names its process in writer_process (set before the state turns ready;
// 0 again once it closed), so that a reader can tell a writer that has no
// new frame from one that was killed and could not say so (writer_watch.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::vcam {

// Name of the named file mapping, for OpenFileMappingW / CreateFileMappingW.
inline constexpr wchar_t kQueueMappingName[] = L"OBSVirtualCamVideo";

inline constexpr int kQueueSlotCount = 3;
inline constexpr std::uint32_t kSlotHeaderBytes = 32;

// Values of QueueHeader::state.
inline constexpr std::uint32_t kQueueStateNotStarted = 0;
inline constexpr std::uint32_t kQueueStateStarting = 1;  // any value but 0 and 2 means "not ready"
inline constexpr std::uint32_t kQueueStateReady = 2;

struct QueueHeader {
    std::uint32_t writer_counter;                   // 0: the writer's own counter
    std::uint32_t frame_index;                      // 4: newest complete frame, in slot (index mod 3)
    std::uint32_t state;                            // 8: 2 ready, 0 not started, other not ready
    std::uint32_t slot_offset[kQueueSlotCount];     // 12, 16, 20: byte offset of each slot
    std::uint32_t writer_process;                   // 24: the writer's process id; 0 none
    std::int32_t cx;                                // 28: frame width in pixels
    std::int32_t cy;                                // 32: frame height in pixels
    std::uint32_t alignment;                        // 36
    std::uint64_t interval;                         // 40: frame interval, 100 ns units
};

static_assert(sizeof(QueueHeader) == 48);
static_assert(offsetof(QueueHeader, frame_index) == 4);
static_assert(offsetof(QueueHeader, state) == 8);
static_assert(offsetof(QueueHeader, slot_offset) == 12);
static_assert(offsetof(QueueHeader, writer_process) == 24);
static_assert(offsetof(QueueHeader, cx) == 28);
static_assert(offsetof(QueueHeader, cy) == 32);
static_assert(offsetof(QueueHeader, interval) == 40);

// Bytes of one NV12 picture of cx x cy pixels (luma plus chroma, chroma rows
// rounded up for an odd height). 0 for a non-positive size.
constexpr std::uint64_t Nv12PictureBytes(std::int64_t cx, std::int64_t cy) {
    if (cx <= 0 || cy <= 0) return 0;
    return static_cast<std::uint64_t>(cx * cy + cx * ((cy + 1) / 2));
}

// Slot offsets and mapping size a writer uses for frames of cx x cy pixels:
// the slots follow the header one after the other, each 64-byte aligned.
struct QueueLayout {
    std::uint32_t slot_offset[kQueueSlotCount];
    std::uint64_t mapping_bytes;
};

constexpr QueueLayout PlanQueueLayout(std::int32_t cx, std::int32_t cy) {
    constexpr std::uint64_t kAlign = 64;
    const std::uint64_t slot = (kSlotHeaderBytes + Nv12PictureBytes(cx, cy) + kAlign - 1) / kAlign * kAlign;
    QueueLayout layout{};
    std::uint64_t at = kAlign;  // header, rounded up
    for (int i = 0; i < kQueueSlotCount; ++i) {
        layout.slot_offset[i] = static_cast<std::uint32_t>(at);
        at += slot;
    }
    layout.mapping_bytes = at;
    return layout;
}

}  // namespace corvane::vcam
