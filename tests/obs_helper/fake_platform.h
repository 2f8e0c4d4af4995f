// A stand-in for the operating system: it answers as Windows, macOS or
// Linux would, records every question and action in order, and writes real
// files (the download goes through the POSIX file operations).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "obs_helper/obs_helper.h"
#include "obs_helper/posix_platform.h"

namespace obs_test {

class FakePlatform : public obs_helper::PosixPlatform {
public:
    std::string system = "Windows";
    std::string home = "C:\\Users\\ann";
    std::set<std::string> existing;        // paths that exist
    bool admin = false;
    bool signature_ok = true;
    bool open_fails = false;
    int exit_code = 0;                     // of the waited-for start
    // After this many sleeps, `appears` starts to exist (never when < 0).
    int install_after_sleeps = -1;
    std::string appears;

    std::vector<std::string> events;       // everything asked or done, in order
    std::vector<std::string> lines;        // console lines
    std::vector<double> sleeps;
    const obs_helper::InstallerFile* verified = nullptr;
    const obs_helper::InstallerFile* started = nullptr;

    std::string system_name() override { return system; }

    bool path_exists(const std::string& path) override {
        events.push_back("exists " + path);
        return existing.count(path) > 0;
    }

    std::string home_folder() override { return home; }

    std::unique_ptr<obs_helper::InstallerFile> open_installer(const std::string& path) override {
        events.push_back("open " + path);
        if (open_fails) throw obs_helper::OSError("Could not open the installer " + path);
        return std::make_unique<obs_helper::InstallerFile>(path);
    }

    void verify_signature(obs_helper::InstallerFile& file) override {
        events.push_back("verify " + file.path());
        verified = &file;
        if (!signature_ok) throw obs_helper::SignatureError("not signed: " + file.path());
    }

    bool is_user_admin() override {
        events.push_back("admin?");
        return admin;
    }

    int run_and_wait(obs_helper::InstallerFile& file) override {
        events.push_back("run " + file.path());
        started = &file;
        return exit_code;
    }

    void start_elevated(obs_helper::InstallerFile& file) override {
        events.push_back("elevate " + file.path());
        started = &file;
    }

    int open_disk_image(obs_helper::InstallerFile& file) override {
        events.push_back("open-dmg " + file.path());
        started = &file;
        return exit_code;
    }

    void sleep(double seconds) override {
        events.push_back("sleep");
        sleeps.push_back(seconds);
        if (static_cast<int>(sleeps.size()) == install_after_sleeps) existing.insert(appears);
    }

    void print_line(std::string_view line) override {
        events.push_back("print " + std::string(line));
        lines.emplace_back(line);
    }
};

}  // namespace obs_test
