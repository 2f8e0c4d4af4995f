/*
 * Finds, downloads and starts the OBS installer, reaching the operating system through a Platform
 * and the network through http_get. A download runs from the release record to an asset address, a
 * checked file name and a pending file that is committed once the transfer has succeeded. The
 * resulting path can go to run_obs_installer, which verifies the signature before starting
 * anything; wait_for_obs_install polls is_obs_installed. ObsHelper keeps just its platform and
 * settings between calls, while the platform in force is a process-wide pointer that set_platform
 * swaps.
 */
#include "obs_helper/helper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs_helper/http.h"

namespace obs_helper {
namespace {

constexpr std::array<const char*, 2> kWindowsLocations = {
    "C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe",
    "C:\\Program Files (x86)\\obs-studio\\bin\\64bit\\obs64.exe",
};
constexpr const char* kMacLocation = "/Applications/OBS.app";

constexpr std::size_t kMaxInstallerNameLength = 128;

// Changes A to Z alone and ignores the locale, so comparisons do not vary with the user's
// language; bytes of UTF-8 text pass through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool contains(const std::string& s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string number_text(double x) {
    char buf[64];
    // to_chars writes the shortest text that reads back as the same double, well under 64 bytes,
    // and adds no terminator, hence the string built up to res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, res.ptr);
}

// The asset fits the running system (name already lower-cased).
bool fits(const std::string& system, const std::string& name) {
    if (system == "Windows" && contains(name, "installer") && ends_with(name, ".exe")) return true;
    if (system == "Darwin" && (contains(name, "macos") || contains(name, "osx")) &&
        ends_with(name, ".dmg"))
        return true;
    return false;
}

// Null stands for the system's own platform. The pointer is atomic, but the object is not owned:
// whoever sets it keeps it alive while ObsHelper objects may refer to it.
std::atomic<Platform*> g_platform{nullptr};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits, ".", "_" and "-", starting with a letter or digit, and
// not too long.
bool has_plain_characters(const std::string& name) {
    // The empty test comes first because front() needs a character. The first-character rule keeps
    // out names such as ".a.exe" and "-a.exe".
    if (name.empty() || name.size() > kMaxInstallerNameLength || !is_ascii_alnum(name.front())) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Whether `lower` (a lower-case file name) names a Windows device: the name
// before its first "." is CON, PRN, AUX, NUL, COM0-9 or LPT0-9. Device names
// stay reserved whatever extension follows them.
bool is_windows_device_name(const std::string& lower) {
    const std::string stem = lower.substr(0, lower.find('.'));
    static constexpr std::array<const char*, 4> kDevices = {"con", "prn", "aux", "nul"};
    if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return true;
    const bool numbered_port = stem.starts_with("com") || stem.starts_with("lpt");
    // The length is tested first, so stem[3] exists. "com1.exe" is a device, while "com10.exe" and
    // "common.exe" are not.
    return stem.size() == 4 && numbered_port && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

HttpStatusError::HttpStatusError(long status, const std::string& url)
    : NetworkError("HTTP Error " + std::to_string(status) + " from " + url), status_(status) {}

InstallerExitError::InstallerExitError(int code, const std::string& program)
    : Error("'" + program + "' ended with exit code " + std::to_string(code)), code_(code) {}

Platform& platform() {
    // Loaded once, so a set_platform call from another thread cannot turn the pointer null between
    // the test and its use.
    Platform* p = g_platform.load();
    return p ? *p : system_platform();
}

void set_platform(Platform* p) { g_platform.store(p); }

void check_transfer(const Transfer& t) {
    if (ascii_lower(t.url.substr(0, 8)) != "https://")
        throw NetworkError("Refusing to fetch " + t.url + ": only https addresses are allowed");
    // Written as a negation so that NaN is refused too; isfinite turns away infinity.
    if (!(t.timeout_sec > 0) || !std::isfinite(t.timeout_sec))
        throw InvalidArgument("The time limit of a transfer must be a positive number of seconds, not " +
                              number_text(t.timeout_sec));
    if (t.max_bytes <= 0)
        throw InvalidArgument("The size limit of a transfer must be a positive number of bytes, not " +
                              std::to_string(t.max_bytes));
}

std::string base_name(const std::string& path, const std::string& system) {
    const std::size_t cut = system == "Windows" ? path.find_last_of("/\\") : path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string join_path(const std::string& folder, const std::string& name, const std::string& system) {
    if (folder.empty()) return name;
    const bool windows = system == "Windows";
    const char last = folder.back();
    if (last == '/' || (windows && last == '\\')) return folder + name;
    if (windows && folder.size() == 2 && folder[1] == ':') return folder + name;  // "C:" is relative
    return folder + (windows ? '\\' : '/') + name;
}

bool is_safe_installer_name(const std::string& name, const std::string& system) {
    if (!has_plain_characters(name)) return false;
    const std::string lower = ascii_lower(name);
    if (system == "Windows") return ends_with(lower, ".exe") && !is_windows_device_name(lower);
    if (system == "Darwin") return ends_with(lower, ".dmg");
    return false;
}

bool ObsHelper::is_obs_installed() {
    const std::string system = platform_.system_name();
    if (system == "Windows") {
        for (const char* location : kWindowsLocations)
            if (platform_.path_exists(location)) return true;
        return false;
    }
    if (system == "Darwin") return platform_.path_exists(kMacLocation);
    return false;
}

std::string ObsHelper::get_latest_obs_url() {
    std::string base = settings_.api_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const Transfer request{base + kReleasePath, settings_.ca_file, settings_.request_timeout_sec,
                           settings_.release_max_bytes};
    std::string body;
    http_get(request, [&body](const char* data, std::size_t size) { body.append(data, size); });

    nlohmann::json record;
    try {
        record = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw ReleaseRecordError("The release record is not valid JSON: " + std::string(e.what()));
    }
    const std::string system = platform_.system_name();

    if (!record.is_object()) throw ReleaseRecordError("The release record is not a JSON object");
    const auto assets = record.find("assets");
    if (assets == record.end()) throw ReleaseRecordError("The release record has no 'assets'");
    if (!assets->is_array()) throw ReleaseRecordError("The release record's 'assets' is not a list");

    std::vector<std::string> names;
    for (const auto& asset : *assets) {
        if (!asset.is_object()) throw ReleaseRecordError("An asset of the release record is not an object");
        const auto name = asset.find("name");
        if (name == asset.end() || !name->is_string())
            throw ReleaseRecordError("An asset of the release record has no text 'name'");
        // Recorded before the fit test so that the final message can list what was offered.
        names.push_back(name->get<std::string>());
        // The first fitting asset in the record's order wins. A skipped asset needs no address,
        // and entries after the winner are not examined.
        if (!fits(system, ascii_lower(names.back()))) continue;
        const auto url = asset.find("browser_download_url");
        if (url == asset.end() || !url->is_string())
            throw ReleaseRecordError("The asset '" + names.back() +
                                     "' has no text 'browser_download_url'");
        return url->get<std::string>();
    }

    std::string message = "No suitable OBS installer found for " + system + ". Available assets: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) message += ", ";
        message += names[i];
    }
    throw RuntimeError(message);
}

std::string ObsHelper::get_downloads_folder() {
    const std::string system = platform_.system_name();
    if (system != "Windows" && system != "Darwin") throw OSError("Unsupported operating system");
    return join_path(platform_.home_folder(), "Downloads", system);
}

std::string ObsHelper::download_obs_installer() {
    // Outside the try block, so lookup failures keep their own types, such as ReleaseRecordError,
    // instead of becoming DownloadError.
    const std::string url = get_latest_obs_url();
    const std::string folder = get_downloads_folder();
    const std::string system = platform_.system_name();
    const std::string filename = base_name(url, system);
    // The name comes from the downloaded record, so it is checked before it becomes part of a
    // local path.
    if (!is_safe_installer_name(filename, system))
        throw UnsafeInstallerName("Refusing the installer file name '" + filename +
                                  "' of the download address " + url);
    const std::string installer_path = join_path(folder, filename, system);

    platform_.print_line("[OBS Helper] Downloading OBS installer to " + installer_path + "...");
    try {
        const Transfer download{url, settings_.ca_file, settings_.download_timeout_sec,
                                settings_.installer_max_bytes};
        // http_get repeats this check, but running it here refuses a bad address or limit before a
        // temporary file is created.
        check_transfer(download);
        // Declared inside the try block: when a write or the transfer throws, the object is
        // destroyed uncommitted, which removes the temporary file before the handler runs.
        // commit() is reached only after http_get has returned normally.
        std::unique_ptr<PendingFile> file = platform_.create_pending_file(installer_path);
        http_get(download, [&file](const char* data, std::size_t size) { file->write(data, size); });
        file->commit();
    } catch (const std::exception& e) {
        platform_.print_line("[OBS Helper] Could not download OBS to Downloads Folder.");
        throw DownloadError("Could not download " + url + " to " + installer_path + ": " + e.what());
    }
    platform_.print_line("[OBS Helper] Download complete.");
    return installer_path;
}

void ObsHelper::run_obs_installer(const std::string& installer_path) {
    const std::string system = platform_.system_name();
    if (system == "Windows") {
        // The same open file is passed to the check and to the start, and stays open until this
        // block is left. verify_signature reports failure by throwing, so reaching a start below
        // means that the check passed.
        std::unique_ptr<InstallerFile> file = platform_.open_installer(installer_path);
        platform_.verify_signature(*file);
        if (platform_.is_user_admin()) {
            const int code = platform_.run_and_wait(*file);
            if (code != 0) throw InstallerExitError(code, installer_path);
            return;
        }
        platform_.print_line("[OBS Helper] Requesting administrator privileges...");
        // Yields no exit code, so a normal return does not mean that OBS is installed;
        // wait_for_obs_install can tell.
        platform_.start_elevated(*file);
        return;
    }
    if (system == "Darwin") {
        std::unique_ptr<InstallerFile> file = platform_.open_installer(installer_path);
        platform_.verify_signature(*file);
        const int code = platform_.open_disk_image(*file);
        if (code != 0) throw InstallerExitError(code, "open " + installer_path);
        return;
    }
    throw OSError("[OBS Helper] Unsupported operating system");
}

bool ObsHelper::wait_for_obs_install(double timeout, double interval) {
    // A zero, negative or NaN interval would test forever without waiting.
    if (!(interval > 0))
        throw InvalidArgument("The wait interval must be a positive number of seconds, not " + number_text(interval));
    platform_.print_line("[OBS Helper] Waiting for OBS installation to complete...");
    double elapsed = 0;
    // elapsed adds up the requested sleeps, not clock time, so slow checks prolong the wait. With
    // 60 and 5 the checks fall at 0, 5 and so on up to 55, twelve in all. A zero, negative or NaN
    // timeout returns false without a check.
    while (elapsed < timeout) {
        if (is_obs_installed()) {
            platform_.print_line("OBS installation detected.");
            return true;
        }
        platform_.sleep(interval);
        elapsed += interval;
    }
    platform_.print_line("[OBS Helper] OBS installation not detected within timeout.");
    return false;
}

}  // namespace obs_helper
