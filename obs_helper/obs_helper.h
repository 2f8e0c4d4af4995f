// OBS Studio installation helper.
//
// Six functions that the window controllers call to learn whether OBS Studio
// is installed and, if not, to fetch the latest installer for this system
// from the OBS Studio release feed, start it once its signature has been
// verified (elevated on Windows) and wait for the installation to show up.
//
// Every function runs in the calling thread and blocks it; nothing is kept
// between calls. Progress and failures go to standard output, each line
// beginning "[OBS Helper] " (except "OBS installation detected.").
#pragma once

#include <stdexcept>
#include <string>

namespace obs_helper {

// Everything this helper raises derives from Error. A caller tells the two
// documented failures apart by OSError (a system this helper does not serve,
// and failures of the operating system such as a refused connection or a
// program that cannot start) and RuntimeError (the release feed offers no
// installer this helper can use).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OSError : public Error {
public:
    using Error::Error;
};

class RuntimeError : public Error {
public:
    using Error::Error;
};

// A request that could not be completed: no connection, a failed secure
// connection, a refused address, a time or size limit, an interrupted reply.
class NetworkError : public OSError {
public:
    using OSError::OSError;
};

// A reply whose status is not a success (after following redirects).
class HttpStatusError : public NetworkError {
public:
    HttpStatusError(long status, const std::string& url);
    long status() const { return status_; }

private:
    long status_;
};

// The release feed answered with something that is not a usable release
// record (not JSON, not an object, members missing or of the wrong kind).
class ReleaseRecordError : public Error {
public:
    using Error::Error;
};

// The download address names a file that may not be written into the
// Downloads folder.
class UnsafeInstallerName : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The installer could not be downloaded; nothing was left at the target path
// by this attempt (an earlier file of that name is untouched).
class DownloadError : public Error {
public:
    using Error::Error;
};

// The installer's signature is missing, broken or not trusted.
class SignatureError : public Error {
public:
    using Error::Error;
};

// A waited-for installer (or the macOS "open" command) ended with an exit
// code other than 0.
class InstallerExitError : public Error {
public:
    InstallerExitError(int code, const std::string& program);
    int code() const { return code_; }

private:
    int code_;
};

// An argument this helper cannot work with.
class InvalidArgument : public Error {
public:
    using Error::Error;
};

bool is_obs_installed();

// Fetch the latest OBS download URL dynamically from GitHub.
std::string get_latest_obs_url();

// Return the user's Downloads folder in a cross-platform way.
std::string get_downloads_folder();

// Download the OBS installer to the user's Downloads folder and return its path.
std::string download_obs_installer();

// Run the downloaded OBS installer with appropriate privileges.
void run_obs_installer(const std::string& installer_path);

// Wait until OBS is detected as installed or until timeout.
// Returns True if installed, False if not detected within timeout.
bool wait_for_obs_install(double timeout = 60, double interval = 5);

}  // namespace obs_helper
