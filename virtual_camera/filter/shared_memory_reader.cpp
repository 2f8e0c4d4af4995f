/*
 * Opens the writer's shared queue read only and hands out header snapshots and picture pointers
 * from it. GetState drives the rest: it maps on demand, refreshes m_snapshot and fixes the slots
 * at the first ready state. Picture works from that stored snapshot, so GetState has to be called
 * first for each frame.
 */
#include "virtual_camera/filter/shared_memory_reader.h"

#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/filter/log.h"

using namespace corvane::vcam;

SharedMemoryReader::~SharedMemoryReader() {
    if (m_header != nullptr) UnmapViewOfFile(m_header);
    if (m_mapping != nullptr) CloseHandle(m_mapping);
    m_ready = false;
}

std::uint32_t SharedMemoryReader::GetState() {
    if (m_header == nullptr) {
        m_mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kQueueMappingName);
        if (m_mapping != nullptr) {
            // Length 0 maps the whole section, whatever size the writer gave it.
            void* view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
            if (view == nullptr) {
                LogError("Failed to map shared memory view: %d", static_cast<int>(GetLastError()));
                CloseHandle(m_mapping);
                m_mapping = nullptr;
            } else {
                // Everything read from the mapping is checked against this size.
                MEMORY_BASIC_INFORMATION info{};
                // RegionSize counts whole pages, so it can exceed the size the writer asked for; a
                // failed query gives 0.
                m_viewSize = VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
                m_header = static_cast<const std::uint8_t*>(view);
                m_ready = false;
                const QueueHeader header = SnapshotHeader(View());
                LogInfo("Opened shared memory: %dx%d", header.cx, header.cy);
            }
        }
    }
    if (m_header == nullptr) {
        m_snapshot = QueueHeader{};
        return 0;
    }
    m_snapshot = SnapshotHeader(View());
    // m_ready stays set after the state changes again, so the slots are located only once.
    if (!m_ready && m_snapshot.state == kQueueStateReady) {
        m_slots = LocateSlots(View(), m_snapshot);
        m_ready = true;
        LogInfo("Shared memory ready: %dx%d", m_snapshot.cx, m_snapshot.cy);
    }
    return m_snapshot.state;
}

// Points into the live mapping, so the result must not be used after the reader is destroyed.
const std::uint8_t* SharedMemoryReader::Picture() const {
    if (!m_ready) return nullptr;
    return FramePicture(View(), m_slots, m_snapshot);
}
