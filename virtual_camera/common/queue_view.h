// Safe reading of a mapped "OBSVirtualCamVideo" queue.
//
// Any local process can write the mapping at any time, so the header is
// copied once per frame (SnapshotHeader) and every size and offset of that
// copy is checked against the mapped view before a byte of a slot is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "virtual_camera/common/shared_queue.h"

namespace corvane::vcam {

// A mapped view: its first byte and how many bytes may be read.
struct QueueView {
    const std::uint8_t* base = nullptr;
    std::size_t size = 0;

    bool HasHeader() const { return base != nullptr && size >= sizeof(QueueHeader); }
};

// One copy of the header; all zero when the view is too short to hold one.
QueueHeader SnapshotHeader(const QueueView& view);

// Start of each slot (its 32-byte frame header) and of each slot's picture,
// fixed once when the queue is first seen ready. A slot whose header does not
// lie inside the view stays null.
struct QueueSlots {
    const std::uint8_t* frame_header[kQueueSlotCount] = {};
    const std::uint8_t* frame_data[kQueueSlotCount] = {};
};

QueueSlots LocateSlots(const QueueView& view, const QueueHeader& header);

// The slot a frame index names: the index modulo 3 taken as unsigned, so
// indexes of 2^31 and above still name one of the three slots.
inline int SlotForIndex(std::uint32_t index) { return static_cast<int>(index % kQueueSlotCount); }

// The picture of frame `header.frame_index`, or null when the slot is missing
// or the bytes a conversion reads from a cx x cy NV12 picture starting there
// (Nv12ReadBytes) would not all lie inside the view.
const std::uint8_t* FramePicture(const QueueView& view, const QueueSlots& slots, const QueueHeader& header);

}  // namespace corvane::vcam
