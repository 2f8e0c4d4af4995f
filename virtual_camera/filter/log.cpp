/*
 * Formats printf-style messages and sends them to the debugger output and an append-only log file.
 * LogInfo and LogError differ only in their prefix; both go through Log, which formats into a
 * stack buffer and hands the text to WriteLogLine. The first call there opens the file, with
 * g_openState choosing the one thread that does so. Opening is tried once per process, so a
 * failure leaves the file log off until the process ends.
 */
#include "virtual_camera/filter/log.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdarg>
#include <cwchar>

#include "virtual_camera/common/log_text.h"

using corvane::vcam::kLogLineBytes;
using corvane::vcam::kLogMessageBytes;

namespace {

// 0: opening not tried, 1: being opened, 2: done (g_file final).
std::atomic<int> g_openState{0};
// Written only by the thread that moved g_openState from 0 to 1, and read by others only after
// they have seen 2.
HANDLE g_file = INVALID_HANDLE_VALUE;

// On failure g_file keeps its invalid value, which WriteLogLine takes as "no file". A path longer
// than the buffer makes swprintf return a negative number, so a cut path is not opened.
void OpenLogFile() {
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return;
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    if (std::swprintf(folder, MAX_PATH, L"%ls\\Corvane", local) > 0 &&
        std::swprintf(file, MAX_PATH, L"%ls\\Corvane\\corvane_vcam.log", local) > 0) {
        CreateDirectoryW(folder, nullptr);  // an existing folder is fine
        // Append access puts each write at the current end of the file, and the share flags let
        // other processes hold the same log open.
        g_file = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    CoTaskMemFree(local);
}

void Log(const char* prefix, const char* format, std::va_list args) {
    char message[kLogMessageBytes];
    corvane::vcam::FormatLogMessage(message, format, args);
    OutputDebugStringA(prefix);
    OutputDebugStringA(message);
    OutputDebugStringA("\n");
    WriteLogLine(prefix, message);
}

}  // namespace

void WriteLogLine(const char* prefix, const char* message) {
    int expected = 0;
    // Only one thread can change 0 to 1; later callers fail the exchange and go on without
    // waiting.
    if (g_openState.compare_exchange_strong(expected, 1)) {
        OpenLogFile();
        // The release store pairs with the acquire load below, so a thread that sees 2 also sees
        // the final g_file.
        g_openState.store(2, std::memory_order_release);
    }
    // A line that finds the opening still going on reaches the debugger only.
    if (g_openState.load(std::memory_order_acquire) != 2 || g_file == INVALID_HANDLE_VALUE) return;

    SYSTEMTIME now;
    GetLocalTime(&now);
    const corvane::vcam::LogTime time{now.wYear, now.wMonth,  now.wDay,         now.wHour,
                                      now.wMinute, now.wSecond, now.wMilliseconds};
    char line[kLogLineBytes];
    const std::size_t length = corvane::vcam::FormatLogLine(line, time, prefix, message);
    DWORD written = 0;
    WriteFile(g_file, line, static_cast<DWORD>(length), &written, nullptr);  // a failed write is ignored
}

void LogInfo(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Log(corvane::vcam::kInfoPrefix, format, args);
    va_end(args);
}

void LogError(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Log(corvane::vcam::kErrorPrefix, format, args);
    va_end(args);
}
