// Reader of the "OBSVirtualCamVideo" queue for one stream run: opens the
// mapping lazily, read only, keeps it mapped until destroyed, and takes one
// checked snapshot of the header per frame.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "virtual_camera/common/queue_view.h"

class SharedMemoryReader {
public:
    SharedMemoryReader() = default;
    ~SharedMemoryReader();  // unmaps the view and closes the mapping
    SharedMemoryReader(const SharedMemoryReader&) = delete;
    SharedMemoryReader& operator=(const SharedMemoryReader&) = delete;

    // Opens and maps the queue when it is not mapped yet (retried on every
    // call while no writer has created it), takes this frame's snapshot of the
    // header and returns the queue state: 0 while nothing is mapped. At the
    // first ready state the slot positions are fixed for the life of the
    // reader.
    std::uint32_t GetState();

    bool IsMapped() const { return m_header != nullptr; }
    // The header as GetState last copied it.
    const corvane::vcam::QueueHeader& Snapshot() const { return m_snapshot; }
    // The picture of the snapshot's frame index, or null when its slot is
    // missing or the picture would not fit inside the mapping.
    const std::uint8_t* Picture() const;
    // Reads the newest frame whole (corvane::vcam::ReadWholeFrame from the
    // last snapshot, `read(picture, header)` doing the copy); the snapshot
    // then becomes that of the frame read. Nothing when no frame could be read
    // whole: what `read` wrote is then not a whole frame.
    template <class Read>
    std::optional<corvane::vcam::QueueHeader> ReadWholeFrame(int attempts, Read&& read) {
        if (!m_ready) return std::nullopt;
        const auto header = corvane::vcam::ReadWholeFrame(View(), m_slots, m_snapshot, attempts, read);
        if (header) m_snapshot = *header;
        return header;
    }

    bool m_ready = false;          // the slot positions are fixed
    std::uint32_t m_lastIndex = 0;  // queue index of the last frame the stream took

private:
    corvane::vcam::QueueView View() const { return {m_header, m_viewSize}; }

    HANDLE m_mapping = nullptr;
    const std::uint8_t* m_header = nullptr;  // the mapped view
    std::size_t m_viewSize = 0;
    corvane::vcam::QueueSlots m_slots;  // frame header and picture start of each slot
    corvane::vcam::QueueHeader m_snapshot{};
};
