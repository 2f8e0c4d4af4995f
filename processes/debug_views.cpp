#include "processes/debug_views.h"

#include <cxxabi.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <typeinfo>

#include <opencv2/imgproc.hpp>

#include "capture/video_io.h"
#include "host/console.h"
#include "settings/constants.h"

namespace processes {

// ---------------------------------------------------------------- snapshot

namespace {

std::string trim_blanks(std::string_view s) {
    // Blanks: ASCII white space and the four separator controls.
    auto blank = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
    };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// typeid on the reference gives the thrown object's own type, so a std::runtime_error caught as
// std::exception is still printed by that name. The demangled text is allocated with malloc and
// must be freed here; if demangling fails, the raw name is used.
std::string kind_of(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : mangled;
    std::free(name);
    return out;
}

}  // namespace

// A debugging aid must not stop the caller, so both handlers turn an exception into a printed
// line. The folder and its parents are created when needed.
void save_config_snapshot(const cv::Mat* frame) {
    const char* env = std::getenv("CORVANE_SNAPSHOT_DIR");
    const std::string snapshot_dir = trim_blanks(env != nullptr ? env : "");
    if (snapshot_dir.empty() || frame == nullptr) return;
    try {
        std::filesystem::create_directories(snapshot_dir);
        const std::string out_path =
            (std::filesystem::path(snapshot_dir) / "config_snapshot.png").string();
        if (capture::write_image(out_path, *frame)) {
            host::print_line("_save_config_snapshot() - Saved post-config frame -> " + out_path);
        } else {
            host::print_line("_save_config_snapshot() - WARNING: cv2.imwrite failed for " +
                             out_path);
        }
    } catch (const std::exception& e) {
        host::print_line("_save_config_snapshot() - exception while saving snapshot:\n" +
                         kind_of(e) + ": " + e.what());
    } catch (...) {
        host::print_line("_save_config_snapshot() - exception while saving snapshot:\n"
                         "unknown failure");
    }
}

// ---------------------------------------------------------------- display

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Connects a stream socket to `addr` within two seconds.
bool connects(int family, const sockaddr* addr, socklen_t len) {
    // The socket is non-blocking so that connect returns at once and the wait can be bounded by
    // poll.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr, len) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof err;
        // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded. A time-out or an interrupted poll counts as no answer.
        ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
    ::close(fd);
    return ok;
}

// A local socket by path; `abstract` for the Linux abstract name space.
bool local_socket_answers(const std::string& path, bool abstract) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and its length counts no terminator, while a file
    // path is counted with its closing zero. For the 17 characters of /tmp/.X11-unix/X0 both forms
    // add 18 bytes to the offset.
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&a), len);
}

// DISPLAY is "[host]:number[.screen]": a local socket without a host (or
// with "unix"), TCP port 6000 + number otherwise.
bool x_display_answers(const std::string& display) {
    // The last colon is the separator, so a host that contains colons itself stays whole. With
    // localhost:10.0 the host is localhost, the number is 10 and the port is 6010.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    // At most five digits are let through, which keeps std::stoi below from throwing.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return local_socket_answers(path, false) || local_socket_answers(path, true);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    // Addresses are tried in turn until one accepts. Each may take the full two seconds, so a host
    // with several silent addresses delays the answer by that much for each.
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) ok = connects(a->ai_family, a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

// Follows the platform Qt is told to use; a value that is neither screenless nor Wayland falls
// through to the X display. The reason is written only when the result is false.
bool highgui_display_usable(std::string& why) {
    const std::string platform = env("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal") return true;
    if (platform.rfind("wayland", 0) == 0) {
        std::string socket = env("WAYLAND_DISPLAY");
        if (socket.empty()) socket = "wayland-0";
        // A relative socket name lies in the runtime directory, an absolute one is used as it is.
        // The default set just above guarantees that front() has a character to read.
        if (socket.front() != '/') socket = env("XDG_RUNTIME_DIR") + "/" + socket;
        if (local_socket_answers(socket, false)) return true;
        why = "the Wayland display " + socket + " does not answer";
        return false;
    }
    const std::string display = env("DISPLAY");
    if (display.empty()) {
        why = "no display (DISPLAY is not set)";
        return false;
    }
    if (x_display_answers(display)) return true;
    why = "the display " + display + " does not answer";
    return false;
}

// ---------------------------------------------------------------- debug views

namespace {

class DroppedWindows final : public DebugWindows {
public:
    void show(const std::string&, const cv::Mat&) override {}
    int wait_key(int) override { return -1; }
};

DroppedWindows g_dropped_windows;
// The atomic protects the pointer, not the object behind it: installed windows must outlive every
// view that may still be drawing with them.
std::atomic<DebugWindows*> g_windows{nullptr};

}  // namespace

DebugWindows& debug_windows() {
    DebugWindows* w = g_windows.load();
    return w != nullptr ? *w : g_dropped_windows;
}

void set_debug_windows(DebugWindows* windows) { g_windows.store(windows); }

void show_calibration_view(const std::string& window_name, const cv::Mat& image, int scale) {
    if (!settings::Constants::flag("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW")) return;
    if (image.empty()) return;
    cv::Mat preview = image;
    // At scale 1 the preview shares the caller's pixels. At another scale the size differs, so
    // resize allocates a new buffer and the caller's image stays untouched.
    if (scale != 1) {
        cv::resize(image, preview, cv::Size(image.cols * scale, image.rows * scale), 0, 0,
                   cv::INTER_NEAREST);
    }
    DebugWindows& windows = debug_windows();
    windows.show(window_name, preview);
    // The window library draws while it waits for keys, so without this call the picture might not
    // appear. The key itself is ignored.
    windows.wait_key(1);
}

void show_hsv_samples(const std::string& window_name, const cv::Mat& hsv_arr, int tile_width, int scale) {
    if (!settings::Constants::flag("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW")) return;
    if (hsv_arr.empty()) return;

    // One sample per row: N x channels values of one channel, or N values of
    // several channels.
    cv::Mat samples = hsv_arr.isContinuous() ? hsv_arr : hsv_arr.clone();
    // Both layouts give the same count: 10 rows of 3 single-channel values are 30 * 1 / 3 = 10
    // samples, and 10 three-channel elements are 10 * 3 / 3 = 10.
    const int channels = samples.channels() == 1 ? samples.cols : samples.channels();
    const int n = static_cast<int>(samples.total() * samples.channels() / channels);
    cv::Mat hsv_pixels;
    samples.reshape(1, n).convertTo(hsv_pixels, CV_8U);

    // Fewer samples than the tile width make one shorter row without padding: 20 samples at width
    // 32 give a tile of 20.
    const int tile = std::max(1, std::min(tile_width, n));
    const int remainder = n % tile;
    // The reshape below needs full rows. With 70 samples and a tile of 32 the remainder is 6, so
    // 26 zero rows are added and the 96 samples form 3 rows of 32. Zero HSV converts to black.
    if (remainder != 0) {
        cv::Mat pad = cv::Mat::zeros(tile - remainder, channels, CV_8U);
        cv::vconcat(hsv_pixels, pad, hsv_pixels);
    }
    const cv::Mat hsv_image = hsv_pixels.reshape(channels, hsv_pixels.rows / tile);
    cv::Mat bgr_image;
    cv::cvtColor(hsv_image, bgr_image, cv::COLOR_HSV2BGR);
    show_calibration_view(window_name, bgr_image, scale);
}

}  // namespace processes
