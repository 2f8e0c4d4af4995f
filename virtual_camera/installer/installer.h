// The console installer of the Corvane virtual camera: registers the filter
// library CorvaneFilter.dll that sits beside the program, unregisters it, or
// reports whether it is installed.
//
// The commands, their messages and exit codes live here, free of any
// platform header, so that they build and are tested natively too. Every
// system call goes through `Platform`; windows_platform.cpp is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::installer {

// A COM result code, with the values the installer tells apart.
using HResult = std::int32_t;
inline constexpr HResult kOk = 0;                                         // S_OK
inline constexpr HResult kFalse = 1;                                      // S_FALSE
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);  // RPC_E_CHANGED_MODE
constexpr bool Failed(HResult hr) { return hr < 0; }

// Buffer, in wide characters, into which the program's own path is read.
inline constexpr std::size_t kModulePathChars = 260;

enum class Stream { Out, Err };

// One of the filter library's exports taking no argument (DllRegisterServer,
// DllUnregisterServer), bound to the loaded library.
using ExportCall = std::function<HResult()>;

// Loaded library; `handle` is null when the load failed, with the system's
// error code in `error`.
struct LoadedLibrary {
    void* handle = nullptr;
    std::uint32_t error = 0;
};

// The program's own path as the system reports it into a buffer of
// kModulePathChars wide characters; `complete` is false when the system
// could not report it or it did not fit (then `path` is cut short).
struct ModulePath {
    std::wstring path;
    bool complete = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    // True when the process's token is a member of the built-in
    // Administrators group.
    virtual bool IsRunningAsAdministrator() = 0;
    virtual ModulePath ModuleFileName() = 0;
    // True when the file attributes of `path` can be read.
    virtual bool FileExists(const std::wstring& path) = 0;

    // COM on the calling thread, single-threaded apartment.
    virtual HResult InitializeCom() = 0;
    virtual void UninitializeCom() = 0;
    // Creates the filter by its class identifier as an in-process server,
    // asking for IUnknown, and releases it again; the creation's result.
    virtual HResult CreateFilterInstance() = 0;

    // Loads the library at the absolute `path`, never from another folder.
    virtual LoadedLibrary LoadFilterLibrary(const std::wstring& path) = 0;
    // The export `name` of a loaded library; empty when it has none.
    virtual ExportCall FindExport(void* library, const char* name) = 0;
    virtual void FreeFilterLibrary(void* library) = 0;

    // Writes `text` whole to standard output or standard error, at once.
    virtual void Write(Stream stream, const std::wstring& text) = 0;
    // Number of processes attached to the console (0 when the call fails or
    // there is no console).
    virtual std::uint32_t ConsoleProcessCount() = 0;
    // Waits for one key press without echo; returns at once when there is
    // no console to read a key from.
    virtual void WaitForKey() = 0;
};

// Runs one command line (`argv[0]` is the program, `argv[1]` the command)
// and returns the exit code.
int RunInstaller(Platform& platform, int argc, const wchar_t* const* argv);

// The folder of the running program followed by "CorvaneFilter.dll"; empty
// when the program's own path could not be read in full.
std::wstring GetFilterLibraryPath(Platform& platform);

// Loads the library and calls DllRegisterServer (`unregister` false) or
// DllUnregisterServer; true when that call did not fail.
bool RegisterFilterLibrary(Platform& platform, const std::wstring& path, bool unregister);

void PrintUsage(Platform& platform);

// Shows "Press any key to exit..." and waits for a key, unless other
// processes share the console (the program was started from a command
// prompt).
void PauseIfOwnConsole(Platform& platform);

}  // namespace corvane::installer
