// What the session benchmarks share: the numbered pulse video they play,
// the memory of a session's processes, the rows of its session file, the
// frames its virtual camera publishes, and the figures they print.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace bench {

// ---------------------------------------------------------------- the video

// Writes `index` into a strip of black and white blocks in the lower left
// corner of a frame of the video's size `video`; read_stamp() reads it back
// from any frame made from that one (scaled, or the luma plane of one).
void stamp(cv::Mat& frame, int index, cv::Size video);
int read_stamp(const cv::Mat& frame, cv::Size video);

// The chroma of the stamped video's frames: 4:2:0 as the image library's own
// Motion JPEG writer makes it (the video the figures have always been taken
// on), or 4:2:2 and 4:4:4 as webcams send them.
enum class Chroma { k420, k422, k444 };
// "420", "422", "444"; none for any other text.
std::optional<Chroma> chroma_from_text(const std::string& text);
// The text chroma_from_text() reads: "420", "422" or "444".
const char* chroma_word(Chroma chroma);

// A picture size written WIDTHxHEIGHT ("640x480"); none for other text or a
// side that is not above 0.
std::optional<cv::Size> size_from_text(const std::string& text);
// The text size_from_text() reads.
std::string size_text(cv::Size size);

// A numbered pulse video of `seconds` + 5 s at 30 frames per second, of
// size `video`: made in `dir`, or found there from an earlier run. Its
// picture repeats every 4 s of generated pulse video; every frame carries its
// own number (stamp). Motion JPEG at high quality, as webcams deliver these
// sizes: the stamps' blocks survive it exactly.
std::string stamped_video(const std::filesystem::path& dir, double seconds, cv::Size video,
                          Chroma chroma = Chroma::k420);
// What that video's name ends with for `chroma`: "" for 4:2:0, else "-422"
// or "-444".
std::string stamped_video_suffix(Chroma chroma);
// Where that video lies in `dir`, made or not.
std::filesystem::path stamped_video_path(const std::filesystem::path& dir, double seconds, cv::Size video,
                                         Chroma chroma);

// ---------------------------------------------------------------- the processes

// A process's memory in KiB, from its smaps_rollup (all 0 when it is gone):
// the proportional set size, which divides each shared page among the
// processes that map it (so it falls when another process maps the same
// libraries, and rises when one ends), and the private memory (clean and
// dirty), the pages no other process maps.
struct Memory {
    long pss_kib = 0;
    long private_kib = 0;
};
Memory memory_kib(pid_t pid);
// Proportional set size of a process in KiB (0 when it is gone).
long pss_kib(pid_t pid);

// The live worker processes that `parent` started, with their roles. A
// child still between spawn and exec shares its parent's memory and is
// left out.
std::map<pid_t, std::string> worker_processes(pid_t parent);

// The cores this process may run on, as a list ("6,7").
std::string allowed_cores();

// ---------------------------------------------------------------- the session file

// The rows written so far to the session file in `dir` (the cvData_*.csv
// there), read on from where the last call stopped; each new complete line
// also goes to `on_line` when one is given.
class RowCounter {
public:
    explicit RowCounter(std::filesystem::path dir, std::function<void(const std::string&)> on_line = {});
    long long rows();

private:
    std::filesystem::path dir_;
    std::ifstream in_;
    long long lines_ = 0;
    std::string partial_;
    std::function<void(const std::string&)> on_line_;
};

// ---------------------------------------------------------------- the virtual camera

// Watches a virtual camera's shared-memory queue as the camera filter reads
// it, on a thread of its own: each frame the writer publishes is handed to
// `on_frame` with the time it was seen (monotonic clock) and its luma plane.
// `on_start` runs first on that thread.
class PublicationWatcher {
public:
    using OnFrame = std::function<void(double seen, const cv::Mat& luma)>;
    // Throws std::runtime_error when the queue cannot be opened or mapped.
    PublicationWatcher(const std::string& queue_name, OnFrame on_frame, std::function<void()> on_start = {});
    ~PublicationWatcher();
    PublicationWatcher(const PublicationWatcher&) = delete;
    PublicationWatcher& operator=(const PublicationWatcher&) = delete;
    // Ends the watch; no call of `on_frame` follows.
    void stop();

private:
    void run();
    OnFrame on_frame_;
    void* base_ = nullptr;
    std::size_t bytes_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- figures

// The value below which the share `q` of `v` lies (nearest rank); 0 for none.
double percentile(std::vector<double> v, double q);

// One line of figures: the mean, median, 95th percentile and largest of
// `ms`, and how many there were.
void print_stats(const char* what, const std::vector<double>& ms);

// While one lives, the process's stdout (its children's too) goes to the null
// device; figures printed after it ends go to the real one.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

}  // namespace bench
