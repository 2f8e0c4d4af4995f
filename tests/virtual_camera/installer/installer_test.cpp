// The installer's command line with a scripted platform: every command's
// messages, exit code and the order of its system calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual_camera/installer/installer.h"

namespace corvane::installer {
namespace {

// The literals have the top bit set, which marks an HRESULT as a failure, so the cast is needed to
// store them in HResult. The same digits reappear in the expected messages, in lower case:
// kUnexpected prints as 0x8000ffff.
constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFF);
constexpr HResult kFail = static_cast<HResult>(0x80004005);
constexpr HResult kNotRegistered = static_cast<HResult>(0x80040154);  // REGDB_E_CLASSNOTREG
constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);

// The two paths share one folder. The fake reports kProgram as the running program unless a case
// replaces it, and it expects the installer to arrive at exactly kLibrary from that.
const std::wstring kProgram = L"C:\\Program Files\\Corvane\\Corvane Virtual Camera.exe";
const std::wstring kLibrary = L"C:\\Program Files\\Corvane\\CorvaneFilter.dll";

// The banner opens with a blank line, while the usage text carries its own title without one. The
// run without arguments therefore expects a newline plus kUsage, and an unknown command expects
// kBanner + kUsage, with the title printed twice.
const std::wstring kBanner =
    L"\nCorvane Virtual Camera Installer\n"
    L"Version 1.0.0 (Build 13)\n"
    L"===================================\n\n";
const std::wstring kUsage =
    L"Corvane Virtual Camera Installer\n"
    L"Version 1.0.0 (Build 13)\n"
    L"===================================\n\n"
    L"Usage:\n"
    L"  \"Corvane Virtual Camera.exe\" install     - Install the virtual camera\n"
    L"  \"Corvane Virtual Camera.exe\" uninstall   - Uninstall the virtual camera\n"
    L"  \"Corvane Virtual Camera.exe\" status      - Check installation status\n"
    L"\n"
    L"Note: install/uninstall must be run as Administrator\n";
const std::wstring kNotAdmin =
    L"ERROR: This program must be run as Administrator\n"
    L"Please right-click and select 'Run as Administrator'\n";
// Built from kBanner and kLibrary when the program starts. Strings at namespace scope are
// initialised in the order they stand in the file, so those two must stay above this line.
const std::wstring kStatusHead = kBanner + L"Checking installation status...\n\nDLL Path: " + kLibrary + L"\n";
const std::wstring kInstalled = L"\n\u2713 Corvane Virtual Camera is installed and ready to use\n";
const std::wstring kNotInstalled =
    L"\n\u2717 Corvane Virtual Camera is not installed\n"
    L"Run '\"Corvane Virtual Camera.exe\" install' to install it\n";
// The path is part of the heading, printed before the file is looked for, so the case with a
// missing library expects this text too.
const std::wstring kInstallHead = kBanner + L"Installing Corvane Virtual Camera...\nDLL Path: " + kLibrary + L"\n\n";
const std::wstring kInstallDone =
    L"Successfully registered the filter\n"
    L"\n\u2713 Installation successful!\n"
    L"\nYou can now use 'Corvane' in video applications like Zoom, Teams, etc.\n";
const std::wstring kInstallFailed = L"\n\u2717 Installation failed\n";
// Unlike the install heading this one names no path; on uninstall the path shows up only in the
// message about a failed load.
const std::wstring kUninstallHead = kBanner + L"Uninstalling Corvane Virtual Camera...\n\n";
const std::wstring kUninstallFailed = L"\n\u2717 Uninstallation failed\n";
// Expected on the error stream, after the banner alone, both for a program path that was cut short
// and for one without a folder.
const std::wstring kPathError =
    L"ERROR: Could not read the full path of this program (it may be longer than 259 characters)\n"
    L"Please move it, together with CorvaneFilter.dll, to a folder with a shorter path.\n";
// Goes to the output stream as the last text of a run, with no newline after it, because
// WaitForKey checks that the output ends with it.
const std::wstring kPause = L"\nPress any key to exit...";

// The two facts are reported separately, but the closing verdict follows registered alone:
// StatusOut(false, true) says "Not found", then "Registered", then that the camera is ready to
// use.
std::wstring StatusOut(bool found, bool registered) {
    return kStatusHead + (found ? L"DLL Status: Found\n" : L"DLL Status: Not found\n") + L"Registration Status: " +
           (registered ? L"Registered\n" + kInstalled : L"Not registered\n" + kNotInstalled);
}

// What the scripted system answers.
struct World {
    bool admin = true;
    // The second member tells whether the path is complete; false stands for a path that was cut
    // short.
    ModulePath program{kProgram, true};
    bool library_present = true;
    // kFalse is still a success and has to be balanced by an "uncom". kChangedMode is a refusal:
    // install carries on without balancing it, while status skips the probe and reports "not
    // registered". kFail ends the command.
    HResult com = kOk;
    // What creating the filter gives; the status command takes kOk as registered and
    // kNotRegistered as not registered.
    HResult probe = kOk;
    std::uint32_t load_error = 0;  // 0: the library loads
    bool has_export = true;
    HResult export_result = kOk;
    // Two processes mean a shared console, so the default world expects neither the prompt nor a
    // key wait.
    std::uint32_t console_processes = 2;  // started from a command prompt
};

// Records the output and, as one line of words, the calls made.
class FakePlatform final : public Platform {
public:
    // The platform keeps its own copy of the world, so later changes to a case do not reach a
    // platform that already exists.
    explicit FakePlatform(World world) : world_(std::move(world)) {}

    // The streams are kept apart so that a message sent to the wrong one fails the test. How
    // writes to the two interleave is not recorded.
    std::wstring out, err;
    // Writes, the module path query and the console count leave no word here, so an empty string
    // does not mean that the platform was never used.
    std::string calls;

    bool IsRunningAsAdministrator() override {
        Note("admin");
        return world_.admin;
    }
    // Not noted, which is why the cases with a bad program path expect no calls even though the
    // path has been asked for.
    ModulePath ModuleFileName() override { return world_.program; }
    bool FileExists(const std::wstring& path) override {
        Note("exists");
        // Holds only for the default program path. A case that replaces the path has to end before
        // this call, as the three path cases do, or this check fails.
        EXPECT_EQ(path, kLibrary);
        return world_.library_present;
    }
    HResult InitializeCom() override {
        Note("com");
        return world_.com;
    }
    void UninitializeCom() override { Note("uncom"); }
    HResult CreateFilterInstance() override {
        Note("probe");
        return world_.probe;
    }
    LoadedLibrary LoadFilterLibrary(const std::wstring& path) override {
        Note("load");
        EXPECT_EQ(path, kLibrary);
        // A failed load gives a null handle and the error code. The expected calls then go
        // straight to "uncom", without "find" or "free".
        if (world_.load_error != 0) return {nullptr, world_.load_error};
        // The address of a member serves as the handle: it is not null and belongs to this object
        // alone, so the later calls can check that they were given the very handle returned here.
        return {&library_, 0};
    }
    ExportCall FindExport(void* library, const char* name) override {
        Note(std::string("find:") + name);
        EXPECT_EQ(library, &library_);
        // An empty function stands for a missing export. The library was loaded all the same, so
        // "free" is still expected after "find".
        if (!world_.has_export) return {};
        // The word "call" is noted when the function runs, not when it is found, so the record
        // proves that the export ran before the library was freed. The function refers to this
        // object and must not outlive it.
        return [this] {
            Note("call");
            return world_.export_result;
        };
    }
    void FreeFilterLibrary(void* library) override {
        Note("free");
        EXPECT_EQ(library, &library_);
    }
    // Anything not meant for Out lands in err. Texts are joined as they come, so the tests compare
    // the complete output and not single writes.
    void Write(Stream stream, const std::wstring& text) override {
        (stream == Stream::Out ? out : err) += text;
    }
    std::uint32_t ConsoleProcessCount() override { return world_.console_processes; }
    void WaitForKey() override {
        Note("key");
        EXPECT_TRUE(out.ends_with(kPause)) << "the key is awaited after the prompt";
    }

private:
    // Puts a blank between words but none before the first: "admin" followed by "com" gives "admin
    // com". The expected strings must match to the character.
    void Note(const std::string& call) { calls += (calls.empty() ? "" : " ") + call; }

    World world_;
    // The value is never read; only the address matters, as the library handle.
    int library_ = 0;
};

// One run of the installer: what the user typed, how the system answers, and the complete result.
// The out text leaves out the pause prompt, which the second test appends itself when it expects
// one.
struct Case {
    const char* name;
    std::vector<std::wstring> args;  // after the program's name
    World world;
    int exit_code;
    std::wstring out;
    std::wstring err;
    std::string calls;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. Each call
// starts from the default world, and a case states only what differs from a successful run.
World With(void (*change)(World&)) {
    World world;
    change(world);
    return world;
}

// The expected calls fix the order of the checks. A bad program path ends the run before the
// administrator check, and that check comes before an unknown word is reported. Status asks for no
// rights. Install looks for the file before it starts COM, whereas uninstall goes directly to the
// load.
std::vector<Case> Cases() {
    // Commands are matched exactly, so "Install", "STATUS" and "install " with a trailing blank
    // all count as unknown. In the install and uninstall cases each successful step is undone in
    // reverse: a loaded library is freed before COM is closed, also when the export is missing or
    // fails.
    return {
        {"no_argument_shows_usage_without_banner", {}, World{}, 1, L"\n" + kUsage, L"", ""},
        {"no_argument_needs_no_rights", {}, With([](World& w) { w.admin = false; }), 1, L"\n" + kUsage, L"", ""},

        {"status_registered_without_rights", {L"status"}, With([](World& w) { w.admin = false; }), 0,
         StatusOut(true, true), L"", "exists com probe uncom"},
        {"status_not_registered_library_missing", {L"status"},
         With([](World& w) { w.admin = false; w.library_present = false; w.probe = kNotRegistered; }), 0,
         StatusOut(false, false), L"", "exists com probe uncom"},
        {"status_verdict_rests_on_registration_alone", {L"status"}, With([](World& w) { w.library_present = false; }), 0,
         StatusOut(false, true), L"", "exists com probe uncom"},
        {"status_library_present_but_not_registered", {L"status"}, With([](World& w) { w.probe = kNotRegistered; }), 0,
         StatusOut(true, false), L"", "exists com probe uncom"},
        {"status_com_already_initialised_is_balanced", {L"status"}, With([](World& w) { w.com = kFalse; }), 0,
         StatusOut(true, true), L"", "exists com probe uncom"},
        {"status_without_com_counts_as_not_registered", {L"status"}, With([](World& w) { w.com = kChangedMode; }), 0,
         StatusOut(true, false), L"", "exists com"},
        {"status_ignores_further_arguments", {L"status", L"install"}, World{}, 0,
         StatusOut(true, true), L"", "exists com probe uncom"},

        {"install_registers", {L"install"}, World{}, 0, kInstallHead + kInstallDone, L"",
         "admin exists com load find:DllRegisterServer call free uncom"},
        {"install_success_code_other_than_ok", {L"install"}, With([](World& w) { w.export_result = kFalse; }), 0,
         kInstallHead + kInstallDone, L"", "admin exists com load find:DllRegisterServer call free uncom"},
        {"install_in_a_foreign_apartment_leaves_com_alone", {L"install"},
         With([](World& w) { w.com = kChangedMode; }), 0, kInstallHead + kInstallDone, L"",
         "admin exists com load find:DllRegisterServer call free"},
        {"install_without_rights", {L"install"}, With([](World& w) { w.admin = false; }), 1, kBanner, kNotAdmin, "admin"},
        {"install_library_missing_touches_nothing", {L"install"}, With([](World& w) { w.library_present = false; }), 1,
         kInstallHead,
         L"ERROR: Filter DLL not found at: " + kLibrary +
             L"\nPlease ensure CorvaneFilter.dll is in the same directory as this installer.\n",
         "admin exists"},
        {"install_access_denied", {L"install"}, With([](World& w) { w.export_result = kAccessDenied; }), 1, kInstallHead,
         L"Failed to register the filter. HRESULT: 0x80070005\n" + kInstallFailed,
         "admin exists com load find:DllRegisterServer call free uncom"},
        {"install_unexpected_in_lower_case_hex", {L"install"}, With([](World& w) { w.export_result = kUnexpected; }), 1,
         kInstallHead, L"Failed to register the filter. HRESULT: 0x8000ffff\n" + kInstallFailed,
         "admin exists com load find:DllRegisterServer call free uncom"},
        {"install_com_fails", {L"install"}, With([](World& w) { w.com = kFail; }), 1, kInstallHead,
         L"Failed to initialize COM. HRESULT: 0x80004005\n" + kInstallFailed, "admin exists com"},
        {"install_load_fails", {L"install"}, With([](World& w) { w.load_error = 193; }), 1, kInstallHead,
         L"Failed to load DLL: " + kLibrary + L"\nError code: 193\n" + kInstallFailed, "admin exists com load uncom"},
        {"install_export_missing", {L"install"}, With([](World& w) { w.has_export = false; }), 1, kInstallHead,
         L"Failed to find DllRegisterServer in DLL\n" + kInstallFailed,
         "admin exists com load find:DllRegisterServer free uncom"},

        {"uninstall_unregisters", {L"uninstall"}, World{}, 0,
         kUninstallHead + L"Successfully unregistered the filter\n\n\u2713 Uninstallation successful!\n", L"",
         "admin com load find:DllUnregisterServer call free uncom"},
        {"uninstall_without_rights", {L"uninstall"}, With([](World& w) { w.admin = false; }), 1, kBanner, kNotAdmin,
         "admin"},
        {"uninstall_library_missing_fails_at_the_load", {L"uninstall"},
         With([](World& w) { w.library_present = false; w.load_error = 126; }), 1, kUninstallHead,
         L"Failed to load DLL: " + kLibrary + L"\nError code: 126\n" + kUninstallFailed, "admin com load uncom"},
        {"uninstall_mapper_error", {L"uninstall"}, With([](World& w) { w.export_result = kFileNotFound; }), 1,
         kUninstallHead, L"Failed to unregister the filter. HRESULT: 0x80070002\n" + kUninstallFailed,
         "admin com load find:DllUnregisterServer call free uncom"},
        {"uninstall_export_missing", {L"uninstall"}, With([](World& w) { w.has_export = false; }), 1, kUninstallHead,
         L"Failed to find DllUnregisterServer in DLL\n" + kUninstallFailed,
         "admin com load find:DllUnregisterServer free uncom"},
        {"uninstall_com_fails", {L"uninstall"}, With([](World& w) { w.com = kUnexpected; }), 1, kUninstallHead,
         L"Failed to initialize COM. HRESULT: 0x8000ffff\n" + kUninstallFailed, "admin com"},

        {"unknown_word_with_rights", {L"Install"}, World{}, 1, kBanner + kUsage, L"Unknown command: Install\n\n",
         "admin"},
        {"unknown_word_without_rights", {L"Install"}, With([](World& w) { w.admin = false; }), 1, kBanner, kNotAdmin,
         "admin"},
        {"status_in_capitals_is_not_status", {L"STATUS"}, With([](World& w) { w.admin = false; }), 1, kBanner,
         kNotAdmin, "admin"},
        {"trailing_blank_is_another_word", {L"install "}, World{}, 1, kBanner + kUsage,
         L"Unknown command: install \n\n", "admin"},
        {"empty_word", {L""}, World{}, 1, kBanner + kUsage, L"Unknown command: \n\n", "admin"},

        {"path_cut_short_loads_nothing", {L"uninstall"},
         With([](World& w) { w.program = {std::wstring(259, L'x'), false}; }), 1, kBanner, kPathError, ""},
        {"path_cut_short_on_status", {L"status"},
         With([](World& w) { w.program = {L"C:\\deep\\folder\\Corvane Virt", false}; }), 1, kBanner, kPathError, ""},
        {"path_without_folder", {L"install"}, With([](World& w) { w.program = {L"Corvane Virtual Camera.exe", true}; }),
         1, kBanner, kPathError, ""},
    };
}

int RunCommandLine(FakePlatform& platform, const std::vector<std::wstring>& args) {
    // The first entry is the program's name, as in a real command line, so a case without
    // arguments passes a count of 1. No null pointer follows the last entry; the count alone marks
    // the end.
    std::vector<const wchar_t*> argv{kProgram.c_str()};
    // The loop takes references on purpose: c_str() must point into the caller's strings, since
    // the text of a loop copy would be gone before the installer reads it.
    for (const std::wstring& arg : args) argv.push_back(arg.c_str());
    return RunInstaller(platform, static_cast<int>(argv.size()), argv.data());
}

TEST(InstallerCommandLine, MessagesExitCodesAndCalls) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new platform for each case, because output and calls only ever grow.
        FakePlatform platform(c.world);
        EXPECT_EQ(RunCommandLine(platform, c.args), c.exit_code);
        EXPECT_EQ(platform.out, c.out);
        EXPECT_EQ(platform.err, c.err);
        EXPECT_EQ(platform.calls, c.calls);
    }
}

// In a console of its own (or none at all), every run ends with the prompt
// and one key wait after the last message; with a shared console, never.
TEST(InstallerCommandLine, EveryRunPausesOnlyInItsOwnConsole) {
    // Covers both sides of the limit: 0 and 1 count as a console of its own, 2 and 3 as a shared
    // one.
    for (const std::uint32_t processes : {0u, 1u, 2u, 3u}) {
        const bool own = processes <= 1;
        // A copy, since the console count of its world is changed below.
        for (Case c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(processes) + " console processes");
            c.world.console_processes = processes;
            FakePlatform platform(c.world);
            EXPECT_EQ(RunCommandLine(platform, c.args), c.exit_code);
            EXPECT_EQ(platform.out, own ? c.out + kPause : c.out);
            EXPECT_EQ(platform.err, c.err);
            // The wait is the last call of the run. For a case without calls the word stands
            // alone, without a leading blank.
            const std::string key = c.calls.empty() ? "key" : c.calls + " key";
            EXPECT_EQ(platform.calls, own ? key : c.calls);
        }
    }
}

// Calls the path function directly. An empty result means that no usable path could be formed,
// which the command line turns into kPathError.
TEST(InstallerCommandLine, LibraryPathIsBesideTheProgram) {
    struct PathCase {
        std::wstring program;
        bool complete;
        std::wstring library;
    };
    // "C:\" is 3 characters, so 256 letters make 259, the longest path accepted. With 257 letters
    // the path is refused although it is flagged complete. The "\\?\" prefix is kept, and a bare
    // file name has no folder to put the library in.
    const std::vector<PathCase> cases = {
        {kProgram, true, kLibrary},
        {L"\\\\?\\D:\\Tools\\setup.exe", true, L"\\\\?\\D:\\Tools\\CorvaneFilter.dll"},
        {L"C:\\" + std::wstring(255, L'a'), true, L"C:\\CorvaneFilter.dll"},  // 258 characters fit
        {L"C:\\" + std::wstring(256, L'a'), true, L"C:\\CorvaneFilter.dll"},  // 259 fit
        {L"C:\\" + std::wstring(257, L'a'), true, L""},                        // 260 fill the buffer
        {L"C:\\Corvane\\Corvane Virtual", false, L""},
        {L"", false, L""},
        {L"setup.exe", true, L""},
    };
    for (const PathCase& c : cases) {
        World world;
        world.program = {c.program, c.complete};
        FakePlatform platform(world);
        // Narrowing character by character is enough for the failure text, because the paths above
        // are plain ASCII.
        EXPECT_EQ(GetFilterLibraryPath(platform), c.library) << std::string(c.program.begin(), c.program.end());
    }
}

}  // namespace
}  // namespace corvane::installer
