// Installation check, Downloads folder, installer start and the wait,
// against a fake operating system; process start and file names for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "obs_helper/helper.h"
#include "obs_helper/obs_helper.h"
#include "tests/obs_helper/fake_platform.h"

namespace {

using obs_helper::ScopedPlatform;
using obs_test::FakePlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kProgramFiles = "C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe";
const std::string kProgramFilesX86 = "C:\\Program Files (x86)\\obs-studio\\bin\\64bit\\obs64.exe";
const std::string kMacApp = "/Applications/OBS.app";

// The expected probes are the complete list of events, so a row checks the order of the locations
// and also that the search stops at the first hit: with the first Windows path present, the second
// is not asked for.
TEST(ObsInstalled, TestsTheLocationsOfTheRunningSystemInOrder) {
    struct Case {
        std::string system;
        std::set<std::string> existing;
        bool installed;
        std::vector<std::string> probes;
    };
    // The rows with a foreign path, such as the macOS application under Windows, show that only
    // the running system's own locations count. Systems without known locations are answered with
    // false and no probe at all.
    const std::vector<Case> cases = {
        {"Windows", {kProgramFiles}, true, {"exists " + kProgramFiles}},
        {"Windows", {kProgramFilesX86}, true, {"exists " + kProgramFiles, "exists " + kProgramFilesX86}},
        {"Windows", {}, false, {"exists " + kProgramFiles, "exists " + kProgramFilesX86}},
        {"Windows", {"D:\\obs-studio\\bin\\64bit\\obs64.exe", kMacApp}, false,
         {"exists " + kProgramFiles, "exists " + kProgramFilesX86}},
        {"Darwin", {kMacApp}, true, {"exists " + kMacApp}},
        {"Darwin", {kProgramFiles}, false, {"exists " + kMacApp}},
        {"Linux", {kProgramFiles, kMacApp}, false, {}},
        {"windows", {kProgramFiles}, false, {}},  // the name is compared exactly
    };
    for (const Case& c : cases) {
        // A new fake for each row keeps the recorded events of one case out of the next.
        FakePlatform fake;
        fake.system = c.system;
        fake.existing = c.existing;
        // The helper functions take no platform argument; this scope is what directs them to the
        // fake. It is declared after the fake and so ends before it.
        ScopedPlatform scope(fake);
        EXPECT_EQ(obs_helper::is_obs_installed(), c.installed) << c.system;
        EXPECT_EQ(fake.events, c.probes) << c.system;
    }
}

// A home folder that already ends in a separator gets no second one: "C:\Users\ann\" and
// "C:\Users\ann" give the same result, and the root "/" gives "/Downloads".
TEST(DownloadsFolder, JoinsTheHomeFolderWithTheSystemsSeparator) {
    struct Case {
        std::string system, home, folder;
    };
    const std::vector<Case> cases = {
        {"Windows", "C:\\Users\\ann", "C:\\Users\\ann\\Downloads"},
        {"Windows", "C:\\Users\\ann\\", "C:\\Users\\ann\\Downloads"},
        {"Darwin", "/Users/ann", "/Users/ann/Downloads"},
        {"Darwin", "/", "/Downloads"},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.system = c.system;
        fake.home = c.home;
        ScopedPlatform scope(fake);
        EXPECT_EQ(obs_helper::get_downloads_folder(), c.folder);
        EXPECT_THAT(fake.events, IsEmpty()) << "the folder is neither created nor tested";
    }
}

TEST(DownloadsFolder, OtherSystemsAreUnsupported) {
    FakePlatform fake;
    fake.system = "Linux";
    ScopedPlatform scope(fake);
    // Caught by hand because the exact text matters as well as the type. FAIL is reached only when
    // the call returns normally.
    try {
        obs_helper::get_downloads_folder();
        FAIL() << "no error";
    } catch (const obs_helper::OSError& e) {
        EXPECT_STREQ(e.what(), "Unsupported operating system");
    }
}

// One start of the installer: the fields up to exit_code set up the fake, events is the complete
// trace expected from it, and outcome tells how the call must end. The exit code serves twice, as
// the fake's answer and as the code expected in the error.
struct StartCase {
    std::string name;
    std::string system;
    bool admin = false;
    bool signature_ok = true;
    bool open_fails = false;
    int exit_code = 0;
    std::vector<std::string> events;
    enum class Outcome { Returns, ExitError, SignatureError, OSError } outcome = Outcome::Returns;
};

// The traces fix the order open, verify, then start. A bad signature ends the trace at "verify",
// before the question about administrator rights, so being an administrator does not get an
// unsigned file started.
TEST(RunInstaller, ChecksTheSignatureBeforeAnythingElseAndStartsAsTheSystemWants) {
    const std::string p = "C:\\Users\\ann\\Downloads\\OBS-Studio-31.0-Windows-Installer.exe";
    const std::string d = "/Users/ann/Downloads/OBS-Studio-31.0-macOS.dmg";
    const std::string request = "print [OBS Helper] Requesting administrator privileges...";
    using O = StartCase::Outcome;
    // The values after the system are admin, signature_ok, open_fails and exit_code. Only the
    // starts that are waited for can fail with an exit code; the elevated start returns nothing,
    // so the "windows user" row has no failing partner.
    const std::vector<StartCase> cases = {
        {"windows admin", "Windows", true, true, false, 0,
         {"open " + p, "verify " + p, "admin?", "run " + p}, O::Returns},
        {"windows admin, installer fails", "Windows", true, true, false, 1,
         {"open " + p, "verify " + p, "admin?", "run " + p}, O::ExitError},
        {"windows user", "Windows", false, true, false, 0,
         {"open " + p, "verify " + p, "admin?", request, "elevate " + p}, O::Returns},
        {"windows unsigned", "Windows", false, false, false, 0,
         {"open " + p, "verify " + p}, O::SignatureError},
        {"windows unsigned admin", "Windows", true, false, false, 0,
         {"open " + p, "verify " + p}, O::SignatureError},
        {"windows missing file", "Windows", true, true, true, 0, {"open " + p}, O::OSError},
        {"macos", "Darwin", false, true, false, 0, {"open " + d, "verify " + d, "open-dmg " + d},
         O::Returns},
        {"macos open fails", "Darwin", false, true, false, 2,
         {"open " + d, "verify " + d, "open-dmg " + d}, O::ExitError},
        {"macos unsigned", "Darwin", true, false, false, 0, {"open " + d, "verify " + d},
         O::SignatureError},
        {"linux", "Linux", true, true, false, 0, {}, O::OSError},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        fake.system = c.system;
        fake.admin = c.admin;
        fake.signature_ok = c.signature_ok;
        fake.open_fails = c.open_fails;
        fake.exit_code = c.exit_code;
        ScopedPlatform scope(fake);
        // The Linux row is handed the Windows path, which makes no difference because its trace
        // must stay empty.
        const std::string path = c.system == "Darwin" ? d : p;
        O outcome = O::Returns;
        std::string message;
        int code = 0;
        // Each expected error is turned into an Outcome so that one comparison serves all the
        // rows. An exception of any other type leaves the loop and fails the test.
        try {
            obs_helper::run_obs_installer(path);
        } catch (const obs_helper::InstallerExitError& e) {
            outcome = O::ExitError;
            code = e.code();
        } catch (const obs_helper::SignatureError&) {
            outcome = O::SignatureError;
        } catch (const obs_helper::OSError& e) {
            outcome = O::OSError;
            message = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(fake.events, c.events);
        if (outcome == O::ExitError) {
            EXPECT_EQ(code, c.exit_code);
        }
        if (c.system == "Linux") {
            EXPECT_EQ(message, "[OBS Helper] Unsupported operating system");
        }
        // What is started is the very file whose signature was checked.
        if (fake.started) {
            // The addresses of the objects are compared, not the paths: a file opened again under
            // the same name between check and start would be a different object. Rows that end
            // before a start leave the pointer null and skip this.
            EXPECT_EQ(fake.started, fake.verified);
        }
    }
}

// The wait is measured by adding up the intervals slept, not by a clock, which is why a fake sleep
// that returns at once is enough. With timeout 7 and interval 5 it tests at 0, sleeps, tests at 5,
// sleeps to 10 and gives up: two tests, two sleeps.
TEST(WaitForInstall, TestsBeforeEachSleepAndCountsOnlyTheSleeps) {
    const std::string waiting = "[OBS Helper] Waiting for OBS installation to complete...";
    const std::string detected = "OBS installation detected.";
    const std::string missed = "[OBS Helper] OBS installation not detected within timeout.";
    struct Case {
        double timeout, interval;
        int install_after_sleeps;  // -1: never; 0: already installed
        bool result;
        std::size_t tests;
        std::vector<double> sleeps;
        std::vector<std::string> lines;
    };
    // A timeout of zero or less makes no test at all, so the -1 row reports a miss although the
    // application is already there. 60 by 5 gives twelve rounds, and 1.5 by 0.5 gives three, both
    // values being exact in binary.
    const std::vector<Case> cases = {
        {60, 5, -1, false, 12, std::vector<double>(12, 5.0), {waiting, missed}},
        {0, 5, -1, false, 0, {}, {waiting, missed}},
        {-1, 5, 0, false, 0, {}, {waiting, missed}},
        {60, 5, 0, true, 1, {}, {waiting, detected}},
        {7, 5, -1, false, 2, {5, 5}, {waiting, missed}},
        {60, 5, 2, true, 3, {5, 5}, {waiting, detected}},
        // The sleep that ends the time is not followed by a test.
        {10, 5, 2, false, 2, {5, 5}, {waiting, missed}},
        {1.5, 0.5, -1, false, 3, {0.5, 0.5, 0.5}, {waiting, missed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << " interval " << c.interval);
        FakePlatform fake;
        // macOS has a single location to probe, so one "exists" event stands for one test of the
        // installation.
        fake.system = "Darwin";
        fake.appears = kMacApp;
        // The fake compares its count after recording a sleep, so the count is at least 1 there
        // and 0 would not match. An application present from the start has to be inserted here.
        if (c.install_after_sleeps == 0) fake.existing.insert(kMacApp);
        fake.install_after_sleeps = c.install_after_sleeps;
        ScopedPlatform scope(fake);
        EXPECT_EQ(obs_helper::wait_for_obs_install(c.timeout, c.interval), c.result);
        EXPECT_EQ(fake.sleeps, c.sleeps);
        EXPECT_EQ(fake.lines, c.lines);
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(fake.events.begin(), fake.events.end(), "exists " + kMacApp)),
                  c.tests);
    }
}

// Nothing ever appears in this fake, so the number of sleeps shows the defaults: 60 / 5 = 12 of
// five seconds, and with only the timeout given, 30 / 5 = 6.
TEST(WaitForInstall, DefaultsAreSixtyAndFiveSeconds) {
    FakePlatform fake;
    fake.system = "Darwin";
    ScopedPlatform scope(fake);
    EXPECT_FALSE(obs_helper::wait_for_obs_install());
    EXPECT_EQ(fake.sleeps, std::vector<double>(12, 5.0));
    // The fake keeps adding to its list, so the first call's twelve sleeps must go before the
    // second call is counted.
    fake.sleeps.clear();
    EXPECT_FALSE(obs_helper::wait_for_obs_install(30));
    EXPECT_EQ(fake.sleeps, std::vector<double>(6, 5.0));
}

// An interval of zero or less would never bring the wait nearer to its timeout. NaN is listed
// separately because every ordered comparison with it is false, so a plain test for "<= 0" lets it
// through. The refusal comes before the waiting message is printed.
TEST(WaitForInstall, RefusesAnIntervalThatIsNotPositive) {
    for (double interval : {0.0, -5.0, std::nan("")}) {
        FakePlatform fake;
        fake.system = "Darwin";
        ScopedPlatform scope(fake);
        EXPECT_THROW(obs_helper::wait_for_obs_install(60, interval), obs_helper::InvalidArgument) << interval;
        EXPECT_THAT(fake.events, IsEmpty()) << interval;
    }
}

TEST(InstallerNames, OnlyPlainNamesOfTheSystemsInstallerKind) {
    struct Case {
        std::string system, name;
        bool safe;
    };
    // Device names are refused by the part before the first dot and without regard to case, so
    // "nul.installer.exe" fails while "console.exe", which only begins like one, passes. The
    // length limit is 128 characters: 124 + 4 for ".dmg" fits, 125 + 4 does not.
    const std::vector<Case> cases = {
        {"Windows", "OBS-Studio-31.0.1-Windows-Installer.exe", true},
        {"Windows", "obs_studio_30.2-full-installer-x64.EXE", true},
        {"Darwin", "OBS-Studio-31.0.1-macOS-Apple.dmg", true},
        {"Windows", "OBS-Studio-31.0.1-macOS-Apple.dmg", false},
        {"Darwin", "OBS-Studio-31.0.1-Windows-Installer.exe", false},
        {"Linux", "obs-studio.deb", false},
        {"Darwin", "", false},
        {"Darwin", "..", false},
        {"Darwin", ".hidden.dmg", false},
        {"Darwin", "-rf.dmg", false},
        {"Darwin", "a b.dmg", false},
        {"Darwin", "a%2F..%2Fb.dmg", false},
        {"Darwin", "x.dmg?raw=true", false},
        {"Windows", "C:evil.exe", false},
        {"Windows", "CON.exe", false},
        {"Windows", "nul.installer.exe", false},
        {"Windows", "com1.exe", false},
        {"Windows", "Lpt9.exe", false},
        {"Windows", "console.exe", true},
        {"Darwin", std::string(124, 'a') + ".dmg", true},
        {"Darwin", std::string(125, 'a') + ".dmg", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(obs_helper::is_safe_installer_name(c.name, c.system), c.safe) << c.system << " " << c.name;
}

// A backslash separates folders only under Windows; elsewhere it is part of the name. An address
// that ends in a slash has an empty base name, which the name check then refuses.
TEST(InstallerNames, BaseNameFollowsTheSystemsPathRules) {
    EXPECT_EQ(obs_helper::base_name("https://h/a/b\\c.exe", "Windows"), "c.exe");
    EXPECT_EQ(obs_helper::base_name("https://h/a/b\\c.exe", "Darwin"), "b\\c.exe");
    EXPECT_EQ(obs_helper::base_name("https://h/a/", "Darwin"), "");
}

// The POSIX start of a program: exit codes come back, a program that cannot
// start is an OSError.
TEST(PosixStart, ReportsExitCodesAndStartFailures) {
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("obs-start-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = [&](const std::string& name, const std::string& body, bool executable) {
        const std::string path = (dir / name).string();
        // The stream is a temporary and closes at the end of this statement. That matters because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    };
    obs_helper::PosixPlatform posix;
    // A program ended by a signal is reported as the negative signal number, so the script that
    // kills itself with signal 9 gives -9, apart from ordinary exit codes.
    for (const auto& [body, code] : std::vector<std::pair<std::string, int>>{{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9}}) {
        const std::string path = script("p.sh", body, true);
        auto file = posix.open_installer(path);
        EXPECT_EQ(posix.run_and_wait(*file), code) << body;
    }
    const std::string plain = script("plain.sh", "exit 0", false);
    // A file without the execute bit still opens; the error must come from the start. A missing
    // file already fails when it is opened.
    auto file = posix.open_installer(plain);
    EXPECT_THROW(posix.run_and_wait(*file), obs_helper::OSError);
    EXPECT_THROW(posix.open_installer((dir / "missing").string()), obs_helper::OSError);
    std::filesystem::remove_all(dir);
}

}  // namespace
