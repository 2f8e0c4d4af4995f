// Small helpers of the accuracy benchmark: text, numbers and other
// programs.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace accuracy {

namespace fs = std::filesystem;

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Progress lines on stderr, one at a time.
void progress(const std::string& text);

std::string read_text(const fs::path& p);
double mean_of(const std::vector<double>& v);
double median_of(std::vector<double> v);
// The number in `s`; NaN for an empty field, "nan", "None" or no number.
double number(const std::string& s);
// Words of `text` split at spaces and tabs.
std::vector<std::string> words_of(const std::string& text);
// "YYYY-mm-dd HH:MM:SS.mmm" (UTC) as unix seconds; NaN when it is not one.
double parse_stamp(const std::string& s);

// Starts `args` (args[0] a path, or a name looked up on PATH when `search`)
// with `actions`, pinned to `cores` (none: unpinned): the child takes the
// affinity of the thread that starts it, so this thread takes the cores for
// the start and gives them back. Its pid, or -1 with `error`.
pid_t spawn_pinned(const std::vector<std::string>& args, const std::vector<int>& cores,
                   const posix_spawn_file_actions_t* actions, char* const* envp, std::string& error,
                   bool search = false);

// Runs `args` (args[0] looked up on PATH) with its output to `out_file` and
// its errors to `err_file` (empty: /dev/null) and waits for it: its exit
// status, or -1 when it could not be started or did not exit normally
// (`error` then says why).
int run_to_files(const std::vector<std::string>& args, const fs::path& out_file, const fs::path& err_file,
                 std::string& error);

// Whether a program of that name is on PATH.
bool on_path(const std::string& program);

// Free space (bytes) on the file system of `p`; -1 when unknown.
double free_bytes(const fs::path& p);

}  // namespace accuracy
