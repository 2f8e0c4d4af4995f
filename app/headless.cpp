#include "app/headless.h"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "settings/constants.h"
#include "host/console.h"
#include "host/event.h"
#include "session/corvane.h"

namespace app {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

bool is_index(const std::string& s) {
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Sets the stop event once the session has run its time or the user
// interrupts it; ends early when the session ends by itself.
class StopTimer {
public:
    StopTimer(host::EventPtr stop, double seconds) : stop_(std::move(stop)) {
        thread_ = std::thread([this, seconds] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (g_interrupted != 0 || std::chrono::steady_clock::now() >= deadline) {
                    stop_->set();
                    return;
                }
                cv_.wait_for(lock, std::chrono::milliseconds(50));
            }
        });
    }
    ~StopTimer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    host::EventPtr stop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::optional<HeadlessOptions> parse_headless_options(const std::vector<std::string>& args, std::string& error) {
    HeadlessOptions o;
    bool have_source = false, have_seconds = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--source" || a == "--seconds") && i + 1 >= args.size()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        if (a == "--source") {
            o.source = args[++i];
            have_source = !o.source.empty();
        } else if (a == "--seconds") {
            const std::string& text = args[++i];
            std::size_t used = 0;
            double value = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != text.size() || !std::isfinite(value) || value <= 0) {
                error = "--seconds needs a positive number of seconds, not '" + text + "'";
                return std::nullopt;
            }
            o.seconds = value;
            have_seconds = true;
        } else {
            error = "unknown argument '" + a + "'";
            return std::nullopt;
        }
    }
    if (!have_source || !have_seconds) {
        error = "--headless needs --source FILE|INDEX and --seconds N";
        return std::nullopt;
    }
    return o;
}

int run_headless(const HeadlessOptions& options) {
    // The camera: an index, or a video file that the capture stage reads in
    // the camera's place (the workers inherit the setting).
    host::Value source;
    if (is_index(options.source)) {
        source = static_cast<std::int64_t>(std::stoll(options.source));
    } else {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(options.source, ec)) {
            host::print_err_line("corvane: the video file " + options.source + " does not exist");
            return 1;
        }
        Constants::set("CAPTURE_SOURCE_FILE", std::filesystem::absolute(options.source).string());
        source = 0;
    }

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto stop = std::make_shared<host::Event>();
    auto overlay = std::make_shared<host::Event>();
    std::atomic<long> frames{0};
    std::string status;
    host::Dict credentials;  // local mode: a role and no secret
    credentials.set("role", "local");

    session::Corvane corvane(
        stop, overlay, [&frames](const cv::Mat&) { ++frames; },
        [&status](const std::string& text) {
            if (text == status) return;
            status = text;
            host::print_line("[Corvane headless] status: " + text);
        },
        [source] { return source; }, credentials);

    int code = 0;
    {
        StopTimer timer(stop, options.seconds);
        try {
            corvane.run();
        } catch (const std::exception& e) {
            host::print_err_line(std::string("corvane: the session failed: ") + e.what());
            code = 1;
        }
    }
    if (code == 0 && frames.load() == 0) {
        host::print_err_line(status.empty() ? "corvane: the session ended without a camera picture"
                                            : "corvane: the session ended without a camera picture: " + status);
        code = 1;
    }
    return code;
}

}  // namespace app
