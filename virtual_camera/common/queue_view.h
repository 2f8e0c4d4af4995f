// Safe reading of a mapped "OBSVirtualCamVideo" queue.
//
// Any local process can write the mapping at any time, so the header is
// copied once per frame (SnapshotHeader) and every size and offset of that
// copy is checked against the mapped view before a byte of a slot is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

// The frame index the writer published last, read from the view now. The
// reads of a picture made before the call are complete before the index is
// read (the check after a copy, ReadWholeFrame). 0 when the view holds no
// header.
std::uint32_t NewestIndex(const QueueView& view);

// Whether the picture of frame `taken` was left alone while it was read, given
// the index `newest_after` the writer had published once the read was done.
// A writer fills slot (n mod 3) only after it has published n - 1, so the slot
// of `taken` is not written again before `taken + 2` is published: an index
// of `taken` or `taken + 1` after the read proves the picture whole. Anything
// else (two or more frames later, or an index that went back because a new
// writer took the queue over) may have rewritten the slot during the read.
inline bool SlotUntouched(std::uint32_t taken, std::uint32_t newest_after) { return newest_after - taken <= 1; }

// Reads the picture of the newest frame whole, seqlock style: `read(picture,
// header)` copies (converts) the picture of `header.frame_index`; then the
// index is read again, and a read the writer may have overwritten meanwhile
// (SlotUntouched) is dropped and the frame that is newest then is read
// instead, up to `attempts` reads in all. `header` is the snapshot the first
// read starts from; a later one is taken afresh. Returns the snapshot whose
// picture was read whole; nothing when the queue is not ready, a picture is
// missing (FramePicture) or every read may have been overwritten: what `read`
// wrote then is not a whole frame.
template <class Read>
std::optional<QueueHeader> ReadWholeFrame(const QueueView& view, const QueueSlots& slots, QueueHeader header,
                                          int attempts, Read&& read) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) header = SnapshotHeader(view);
        if (header.state != kQueueStateReady) return std::nullopt;
        const std::uint8_t* picture = FramePicture(view, slots, header);
        if (picture == nullptr) return std::nullopt;
        read(picture, header);
        if (SlotUntouched(header.frame_index, NewestIndex(view))) return header;
    }
    return std::nullopt;
}

}  // namespace corvane::vcam
