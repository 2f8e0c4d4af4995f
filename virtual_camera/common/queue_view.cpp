/*
 * Reads a shared video queue through bounds checks against the mapped view. SnapshotHeader
 * supplies the copied header, LocateSlots turns its offsets into pointers, FramePicture picks and
 * checks the current picture, and NewestIndex rereads the live index once that picture has been
 * read. ReadWholeFrame ties these steps together.
 */
#include "virtual_camera/common/queue_view.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "virtual_camera/common/nv12.h"

namespace corvane::vcam {

QueueHeader SnapshotHeader(const QueueView& view) {
    QueueHeader header{};
    if (!view.HasHeader()) return header;
    std::memcpy(&header, view.base, sizeof header);
    // The slot bytes read after this copy must not be read before it.
    std::atomic_thread_fence(std::memory_order_acquire);
    return header;
}

QueueSlots LocateSlots(const QueueView& view, const QueueHeader& header) {
    QueueSlots slots;
    if (!view.HasHeader()) return slots;
    for (int i = 0; i < kQueueSlotCount; ++i) {
        const std::uint64_t offset = header.slot_offset[i];
        // The 64-bit sum cannot wrap for a 32-bit offset. Only the slot header is checked here;
        // the picture's extent depends on the frame size and is left to FramePicture.
        if (offset + kSlotHeaderBytes > view.size) continue;
        slots.frame_header[i] = view.base + offset;
        slots.frame_data[i] = view.base + offset + kSlotHeaderBytes;
    }
    return slots;
}

const std::uint8_t* FramePicture(const QueueView& view, const QueueSlots& slots, const QueueHeader& header) {
    const std::uint8_t* picture = slots.frame_data[SlotForIndex(header.frame_index)];
    if (picture == nullptr || !view.HasHeader()) return nullptr;
    const std::uint64_t bytes = Nv12ReadBytes(header.cx, header.cy);
    if (bytes == 0) return nullptr;
    const std::uint64_t start = static_cast<std::uint64_t>(picture - view.base);
    // Comparing with the remaining bytes avoids a sum that could wrap: in a 108-byte view, a
    // picture starting at 96 may need at most 12.
    if (start > view.size || bytes > view.size - start) return nullptr;
    return picture;
}

std::uint32_t NewestIndex(const QueueView& view) {
    if (!view.HasHeader()) return 0;
    // The picture's reads stay before the load of the index.
    std::atomic_thread_fence(std::memory_order_acquire);
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(view.base + offsetof(QueueHeader, frame_index)),
                           __ATOMIC_RELAXED);
}

}  // namespace corvane::vcam
