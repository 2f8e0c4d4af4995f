/*
 * Carries out the install, uninstall and status commands and turns their outcome into messages and
 * an exit code. RunInstaller finds the library path, checks for administrator rights where needed
 * and passes on to one command; install and uninstall share RegisterFilterLibrary, which calls the
 * library's own export. System calls go through Platform, which is passed down to each step. Each
 * way out of RunInstaller ends in Finish, so a console window of the program's own stays open
 * until a key is pressed.
 */
#include "virtual_camera/installer/installer.h"

#include <cstring>
#include <cwchar>

#include "virtual_camera/common/version.h"

namespace corvane::installer {
namespace {

constexpr wchar_t kLibraryName[] = L"CorvaneFilter.dll";
constexpr wchar_t kCheck[] = L"\u2713";
constexpr wchar_t kCross[] = L"\u2717";
constexpr wchar_t kRule[] = L"===================================\n\n";

// The step through uint32_t matters where long has 64 bits: 0x80040154 is negative as an HResult,
// and widening it directly would print ffffffff80040154. Eight digits at most fit the buffer
// easily.
std::wstring Hex(HResult hr) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%lx", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    return text;
}

std::wstring VersionLine() {
    return L"Version " + std::to_wstring(vcam::kVersionMajor) + L"." + std::to_wstring(vcam::kVersionMinor) + L"." +
           std::to_wstring(vcam::kVersionPatch) + L" (Build " + std::to_wstring(vcam::kVersionBuild) + L")\n";
}

void Out(Platform& platform, const std::wstring& text) { platform.Write(Stream::Out, text); }
void Err(Platform& platform, const std::wstring& text) { platform.Write(Stream::Err, text); }

// Ends the run: the pause when the console is the program's own, then the code.
int Finish(Platform& platform, int code) {
    PauseIfOwnConsole(platform);
    return code;
}

// Registration is judged by really creating the filter, not by the file being there, so the two
// status lines can disagree. The exit code is 0 whether or not the filter is registered.
int Status(Platform& platform, const std::wstring& path) {
    Out(platform, L"Checking installation status...\n\n");
    Out(platform, L"DLL Path: " + path + L"\n");
    Out(platform, platform.FileExists(path) ? L"DLL Status: Found\n" : L"DLL Status: Not found\n");

    bool registered = false;
    // S_FALSE is not a failure and still needs its matching UninitializeCom; a failed start must
    // not be matched by one, and is reported as not registered.
    const HResult com = platform.InitializeCom();
    if (!Failed(com)) {
        registered = !Failed(platform.CreateFilterInstance());
        platform.UninitializeCom();
    }
    Out(platform, std::wstring(L"Registration Status: ") + (registered ? L"Registered" : L"Not registered") + L"\n");
    if (registered) {
        Out(platform, std::wstring(L"\n") + kCheck + L" Corvane Virtual Camera is installed and ready to use\n");
    } else {
        Out(platform, std::wstring(L"\n") + kCross + L" Corvane Virtual Camera is not installed\n");
        Out(platform, L"Run '\"Corvane Virtual Camera.exe\" install' to install it\n");
    }
    return Finish(platform, 0);
}

int Install(Platform& platform, const std::wstring& path) {
    Out(platform, L"Installing Corvane Virtual Camera...\n");
    Out(platform, L"DLL Path: " + path + L"\n\n");
    // Checked ahead of loading so that a missing file gets its own advice instead of a bare load
    // error.
    if (!platform.FileExists(path)) {
        Err(platform, L"ERROR: Filter DLL not found at: " + path + L"\n");
        Err(platform, L"Please ensure CorvaneFilter.dll is in the same directory as this installer.\n");
        return Finish(platform, 1);
    }
    if (!RegisterFilterLibrary(platform, path, false)) {
        Err(platform, std::wstring(L"\n") + kCross + L" Installation failed\n");
        return Finish(platform, 1);
    }
    Out(platform, std::wstring(L"\n") + kCheck + L" Installation successful!\n");
    Out(platform, L"\nYou can now use 'Corvane' in video applications like Zoom, Teams, etc.\n");
    return Finish(platform, 0);
}

// Has no separate check for the file: a missing library shows up as a load failure in
// RegisterFilterLibrary and gives exit code 1, since unregistering needs the library's own code.
int Uninstall(Platform& platform, const std::wstring& path) {
    Out(platform, L"Uninstalling Corvane Virtual Camera...\n\n");
    if (!RegisterFilterLibrary(platform, path, true)) {
        Err(platform, std::wstring(L"\n") + kCross + L" Uninstallation failed\n");
        return Finish(platform, 1);
    }
    Out(platform, std::wstring(L"\n") + kCheck + L" Uninstallation successful!\n");
    return Finish(platform, 0);
}

}  // namespace

void PrintUsage(Platform& platform) {
    Out(platform, L"Corvane Virtual Camera Installer\n");
    Out(platform, VersionLine());
    Out(platform, kRule);
    Out(platform, L"Usage:\n");
    Out(platform, L"  \"Corvane Virtual Camera.exe\" install     - Install the virtual camera\n");
    Out(platform, L"  \"Corvane Virtual Camera.exe\" uninstall   - Uninstall the virtual camera\n");
    Out(platform, L"  \"Corvane Virtual Camera.exe\" status      - Check installation status\n");
    Out(platform, L"\n");
    Out(platform, L"Note: install/uninstall must be run as Administrator\n");
}

void PauseIfOwnConsole(Platform& platform) {
    // A count of 1 means the program is alone in its console, which would close with it. From a
    // command prompt the count is at least 2 and there is no pause. A count of 0 goes on to
    // WaitForKey, which returns at once without a console.
    if (platform.ConsoleProcessCount() > 1) return;
    Out(platform, L"\nPress any key to exit...");
    platform.WaitForKey();
}

std::wstring GetFilterLibraryPath(Platform& platform) {
    const ModulePath own = platform.ModuleFileName();
    // A path cut short at the buffer would name some other folder: the
    // library must come from the program's own folder or not at all.
    if (!own.complete || own.path.size() >= kModulePathChars) return L"";
    const std::size_t slash = own.path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return L"";
    return own.path.substr(0, slash + 1) + kLibraryName;
}

// Starts COM, loads the library, finds the export and calls it, then undoes the steps in reverse.
// Each early return gives back what was acquired up to that point, and a step added here must do
// the same.
bool RegisterFilterLibrary(Platform& platform, const std::wstring& path, bool unregister) {
    const HResult com = platform.InitializeCom();
    // kOk and kFalse both count as a successful start that has to be balanced. kChangedMode is
    // negative, yet means the thread already has COM in another mode: the work goes on, but that
    // COM is not this function's to shut down.
    const bool uninitialize = com == kOk || com == kFalse;
    if (Failed(com) && com != kChangedMode) {
        Err(platform, L"Failed to initialize COM. HRESULT: 0x" + Hex(com) + L"\n");
        return false;
    }
    const auto release_com = [&] {
        if (uninitialize) platform.UninitializeCom();
    };

    const LoadedLibrary library = platform.LoadFilterLibrary(path);
    if (library.handle == nullptr) {
        Err(platform, L"Failed to load DLL: " + path + L"\n");
        Err(platform, L"Error code: " + std::to_wstring(library.error) + L"\n");
        release_com();
        return false;
    }

    const char* const name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const ExportCall call = platform.FindExport(library.handle, name);
    if (!call) {
        // Widens the name one character at a time, which is enough because both export names are
        // plain ASCII.
        Err(platform, L"Failed to find " + std::wstring(name, name + std::strlen(name)) + L" in DLL\n");
        platform.FreeFilterLibrary(library.handle);
        release_com();
        return false;
    }
    // The export's code lives in the library, so the call must finish before the library is freed.
    // Only its result code is kept for the messages below.
    const HResult hr = call();
    platform.FreeFilterLibrary(library.handle);
    release_com();

    if (Failed(hr)) {
        Err(platform, std::wstring(L"Failed to ") + (unregister ? L"unregister" : L"register") +
                          L" the filter. HRESULT: 0x" + Hex(hr) + L"\n");
        return false;
    }
    Out(platform, std::wstring(L"Successfully ") + (unregister ? L"unregistered" : L"registered") + L" the filter\n");
    return true;
}

// The order of the checks decides which message the user sees: missing command, unreadable program
// path, status, administrator rights, then the remaining commands.
int RunInstaller(Platform& platform, int argc, const wchar_t* const* argv) {
    if (argc < 2) {
        Out(platform, L"\n");
        PrintUsage(platform);
        return Finish(platform, 1);
    }
    const std::wstring command = argv[1];
    Out(platform, L"\nCorvane Virtual Camera Installer\n");
    Out(platform, VersionLine());
    Out(platform, kRule);

    // Found before the command is looked at, so a path that cannot be read in full ends status
    // with exit code 1 too.
    const std::wstring path = GetFilterLibraryPath(platform);
    if (path.empty()) {
        Err(platform, L"ERROR: Could not read the full path of this program (it may be longer than " +
                          std::to_wstring(kModulePathChars - 1) + L" characters)\n");
        Err(platform, L"Please move it, together with CorvaneFilter.dll, to a folder with a shorter path.\n");
        return Finish(platform, 1);
    }

    // Handled before the administrator check, because looking up the status needs no raised
    // rights.
    if (command == L"status") return Status(platform, path);

    if (!platform.IsRunningAsAdministrator()) {
        Err(platform, L"ERROR: This program must be run as Administrator\n");
        Err(platform, L"Please right-click and select 'Run as Administrator'\n");
        return Finish(platform, 1);
    }
    if (command == L"install") return Install(platform, path);
    if (command == L"uninstall") return Uninstall(platform, path);

    // Reached only with administrator rights; without them an unknown command gets the
    // administrator error instead. The comparison is exact, so "Install" with a capital letter
    // ends up here.
    Err(platform, L"Unknown command: " + command + L"\n\n");
    PrintUsage(platform);
    return Finish(platform, 1);
}

}  // namespace corvane::installer
