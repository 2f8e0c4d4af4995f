/*
 * Carries out the helper's file, signature and process work through Win32 calls, turning UTF-8
 * into UTF-16 for them and back again for error texts. A download is written to a temporary file
 * beside its target and renamed over it on commit; without a commit, destruction deletes it. An
 * installer is opened once, and its object holds that handle while the signature is checked and
 * the program is started by path, so it must outlive both calls. Reported failures surface as
 * OSError, or as SignatureError from the trust check.
 */
#include "obs_helper/windows_platform.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>

#include "obs_helper/obs_helper.h"

namespace obs_helper {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    // Fetched before windows_error_text runs, because the system calls made there can replace the
    // thread's last error.
    const DWORD code = GetLastError();
    throw OSError(what + ": " + windows_error_text(code));
}

// The first call returns the size with the terminating null, the second the length without it, so
// n < size marks success. For the value "C:" size is 3 and n is 2, which trims the string to two
// characters. An unset variable, or one that grew between the calls, gives an empty string.
std::wstring environment(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(n < size ? n : 0);
    return value;
}

// Owns the handle and closes it on destruction; open_installer passes in only a handle that opened
// successfully.
class WindowsInstallerFile : public InstallerFile {
public:
    WindowsInstallerFile(std::string path, HANDLE handle)
        : InstallerFile(std::move(path)), handle_(handle) {}
    ~WindowsInstallerFile() override { CloseHandle(handle_); }
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_;
};

WindowsInstallerFile& held(InstallerFile& file) {
    // Every installer file this platform hands to the helper is its own.
    return static_cast<WindowsInstallerFile&>(file);
}

class WindowsPendingFile : public PendingFile {
public:
    // The temporary file sits in the target's own folder because the move in commit does not allow
    // a copy to another volume. For C:\dl\setup.exe the folder is C:\dl and the file is
    // .setup.exe.part- followed by 12 hex digits; a path without a separator uses the current
    // folder.
    explicit WindowsPendingFile(const std::string& final_path) : final_path_(widen(final_path)) {
        const std::size_t cut = final_path_.find_last_of(L"\\/");
        const std::wstring folder = cut == std::wstring::npos ? L"." : final_path_.substr(0, cut);
        const std::wstring name = cut == std::wstring::npos ? final_path_ : final_path_.substr(cut + 1);
        // A fresh name each try; CREATE_NEW never opens a file that is already there.
        static LONG counter = 0;
        for (int attempt = 0; attempt < 16; ++attempt) {
            wchar_t suffix[64];
            swprintf(suffix, 64, L".part-%08lx%04lx", GetCurrentProcessId() ^ GetTickCount(),
                     static_cast<unsigned long>(InterlockedIncrement(&counter) & 0xffff));
            temp_path_ = folder + L"\\." + name + suffix;
            handle_ = CreateFileW(temp_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) return;
            // Only a name collision is worth another try; other errors, such as a missing folder,
            // would repeat.
            if (GetLastError() != ERROR_FILE_EXISTS) break;
        }
        throw_last_error("Could not create a file in " + narrow(folder));
    }

    ~WindowsPendingFile() override {
        // The file was opened without sharing, so it must be closed before it can be deleted.
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (!committed_) DeleteFileW(temp_path_.c_str());
    }

    void write(const char* data, std::size_t size) override {
        while (size > 0) {
            // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
            // A partial write just advances the pointer, while a write of zero bytes counts as
            // failure since the loop would otherwise never end.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle_, data, chunk, &written, nullptr) || written == 0)
                throw_last_error("Could not write " + narrow(temp_path_));
            data += written;
            size -= written;
        }
    }

    void commit() override {
        // The order matters: data is flushed while the handle is open, then the handle is closed
        // because an unshared open file cannot be renamed. Resetting it keeps the destructor from
        // closing it twice, and committed_ is set last so that a failed move still leaves the
        // temporary file to be deleted.
        if (!FlushFileBuffers(handle_)) throw_last_error("Could not write " + narrow(temp_path_));
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        if (!MoveFileExW(temp_path_.c_str(), final_path_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw_last_error("Could not put the download in place at " + narrow(final_path_));
        committed_ = true;
    }

private:
    std::wstring final_path_;
    std::wstring temp_path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool committed_ = false;
};

}  // namespace

// Empty text returns early because the conversion call rejects a zero length. The explicit length
// means no terminating null is counted in n, and invalid UTF-8 is replaced rather than reported.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The reverse of widen, with the same sizing call first and the same early return for empty text.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string windows_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which LocalFree must release. Inserts are ignored because
    // no arguments are supplied for placeholders in the message.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    char hex[32];
    std::snprintf(hex, sizeof hex, "error 0x%08lX", code);
    // Code 5 gives, on an English system, "Access is denied. (error 0x00000005)"; a code without a
    // system message gives the hex part alone.
    return text.empty() ? std::string(hex) : narrow(text) + " (" + hex + ")";
}

// True for folders as well as files; a failed query of whatever cause counts as absent.
bool WindowsPlatform::path_exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string WindowsPlatform::home_folder() {
    std::wstring home = environment(L"USERPROFILE");
    // The fallback needs HOMEPATH, which has no drive of its own: C: and \Users\me give
    // C:\Users\me.
    if (home.empty()) {
        const std::wstring path = environment(L"HOMEPATH");
        if (!path.empty()) home = environment(L"HOMEDRIVE") + path;
    }
    if (home.empty()) throw OSError("Could not find the user's home folder");
    return narrow(home);
}

std::unique_ptr<PendingFile> WindowsPlatform::create_pending_file(const std::string& final_path) {
    return std::make_unique<WindowsPendingFile>(final_path);
}

std::unique_ptr<InstallerFile> WindowsPlatform::open_installer(const std::string& path) {
    // Read sharing has to stay, since starting the program opens the same path again while this
    // handle is held.
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("Could not open the installer " + path);
    return std::make_unique<WindowsInstallerFile>(path, h);
}

void WindowsPlatform::verify_signature(InstallerFile& file) {
    const std::wstring path = widen(file.path());
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    info.hFile = held(file).handle();  // the check reads the file that will be started

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The verify call leaves state behind that the close call on the same structure releases. The
    // status is kept and the close done before the throw, so a rejected file releases it too.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS)
        throw SignatureError("The installer " + file.path() +
                             " has no valid signature from a trusted publisher: " +
                             windows_error_text(static_cast<unsigned long>(status)));
}

bool WindowsPlatform::is_user_admin() { return IsUserAnAdmin() != FALSE; }

int WindowsPlatform::run_and_wait(InstallerFile& file) {
    const std::wstring program = widen(file.path());
    // The quotes keep a path with spaces as one argument. The string must be writable because
    // CreateProcessW may modify it.
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw_last_error("Could not start " + file.path());
    // The thread handle is not needed; the process handle stays open for the wait and the exit
    // code.
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL known = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (!known) throw_last_error("Could not read the exit code of " + file.path());
    return static_cast<int>(code);
}

void WindowsPlatform::start_elevated(InstallerFile& file) {
    const std::wstring program = widen(file.path());
    // Shell extensions used by the start may need COM. The call is balanced below only if it
    // succeeded: on a thread already set to another mode it fails, and uninitialising would then
    // undo someone else's setup.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Returns only when the start is settled, while the file is still held.
    info.fMask = SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    // The outcome is not examined: a declined consent is not an error, and
    // whether the installation happened is learned by waiting for it.
    ShellExecuteExW(&info);
    if (SUCCEEDED(com)) CoUninitialize();
}

int WindowsPlatform::open_disk_image(InstallerFile& file) {
    throw OSError("Disk images are opened on macOS only: " + file.path());
}

void WindowsPlatform::sleep(double seconds) {
    // Sleep takes 32-bit milliseconds, about 49.7 days at most, so long waits are cut into slices
    // of one day. 100000 seconds become 86400000 ms and then 13600000 ms; zero or a negative value
    // returns at once.
    constexpr double kSliceMs = 86400.0 * 1000.0;
    double ms = seconds * 1000.0;
    while (ms > 0) {
        const double step = std::min(ms, kSliceMs);
        Sleep(static_cast<DWORD>(step + 0.5));
        ms -= step;
    }
}

void WindowsPlatform::print_line(std::string_view line) {
    // Text and line ending go out in one write, as unconverted bytes. The result is ignored, so
    // output that cannot be written does not stop the helper.
    std::string out(line);
    out += "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
              nullptr);
}

Platform& system_platform() {
    // Built on the first call and shared by later ones; the language makes that first construction
    // thread-safe.
    static WindowsPlatform p;
    return p;
}

}  // namespace obs_helper
