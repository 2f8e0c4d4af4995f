// The held-out set: videos of an outside pulse-video generator (a folder
// with make_video.py, its cases in cases.txt and its scorer score.py), made
// on demand and never part of this tree. Its own cases (o1, o2, ... in
// cases.txt) and more made with the same generator's options (other faces,
// Motion JPEG at 720p, head turns, 24 fps with jittered frame times, a
// realistic heart, light drift, darker skin, low light, 60 bpm).
#pragma once

#include <string>
#include <vector>

#include "bench/accuracy/bench_util.h"
#include "bench/accuracy/scoring.h"

namespace accuracy {

struct OutsideCase {
    std::string name;
    std::string what;
    double seconds = 120;           // the session's length
    std::vector<std::string> args;  // the generator's arguments
    // A face picture the bench writes before making the video: a part of a
    // picture of several faces (the generator takes whole pictures).
    std::string face_from;
    int crop[4] = {0, 0, 0, 0};
};

// The cases of the generator's folder `dir` (cases.txt: name, seconds,
// arguments; '#' starts a comment), then the bench's own ones. Empty with
// `error` when cases.txt cannot be read.
std::vector<OutsideCase> outside_cases(const fs::path& dir, std::string& error);

// What the outside generator needs that this machine lacks, as one line
// naming the Debian packages to install; empty when nothing is missing.
std::string outside_missing(const fs::path& dir);

// One outside case's video, ready for sessions.
struct OutsideVideo {
    fs::path source;             // as the generator wrote it
    fs::path truth;              // its truth file
    fs::path video;              // what the sessions read (the source, or a copy of it)
    std::vector<fs::path> made;  // files made for the sessions only (to remove after them)
};

// Finds the case's video made with the same arguments in `case_dir` or in
// `cache` (a folder of kept outside videos named after their cases; may be
// empty), or makes it in `case_dir` with the generator in `dir`; its truth
// is kept in `case_dir` (<case>.truth.json). Without `may_make` (an
// analysis of sessions already run) only that truth is looked for. Throws
// std::runtime_error saying what failed.
OutsideVideo outside_source(const fs::path& dir, const OutsideCase& c, const fs::path& case_dir, const fs::path& cache,
                            bool may_make);

// The video the sessions read: a lossless (FFV1) source is copied without
// loss to uncompressed BGR (AVI; Matroska with each frame's time for a video
// with variable frame times), as the own set's videos are, and checked
// against the source on a few frames (and every frame's time); Motion JPEG
// is read as it is. Throws std::runtime_error saying what failed.
void make_session_video(OutsideVideo& v, const fs::path& case_dir);

// The disk space (bytes) the video the sessions read will take beside the
// source: its uncompressed copy, unless one is there already; 0 for Motion
// JPEG.
double session_video_bytes(const OutsideVideo& v, const fs::path& case_dir, long frames);

// The truth of an outside video from its truth file (beats_s, ibis_ms,
// breath_hz or breaths_s, frame_times_s for variable frame times). Throws
// std::runtime_error when it cannot be read.
Truth outside_truth(const fs::path& truth_file);

// Runs the outside scorer on a session CSV: its JSON line, or a line that
// says why there is none.
std::string outside_score(const fs::path& dir, const fs::path& csv, const fs::path& truth_file, double settle_s);

}  // namespace accuracy
