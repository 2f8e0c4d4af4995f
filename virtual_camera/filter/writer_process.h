// Whether the process that publishes into the queue still runs, told by the
// process id the writer names in the queue header (writer_watch.h).
#pragma once

#include <windows.h>

#include <cstdint>

class WriterProcess {
public:
    WriterProcess() = default;
    ~WriterProcess();
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    // Whether process `id` runs; 0 (no writer named) never does. A handle to
    // a process is opened the first time its id is asked about and kept, so
    // that every later answer concerns that same process, even once the
    // system has given its id to another. A process that exists but may not
    // be watched (another user's) counts as running.
    bool Running(std::uint32_t id);
    // Lets go of the process followed.
    void Forget();

private:
    std::uint32_t m_id = 0;
    HANDLE m_process = nullptr;
    bool m_unwatchable = false;
};
