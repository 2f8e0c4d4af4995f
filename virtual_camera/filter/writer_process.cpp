/*
 * Follows one process by id through a kept handle, replacing it when Running is asked about
 * another id.
 */
#include "virtual_camera/filter/writer_process.h"

WriterProcess::~WriterProcess() { Forget(); }

void WriterProcess::Forget() {
    if (m_process != nullptr) CloseHandle(m_process);
    m_process = nullptr;
    m_unwatchable = false;
    m_id = 0;
}

bool WriterProcess::Running(std::uint32_t id) {
    if (id != m_id) {
        Forget();
        m_id = id;
        if (id != 0) {
            m_process = OpenProcess(SYNCHRONIZE, FALSE, id);
            m_unwatchable = m_process == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
        }
    }
    // A process handle is signalled once the process ends, so a timeout on this zero-length wait
    // means it still runs.
    if (m_process != nullptr) return WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
    return m_unwatchable;
}
