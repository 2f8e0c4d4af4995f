/*
 * Carries out the installer's requests through Win32 and COM calls and hands the outcomes back as
 * plain values. The class keeps no fields, so a library handle or an initialised COM apartment is
 * the caller's to release through the matching method. Filter creation needs COM initialised on
 * the thread first, and an export found in a library can be called only while that library stays
 * loaded. Text output picks its encoding by whether the stream is a console, and the key wait
 * reads the console directly.
 */
#include "virtual_camera/installer/windows_platform.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <string>

#include "virtual_camera/filter/filter_ids.h"

namespace corvane::installer {
namespace {

// Writes all `bytes` to a file or pipe handle.
void WriteAll(HANDLE handle, const char* data, std::size_t bytes) {
    while (bytes > 0) {
        DWORD done = 0;
        // The byte count may be wider than a DWORD, so it is capped before the cast: 3,000,000
        // bytes go out as 1,048,576 twice and then 902,848.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes, 1 << 20));
        // A write that succeeds with no progress would loop forever, so it ends the output just as
        // an error does; the caller is not told.
        if (!WriteFile(handle, data, chunk, &done, nullptr) || done == 0) return;
        data += done;
        bytes -= done;
    }
}

bool IsModifierKey(WORD key) {
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The null token makes the check use the caller's own effective token, where the group must be
// enabled: an administrator's unelevated process under UAC gets false. Failure to build the SID or
// to check it also counts as false.
bool WindowsPlatform::IsRunningAsAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                  0, 0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    return checked && member;
}

ModulePath WindowsPlatform::ModuleFileName() {
    wchar_t buffer[kModulePathChars] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(kModulePathChars));
    // A path that fills the whole buffer was cut short.
    ModulePath own;
    // Zero means the call failed, which leaves an empty path marked incomplete.
    own.complete = length > 0 && length < kModulePathChars;
    own.path.assign(buffer, std::min<std::size_t>(length, kModulePathChars));
    return own;
}

bool WindowsPlatform::FileExists(const std::wstring& path) {
    // A directory has attributes too, so it also counts as existing.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// S_FALSE, for a thread already initialised, is a success as well and needs its own
// CoUninitialize.
HResult WindowsPlatform::InitializeCom() { return CoInitialize(nullptr); }

void WindowsPlatform::UninitializeCom() { CoUninitialize(); }

HResult WindowsPlatform::CreateFilterInstance() {
    IUnknown* filter = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_CorvaneFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&filter));
    // Only the result code matters, so the reference is dropped at once.
    if (filter != nullptr) filter->Release();
    return hr;
}

LoadedLibrary WindowsPlatform::LoadFilterLibrary(const std::wstring& path) {
    // Only the given file, and for what it imports only its own folder and
    // the system folder: never the current folder or PATH.
    LoadedLibrary library;
    library.handle =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Read straight after the failed load, before another call can overwrite it.
    if (library.handle == nullptr) library.error = GetLastError();
    return library;
}

// The result holds a bare address, so it must not be called after FreeFilterLibrary. The cast
// checks nothing: the named export must take no arguments and return an HRESULT.
ExportCall WindowsPlatform::FindExport(void* library, const char* name) {
    using Entry = HRESULT(STDAPICALLTYPE*)();
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr) return {};
    const Entry entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
    return [entry] { return static_cast<HResult>(entry()); };
}

void WindowsPlatform::FreeFilterLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void WindowsPlatform::Write(Stream stream, const std::wstring& text) {
    const HANDLE handle = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;

    // A console takes the wide text as it is, marks included.
    DWORD mode = 0;
    // This succeeds only for a console handle, so it serves as the test; the mode itself is not
    // used.
    if (GetConsoleMode(handle, &mode)) {
        const wchar_t* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
            if (!WriteConsoleW(handle, data, chunk, &done, nullptr) || done == 0) return;
            data += done;
            left -= done;
        }
        return;
    }

    // A pipe or a file gets UTF-8.
    const int wide = static_cast<int>(text.size());
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // a single U+00E9 gives 2 bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, utf8.data(), bytes, nullptr, nullptr);
    WriteAll(handle, utf8.data(), utf8.size());
}

std::uint32_t WindowsPlatform::ConsoleProcessCount() {
    DWORD processes[2] = {};
    // The return value is the full count even when the array is too small: five attached processes
    // give 5, this one alone gives 1, and failure gives 0.
    return GetConsoleProcessList(processes, 2);
}

void WindowsPlatform::WaitForKey() {
    // The console's own input, also when standard input is redirected.
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) {
        // Key events are read as they come, nothing is echoed.
        for (;;) {
            INPUT_RECORD record{};
            DWORD read = 0;
            if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) break;
            // Releases are skipped, since letting go of the Enter that started the program would
            // otherwise end the wait at once.
            if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
                !IsModifierKey(record.Event.KeyEvent.wVirtualKeyCode)) {
                break;
            }
        }
    }
    CloseHandle(input);
}

}  // namespace corvane::installer
