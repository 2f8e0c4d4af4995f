// The Windows build of the OBS helper, run under Wine: installation check at
// the real install locations, the Downloads folder, the held installer file,
// Authenticode checks, the direct and the elevated start of a test program,
// the wait, the download's temporary file, and the WinHTTP lookup and
// download against the local test server.
//
// Usage: obs_helper_wine_tests.exe WORK_FOLDER [BASE_URL]
// WORK_FOLDER holds child-unsigned.exe, child-signed.exe, child-tampered.exe
// and the PEM files of the authorities to trust (code-ca.pem, test-ca.pem).
#include <windows.h>

#include <shlobj.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "obs_helper/helper.h"
#include "obs_helper/obs_helper.h"
#include "obs_helper/windows_platform.h"

namespace {

using obs_helper::narrow;
using obs_helper::widen;

// Totals for the whole run; main() turns them into the summary line and the exit code.
int g_passed = 0;
int g_failed = 0;

// A failed check is counted and printed but does not stop the group, so later checks still run.
// The flush keeps the message visible even if the process dies afterwards.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED: %s\n", what.c_str());
        std::fflush(stdout);
    }
}

// Runs `f` and tells whether it threw an E (its message in *message).
template <class E, class F>
bool throws(F f, std::string* message = nullptr) {
    // Types derived from E match as well. Another std::exception is printed and gives false, so
    // the surrounding check fails with its cause shown in the output.
    try {
        f();
    } catch (const E& e) {
        if (message) *message = e.what();
        return true;
    } catch (const std::exception& e) {
        std::printf("  unexpected error: %s\n", e.what());
        return false;
    }
    return false;
}

// Runs `f` and tells whether it ended without an error.
template <class F>
bool succeeds(F f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        std::printf("  error: %s\n", e.what());
        return false;
    }
}

// True for folders as well as files, since only the presence of attributes is tested.
bool exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that cannot be opened reads as an empty string, which trust_certificate() uses to detect
// a missing PEM file.
std::string read_file(const std::string& path) {
    std::ifstream in(widen(path).c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the missing parent folders and replaces earlier content. The path must use backslashes,
// because the folder is taken as everything before the last one. The temporary stream closes at
// the end of its statement, so the file is complete when this returns.
void write_file(const std::string& path, const std::string& content) {
    const std::string folder = path.substr(0, path.find_last_of('\\'));
    SHCreateDirectoryExW(nullptr, widen(folder).c_str(), nullptr);
    std::ofstream(widen(path).c_str(), std::ios::binary) << content;
}

void remove_file(const std::string& path) { DeleteFileW(widen(path).c_str()); }

// Gives "" both for an unset variable and for one that does not fit the buffer.
std::string environment(const char* name) {
    char buf[32768];
    const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    // On success n excludes the terminating null; when the buffer is too small it is the size
    // needed instead, hence the upper bound.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW(widen(folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled in the first entry, so it is handled before FindNextFileW
    // is asked for another.
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

// Adds a PEM certificate to the machine's trusted roots of this Wine prefix.
bool trust_certificate(const std::string& pem_path) {
    const std::string pem = read_file(pem_path);
    if (pem.empty()) return false;
    // The first call only asks for the decoded size and the second fills the buffer. The header
    // flag makes the decoder skip the PEM BEGIN and END lines.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return false;
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) return false;
    // Replacing an existing entry lets the tests run again in the same prefix without failing
    // here.
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added != FALSE;
}

// The real Windows platform, except that it records the console lines, can
// be told that the user is no administrator, and (unless real_sleep) sleeps
// without time passing, making `appears` exist after a number of sleeps.
class RecordingPlatform : public obs_helper::WindowsPlatform {
public:
    bool deny_admin = false;
    bool real_sleep = false;
    // Compared with the count after each sleep, which starts at 1, so -1 means the file never
    // appears.
    int install_after_sleeps = -1;
    std::string appears;
    int sleeps = 0;
    std::vector<std::string> lines;

    // Can only take the right away: with deny_admin false the real answer is passed on.
    bool is_user_admin() override { return !deny_admin && WindowsPlatform::is_user_admin(); }
    void print_line(std::string_view line) override {
        lines.emplace_back(line);
        WindowsPlatform::print_line(line);
    }
    // The count goes up before the comparison, so with install_after_sleeps = 2 the file is
    // written during the second sleep and is there for the next look.
    void sleep(double seconds) override {
        ++sleeps;
        if (real_sleep) WindowsPlatform::sleep(seconds);
        if (sleeps == install_after_sleeps) write_file(appears, "obs");
    }
};

const std::string kProgramFiles = "C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe";
const std::string kProgramFilesX86 = "C:\\Program Files (x86)\\obs-studio\\bin\\64bit\\obs64.exe";
const std::string kWaiting = "[OBS Helper] Waiting for OBS installation to complete...";
const std::string kRequest = "[OBS Helper] Requesting administrator privileges...";

// Runs before anything else has created an OBS file and removes each one it writes, because
// waiting() also needs to start without an installation.
void installation_check() {
    check(!obs_helper::is_obs_installed(), "a fresh prefix has no OBS Studio");
    for (const std::string& location : {kProgramFiles, kProgramFilesX86}) {
        write_file(location, "obs");
        check(obs_helper::is_obs_installed(), "found at " + location);
        remove_file(location);
        check(!obs_helper::is_obs_installed(), "gone from " + location);
    }
    // Same relative path, but directly under the drive: the location has to match, not just the
    // file name.
    write_file("C:\\obs-studio\\bin\\64bit\\obs64.exe", "obs");
    check(!obs_helper::is_obs_installed(), "another folder does not count");
    remove_file("C:\\obs-studio\\bin\\64bit\\obs64.exe");
}

void downloads_folder() {
    const std::string profile = environment("USERPROFILE");
    check(!profile.empty(), "USERPROFILE is set");
    // The expected path is built from the profile variable, so this holds for any user name in the
    // prefix.
    check(obs_helper::get_downloads_folder() == profile + "\\Downloads",
          "Downloads folder is " + obs_helper::get_downloads_folder());
}

void held_installer(const std::string& work) {
    const std::string path = work + "\\held.exe";
    // Works on a copy, since the last step deletes the file and later groups still need
    // child-signed.exe.
    CopyFileW(widen(work + "\\child-signed.exe").c_str(), widen(path).c_str(), FALSE);
    obs_helper::WindowsPlatform platform;
    {
        // The inner block sets how long the file is held: the handle is released at its closing
        // brace, before the final deletion is tried.
        auto file = platform.open_installer(path);
        // This open offers every sharing mode itself, so a sharing violation must come from what
        // the held handle refuses to share.
        const HANDLE writer = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        check(writer == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION,
              "a held installer cannot be opened for writing");
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        // Renaming and deleting both need delete access, which the held handle must refuse too;
        // otherwise the file could be swapped between its check and its start.
        check(!MoveFileExW(widen(path).c_str(), widen(work + "\\moved.exe").c_str(), MOVEFILE_REPLACE_EXISTING),
              "a held installer cannot be renamed");
        check(!DeleteFileW(widen(path).c_str()), "a held installer cannot be deleted");
    }
    check(DeleteFileW(widen(path).c_str()) != FALSE, "released, the installer can be deleted");
}

void signatures(const std::string& work) {
    obs_helper::WindowsPlatform platform;
    for (const char* name : {"child-unsigned.exe", "child-tampered.exe"}) {
        // The signature is verified through the held file rather than a path, so what is checked
        // is the file that stays locked.
        auto file = platform.open_installer(work + "\\" + name);
        check(throws<obs_helper::SignatureError>([&] { platform.verify_signature(*file); }),
              std::string(name) + " fails the signature check");
    }
    auto file = platform.open_installer(work + "\\child-signed.exe");
    // The good file is checked as well, because a verifier that refused everything would pass the
    // loop above. It depends on main() having trusted code-ca.pem.
    check(succeeds([&] { platform.verify_signature(*file); }),
          "child-signed.exe passes the signature check");
}

// Looks every 100 ms up to 300 times, about 30 seconds. It serves starts that may return before
// the child has written its marker.
bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 300 && !exists(path); ++i) Sleep(100);
    return exists(path);
}

void start(const std::string& work) {
    const std::string marker = work + "\\marker.txt";
    // Child processes inherit this variable and write their marker there. It stays set after this
    // group, and release_feed() relies on that.
    SetEnvironmentVariableA("OBS_CHILD_MARKER", marker.c_str());
    RecordingPlatform platform;
    // Makes the free functions of obs_helper use the recording platform until the end of this
    // group.
    obs_helper::ScopedPlatform scope(platform);

    remove_file(marker);
    check(throws<obs_helper::SignatureError>([&] { obs_helper::run_obs_installer(work + "\\child-unsigned.exe"); }),
          "an unsigned installer is refused");
    check(throws<obs_helper::SignatureError>([&] { obs_helper::run_obs_installer(work + "\\child-tampered.exe"); }),
          "an altered installer is refused");
    check(throws<obs_helper::OSError>([&] { obs_helper::run_obs_installer(work + "\\missing.exe"); }),
          "a missing installer is an OSError");
    // An empty line list shows that the refusals came before any request for administrator rights
    // was printed.
    check(!exists(marker) && platform.lines.empty(), "nothing started, nothing printed");

    const bool admin = obs_helper::WindowsPlatform().is_user_admin();
    std::printf("note: IsUserAnAdmin says %s\n", admin ? "yes" : "no");
    // The direct start can only be tried when the process really has administrator rights;
    // otherwise this part is skipped and just the note tells so.
    if (admin) {
        SetEnvironmentVariableA("OBS_CHILD_EXIT", "0");
        check(succeeds([&] { obs_helper::run_obs_installer(work + "\\child-signed.exe"); }),
              "a signed installer runs");
        // Tested without waiting, since the direct start has to last until the installer ends.
        check(exists(marker), "the installer ran before the call returned");
        remove_file(marker);
        SetEnvironmentVariableA("OBS_CHILD_EXIT", "1");
        int code = 0;
        // The inner handler saves the exit code and rethrows, so throws() still sees the exception
        // type. The code is compared after the && and thus after the call has run.
        check(throws<obs_helper::InstallerExitError>([&] {
                  try {
                      obs_helper::run_obs_installer(work + "\\child-signed.exe");
                  } catch (const obs_helper::InstallerExitError& e) {
                      code = e.code();
                      throw;
                  }
              }) && code == 1,
              "exit code 1 is raised");
        check(exists(marker), "the failing installer ran");
        check(platform.lines.empty(), "an administrator is not asked for rights");
        remove_file(marker);
    }

    SetEnvironmentVariableA("OBS_CHILD_EXIT", "0");
    // Forces the elevated path even for an administrator, so it is covered in both cases.
    platform.deny_admin = true;
    check(succeeds([&] { obs_helper::run_obs_installer(work + "\\child-signed.exe"); }),
          "the elevated start reports nothing");
    check(platform.lines == std::vector<std::string>{kRequest}, "the request line is printed");
    // Waits here, unlike after the direct start, because the marker may come after the call has
    // returned.
    check(wait_for_file(marker), "the elevated installer ran");
    remove_file(marker);
}

void waiting() {
    RecordingPlatform platform;
    platform.appears = kProgramFilesX86;
    // With a step of 5 seconds the looks fall at 0, 5 and 10; the file appears in the second
    // sleep, so the third look finds it. No real time passes.
    platform.install_after_sleeps = 2;
    obs_helper::ScopedPlatform scope(platform);
    check(obs_helper::wait_for_obs_install(60, 5), "the installation appearing is detected");
    check(platform.sleeps == 2, "tested after 0, 5 and 10 seconds");
    check(platform.lines == std::vector<std::string>{kWaiting, "OBS installation detected."}, "wait lines");
    remove_file(kProgramFilesX86);

    RecordingPlatform slept;
    slept.real_sleep = true;
    // Replaces the first platform for the rest of the function, so the lines and sleeps below are
    // counted on `slept` alone.
    obs_helper::ScopedPlatform scope2(slept);
    // A limit of 0.3 seconds in steps of 0.1 gives three sleeps. They are real, so this also runs
    // the platform's own sleep.
    check(!obs_helper::wait_for_obs_install(0.3, 0.1), "nothing installed: false");
    check(slept.sleeps == 3, "three real sleeps");
    check(slept.lines.back() == "[OBS Helper] OBS installation not detected within timeout.", "timeout line");
}

void pending_file(const std::string& work) {
    const std::string folder = work + "\\pending";
    const std::string target = folder + "\\OBS-Studio-99.0-Windows-Installer.exe";
    // An earlier file is put in place first, so that each case below can tell a replaced target
    // from an untouched one.
    write_file(target, "earlier");
    obs_helper::WindowsPlatform platform;
    {
        auto file = platform.create_pending_file(target);
        file->write("new", 3);
        file->commit();
    }
    check(read_file(target) == "new", "a committed download replaces the earlier file");
    {
        // Destroyed without commit(), as when a download breaks off: the target must keep "new"
        // and the partial data must go.
        auto file = platform.create_pending_file(target);
        file->write("partial", 7);
    }
    check(read_file(target) == "new", "an abandoned download leaves the file alone");
    {
        // The target is held open as during an installation, so replacing it has to fail. `file`
        // is destroyed before `held`, so its clean-up happens while the target is still in use.
        auto held = platform.open_installer(target);
        auto file = platform.create_pending_file(target);
        file->write("newer", 5);
        check(throws<obs_helper::OSError>([&] { file->commit(); }), "an installer in use is not replaced");
    }
    check(read_file(target) == "new", "the installer in use is intact");
    // Covers all three cases at once: committed, abandoned and refused downloads must each have
    // removed their temporary file.
    check(files_in(folder) == std::vector<std::string>{"OBS-Studio-99.0-Windows-Installer.exe"},
          "no temporary file is left");
}

void release_feed(const std::string& work, const std::string& base) {
    const std::string name = "OBS-Studio-99.0-Windows-Installer.exe";
    RecordingPlatform platform;
    obs_helper::Settings settings;
    settings.api_base_url = base;
    settings.request_timeout_sec = 20;
    settings.download_timeout_sec = 60;
    obs_helper::ObsHelper helper(platform, settings);

    // The feed lists a macOS file first, so the helper must choose by platform and not take the
    // first asset.
    check(helper.get_latest_obs_url() == base + "/dl/" + name, "the Windows installer is found");
    std::string path;
    // The server leads from /dl/ to /store/ and on to /store/blob. The saved file must still carry
    // the asset's name, not that of the last address.
    check(succeeds([&] { path = helper.download_obs_installer(); }), "the download succeeds");
    const std::string expected = environment("USERPROFILE") + "\\Downloads\\" + name;
    check(path == expected, "downloaded to " + path);
    check(read_file(path) == read_file(work + "\\child-signed.exe"), "the download is whole");
    check(platform.lines == std::vector<std::string>{"[OBS Helper] Downloading OBS installer to " + expected + "...",
                                                     "[OBS Helper] Download complete."},
          "download lines");

    const std::string marker = work + "\\marker.txt";
    // Removes any marker from start(), so that a leftover cannot pass for this run.
    remove_file(marker);
    SetEnvironmentVariableA("OBS_CHILD_EXIT", "0");
    // Default settings carry no test server address; starting an installer only needs the
    // downloaded file and the platform.
    obs_helper::ObsHelper offline(platform, obs_helper::Settings{});
    check(succeeds([&] { offline.run_obs_installer(path); }), "the downloaded installer starts");
    check(wait_for_file(marker), "the downloaded installer ran");

    obs_helper::Settings broken = settings;
    // The feed under this prefix is valid, but its installer address has no route and answers 404,
    // so the failure comes in the download and not in the lookup.
    broken.api_base_url = base + "/broken";
    // Drops the lines of the successful download, so the count of two covers this attempt alone:
    // the start line and the failure line.
    platform.lines.clear();
    check(throws<obs_helper::DownloadError>([&] { obs_helper::ObsHelper(platform, broken).download_obs_installer(); }),
          "a failed download is reported");
    check(read_file(path) == read_file(work + "\\child-signed.exe"), "the earlier download is intact");
    check(platform.lines.size() == 2 && platform.lines[1] == "[OBS Helper] Could not download OBS to Downloads Folder.",
          "failure line");

    // The feed answers 302 to an http address, and following it would leave TLS.
    obs_helper::Settings redirect = settings;
    redirect.api_base_url = base + "/r";
    check(throws<obs_helper::NetworkError>([&] { obs_helper::ObsHelper(platform, redirect).get_latest_obs_url(); }),
          "a redirect to http is refused");
    obs_helper::Settings missing = settings;
    // No route exists under this prefix, so the server gives its default 404 reply.
    missing.api_base_url = base + "/missing";
    long status = 0;
    check(throws<obs_helper::HttpStatusError>([&] {
              try {
                  obs_helper::ObsHelper(platform, missing).get_latest_obs_url();
              } catch (const obs_helper::HttpStatusError& e) {
                  status = e.status();
                  throw;
              }
          }) && status == 404,
          "404 is an HTTP status error");
    obs_helper::Settings stalled = settings;
    stalled.api_base_url = base + "/stall";
    // Shortened from 20 seconds to keep the run quick; the server sends only the headers, so the
    // limit must also cover waiting for the body.
    stalled.request_timeout_sec = 1;
    check(throws<obs_helper::NetworkError>([&] { obs_helper::ObsHelper(platform, stalled).get_latest_obs_url(); }),
          "a stalled server hits the time limit");
    obs_helper::Settings cut = settings;
    // The body "{}" arrives, but 1002 bytes were announced. It is valid JSON, so only the length
    // shows that the reply is incomplete.
    cut.api_base_url = base + "/cut";
    check(throws<obs_helper::NetworkError>([&] { obs_helper::ObsHelper(platform, cut).get_latest_obs_url(); }),
          "a reply cut short fails");
}

// Runs one group of checks; an error escaping it counts as a failure.
template <class F>
void group(const char* name, F f) {
    try {
        f();
    } catch (const std::exception& e) {
        // The remaining checks of that group are lost, but the following groups still run.
        check(false, std::string(name) + ": " + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: obs_helper_wine_tests WORK_FOLDER [BASE_URL]\n");
        return 2;
    }
    const std::string work = argv[1];
    // Both authorities go in before any certificate chain is built: the
    // process keeps the trusted roots it saw first.
    check(trust_certificate(work + "\\code-ca.pem"), "the code-signing authority is trusted");
    // The server's authority and the release feed are tested only when a base address is given.
    if (argc > 2) check(trust_certificate(work + "\\test-ca.pem"), "the server's authority is trusted");

    // The order matters: the installation check needs an untouched prefix, and the release feed
    // uses the marker variable set by "start".
    group("installation check", installation_check);
    group("downloads folder", downloads_folder);
    group("held installer", [&] { held_installer(work); });
    group("signatures", [&] { signatures(work); });
    group("start", [&] { start(work); });
    group("waiting", waiting);
    group("pending file", [&] { pending_file(work); });
    if (argc > 2) group("release feed", [&] { release_feed(work, argv[2]); });
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // Any failed check gives 1, while wrong usage gives 2, so a calling script can tell them
    // apart.
    return g_failed == 0 ? 0 : 1;
}
