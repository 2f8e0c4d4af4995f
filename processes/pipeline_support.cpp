/*
 * Moves items between processes with a running count beside them, and lets a stage call for
 * telemetry, snapshots and debug views without first checking whether they are wanted. A put or
 * get goes to the inner queue first and then adjusts the shared count; save describes both parts
 * and load builds another object on that same pair. Telemetry and debug views return early while
 * their setting is off, and the snapshot depends on an environment variable. The HSV view builds a
 * picture and hands it to the calibration view, which draws through one process-wide window
 * pointer, so set_debug_windows must run before a view that is to be seen.
 */
#include "processes/pipeline_support.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/constants.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/textforms.h"
#include "processes/debug_windows.h"

namespace processes {

// ---------------------------------------------------------------- counted queue

CountedQueue::CountedQueue(std::int64_t maxsize)
    : _q(std::make_shared<host::Queue>(maxsize)), _depth(std::make_shared<host::SharedCell>(0)) {}

CountedQueue::CountedQueue(std::shared_ptr<host::Queue> q, std::shared_ptr<host::SharedCell> depth)
    : _q(std::move(q)), _depth(std::move(depth)) {}

void CountedQueue::put(const host::Value& item, bool block, host::Timeout timeout) {
    _q->put(item, block, timeout);
    // The two steps are not atomic together. If a reader takes the item before this add, its
    // decrement finds 0 and is skipped, and the add then leaves 1 for an empty queue; this is how
    // the count can drift.
    _depth->add(1);
}

void CountedQueue::put_nowait(const host::Value& item) {
    _q->put_nowait(item);
    _depth->add(1);
}

host::Value CountedQueue::get(bool block, host::Timeout timeout) {
    host::Value item = _q->get(block, timeout);
    _depth->decrement_if_positive();
    return item;
}

host::Value CountedQueue::get_nowait() {
    host::Value item = _q->get_nowait();
    _depth->decrement_if_positive();
    return item;
}

std::int64_t CountedQueue::qsize() { return _depth->load(); }
bool CountedQueue::empty() { return _q->empty(); }
bool CountedQueue::full() { return _q->full(); }
void CountedQueue::close() { _q->close(); }
void CountedQueue::join_thread() { _q->join_thread(); }
void CountedQueue::cancel_join_thread() { _q->cancel_join_thread(); }

// The keys "queue" and "depth" are the ones load looks up, so both sides must change together.
host::Value CountedQueue::save(host::ArgWriter& w) const {
    return host::Dict{{"kind", KIND}, {"queue", _q->save(w)}, {"depth", _depth->save(w)}};
}

std::shared_ptr<CountedQueue> CountedQueue::load(host::ArgReader& r, const host::Value& desc) {
    const host::Dict& d = desc.as_dict();
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
    // loaded cell keeps its current count; nothing is reset here.
    return std::shared_ptr<CountedQueue>(new CountedQueue(host::Queue::load(r, d.at("queue")),
                                                          host::SharedCell::load(r, d.at("depth"))));
}

// ---------------------------------------------------------------- queue helpers

std::optional<std::int64_t> safe_queue_size(host::PipelineQueue* queue) {
    if (queue == nullptr) return std::nullopt;
    try {
        return queue->qsize();
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {

void release_queues(host::PipelineQueue* const* queues, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (queues[i] == nullptr) continue;
        // The try sits inside the loop so that one failing queue does not end the pass over the
        // others.
        try {
            queues[i]->cancel_join_thread();
        } catch (const std::exception& e) {
            host::print_line(std::string("_release_queues() - error releasing queue: ") + e.what());
        } catch (...) {
            host::print_line("_release_queues() - error releasing queue: unknown error");
        }
    }
}

}  // namespace detail

// ---------------------------------------------------------------- telemetry

void publish_runtime_telemetry(host::PipelineQueue* telemetry_queue, std::string_view component,
                               host::Dict stats) {
    // Read outside the try, so an error from the settings lookup reaches the caller instead of
    // being swallowed like a refused message.
    if (!app::Constants::flag("ENABLE_RUNTIME_TELEMETRY")) return;
    if (telemetry_queue == nullptr) return;
    try {
        telemetry_queue->put_nowait(
            host::Dict{{"component", component}, {"stats", std::move(stats)}});
    } catch (...) {
        // A full or failing telemetry queue loses the message; the stage goes on.
    }
}

// For example, fps 29.5, depth none and count 3 give "fps=29.50 depth=n/a count=3". An empty map
// gives an empty string.
std::string format_runtime_telemetry_stats(const host::Value& stats) {
    if (!stats.is_dict())
        throw host::TypeError("format_runtime_telemetry_stats() - stats must be a map, got " +
                              stats.kind_name());
    std::string out;
    bool first = true;
    for (const host::DictEntry& e : stats.as_dict().entries()) {
        if (!first) out += ' ';
        first = false;
        out += e.key;
        if (e.value.is_none()) {
            out += "=n/a";
        } else if (e.value.is_real()) {
            out += '=';
            out += host::fixed(e.value.as_real(), 2);
        } else {
            out += '=';
            out += host::str(e.value);
        }
    }
    return out;
}

void emit_runtime_telemetry(std::string_view component, const host::Value& stats) {
    if (!app::Constants::flag("ENABLE_RUNTIME_TELEMETRY")) return;
    const std::string stamp = host::timestamp_ms(host::clock().time());
    std::string payload;
    const host::Value* summary = nullptr;
    // A lone "summary" that is not text still goes through the formatter, so a real 1.5 prints as
    // "summary=1.50". A value that is no map ends there too and throws, but only while telemetry
    // is on.
    if (stats.is_dict() && stats.as_dict().size() == 1) summary = stats.as_dict().find("summary");
    if (summary != nullptr && summary->is_text()) {
        payload = summary->as_text();
    } else {
        payload = format_runtime_telemetry_stats(stats);
    }
    std::string line = stamp;
    line += " | ";
    line += component;
    line += " | ";
    line += payload;
    host::print_line(line);
}

// ---------------------------------------------------------------- confidence

double detector_score_to_confidence(std::optional<double> score) {
    if (!score || !std::isfinite(*score)) return host::nan();
    const double s = *score;
    // Each branch picks the form whose exponent is not positive, so the exponential stays at or
    // below 1 however large the score is. A score of 0 gives 1 / (1 + 1) = 0.5, and -2 gives 0.135
    // / 1.135, about 0.12.
    if (s >= 0) {
        const double exp_term = std::exp(-s);
        return 1.0 / (1.0 + exp_term);
    }
    const double exp_term = std::exp(s);
    return exp_term / (1.0 + exp_term);
}

// ---------------------------------------------------------------- snapshot

namespace {

std::string trim_blanks(std::string_view s) {
    // The blanks of the script world's strip(): ASCII white space and the
    // four separator controls.
    auto blank = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
    };
    // The kept text is the half-open range from b to e. For a text of blanks only, b reaches e and
    // the result is empty, which the snapshot code treats as no folder.
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string kind_of(const std::exception& e) {
    // typeid on a reference to a polymorphic class yields the thrown object's own type, not
    // std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free after the copy
    // into out; on failure name is null, which free accepts.
    std::free(name);
    return out;
}

}  // namespace

void _save_config_snapshot(const cv::Mat* frame) {
    const char* env = std::getenv("CORVANE_SNAPSHOT_DIR");
    // A null from getenv is replaced first, because a string_view must not be built from a null
    // pointer.
    const std::string snapshot_dir = trim_blanks(env != nullptr ? env : "");
    if (snapshot_dir.empty() || frame == nullptr) return;
    try {
        std::filesystem::create_directories(snapshot_dir);
        // The file name is fixed, so a later snapshot in the same folder replaces the earlier one.
        const std::string out_path =
            (std::filesystem::path(snapshot_dir) / "config_snapshot.png").string();
        // imwrite can report failure by returning false as well as by throwing, so both ways are
        // handled.
        if (cv::imwrite(out_path, *frame)) {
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

// ---------------------------------------------------------------- debug views

namespace {

// Stands in while no windows are set, so callers need no null check; -1 is OpenCV's answer for no
// key pressed.
class DroppedWindows final : public DebugWindows {
public:
    void show(const std::string&, const cv::Mat&) override {}
    int wait_key(int) override { return -1; }
};

DroppedWindows g_dropped_windows;
std::atomic<DebugWindows*> g_windows{nullptr};

}  // namespace

DebugWindows& debug_windows() {
    // Loaded once, so the test and the dereference use the same pointer even if another thread
    // changes it in between.
    DebugWindows* w = g_windows.load();
    return w != nullptr ? *w : g_dropped_windows;
}

// Ownership is not taken: the object must outlive its use through debug_windows(). Passing null
// brings back the windows that drop everything.
void set_debug_windows(DebugWindows* windows) { g_windows.store(windows); }

void _show_debug_calibration_image(const std::string& window_name, const cv::Mat& image,
                                   int scale) {
    if (!app::Constants::flag("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW")) return;
    if (image.empty()) return;
    // This copies only the Mat header and shares the pixels. The resize below has a different
    // target size, so it allocates new storage and the caller's image stays unchanged.
    cv::Mat preview = image;
    if (scale != 1) {
        cv::resize(image, preview, cv::Size(image.cols * scale, image.rows * scale), 0, 0,
                   cv::INTER_NEAREST);
    }
    DebugWindows& windows = debug_windows();
    windows.show(window_name, preview);
    // OpenCV windows are painted while key events are processed, so a short wait must follow show.
    windows.wait_key(1);
}

void _show_debug_hsv_array(const std::string& window_name, const cv::Mat& hsv_arr,
                           int tile_width, int scale) {
    if (!app::Constants::flag("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW")) return;
    if (hsv_arr.empty()) return;

    // One sample per row: N x channels values of one channel, or N values of
    // several channels.
    cv::Mat samples = hsv_arr.isContinuous() ? hsv_arr : hsv_arr.clone();
    const int channels = samples.channels() == 1 ? samples.cols : samples.channels();
    // A 100 x 3 single-channel array has 300 elements, and 300 * 1 / 3 = 100 samples; a 100 x 1
    // array of three channels gives 100 * 3 / 3 = 100 as well.
    const int n = static_cast<int>(samples.total() * samples.channels() / channels);
    cv::Mat hsv_pixels;
    // Reshaping to another row count needs continuous data, which the clone above ensures. The
    // conversion saturates to 0..255 and writes to separate storage, so the later padding does not
    // touch the caller's array.
    samples.reshape(1, n).convertTo(hsv_pixels, CV_8U);

    // Keeps the width between 1 and n: 10 samples at width 32 make one row of 10, and a width of 0
    // becomes 1, so the modulus below never divides by zero.
    const int tile = std::max(1, std::min(tile_width, n));
    const int remainder = n % tile;
    if (remainder != 0) {
        // The reshape below needs whole rows. With 70 samples and a tile of 32 the remainder is 6,
        // so 26 zero rows bring the total to 96, or 3 image rows; an HSV value of 0 converts to
        // black.
        cv::Mat pad = cv::Mat::zeros(tile - remainder, channels, CV_8U);
        cv::vconcat(hsv_pixels, pad, hsv_pixels);
    }
    const cv::Mat hsv_image = hsv_pixels.reshape(channels, hsv_pixels.rows / tile);
    cv::Mat bgr_image;
    // The conversion accepts three-channel input only, so samples with another number of values
    // make OpenCV throw to the caller.
    cv::cvtColor(hsv_image, bgr_image, cv::COLOR_HSV2BGR);
    _show_debug_calibration_image(window_name, bgr_image, scale);
}

}  // namespace processes
