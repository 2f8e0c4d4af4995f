/*
 * Prepares benchmark cases whose videos and true beat times come from an outside Python generator,
 * and runs that generator's scorer on a result. outside_cases lists the cases and outside_missing
 * names what the machine lacks. For a case, outside_source finds or makes the video and puts its
 * truth in the case folder; make_session_video then turns that source into the session's video,
 * which is the source itself or a checked uncompressed copy. Files in the case folder carry the
 * state from run to run: videos are reused when their recorded arguments match, copies when their
 * stamp does.
 */
#include "bench/accuracy/outside.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace accuracy {

namespace {

using nlohmann::json;

// The generator runs under Debian's own Python, which has its image
// library (another Python may come first on the PATH).
const char* const kPython = "/usr/bin/python3";
const std::string kDocFaces = "/usr/share/doc/opencv-doc/opencv4/html/";
const std::string kDlibFaces = "/usr/share/doc/libdlib19.1/examples/faces/";
// The outside scorer's RSA window (its default).
constexpr double kOutsideRsaWindowS = 30.0;

// Works on its own copy of `args`, so a shared list such as webcam720 can be extended for several
// cases without changing.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The bench's own outside cases: what the generator's listed cases leave
// out. Seeds of their own; every one 120 s long.
std::vector<OutsideCase> extra_cases() {
    auto base = [](const std::string& seed) { return std::vector<std::string>{"--seconds", "120", "--seed", seed}; };
    // Motion JPEG at 720p: a webcam's format (cv2's fast noise: the same
    // noise model, quicker on large frames).
    const std::vector<std::string> webcam720 = {"--codec",  "mjpeg", "--width",     "1280",
                                                "--height", "720",   "--fast-noise"};
    auto make = [](std::string name, std::string what, std::vector<std::string> args) {
        OutsideCase c;
        c.name = std::move(name);
        c.what = std::move(what);
        c.args = std::move(args);
        return c;
    };
    std::vector<OutsideCase> out = {
        make("o-mjpeg720a", "1280x720 Motion JPEG, 76 bpm, the generator's own face",
             with(base("4101"), with(webcam720, {"--hr", "76", "--rsa-ms", "70", "--breath-hz", "0.22"}))),
        make("o-mjpeg720b", "1280x720 Motion JPEG, 66 bpm, a second face",
             with(base("4102"), with(webcam720, {"--hr", "66", "--rsa-ms", "80", "--breath-hz", "0.18", "--face",
                                                 kDlibFaces + "Tom_Cruise_avp_2014_4.jpg"}))),
        make("o-mjpeg720c", "1280x720 Motion JPEG, 84 bpm, a third face (one picture of a collage)",
             with(base("4103"), with(webcam720, {"--hr", "84", "--rsa-ms", "60", "--breath-hz", "0.25"}))),
        make("o-turns", "quick head turns (6), 70 bpm",
             with(base("4104"), {"--turns", "6", "--hr", "70", "--rsa-ms", "70", "--breath-hz", "0.2"})),
        make("o-fps24j", "24 fps, frame times jittered +-8 ms, 74 bpm",
             with(base("4105"), {"--fps", "24", "--time-jitter-ms", "8", "--hr", "74", "--rsa-ms", "70"})),
        make("o-realheart", "a realistic heart: breaths wandering 0.18-0.30 Hz, Mayer wave, 1/f variability",
             with(base("4106"), {"--real-heart", "--hr", "68", "--rsa-ms", "80"})),
        make("o-drift", "light drifting 8% at 0.05 Hz", with(base("4107"), {"--light", "0.08"})),
        make("o-dark", "darker skin (the face's pixels at 0.45)", with(base("4108"), {"--face-gain", "0.45"})),
        make("o-lowlight", "low light (brightness 0.35, noise 3)",
             with(base("4109"), {"--brightness", "0.35", "--noise", "3"})),
        make("o-hr60", "60 bpm, the generator's own face", with(base("4110"), {"--hr", "60", "--rsa-ms", "80"})),
    };
    // The third face: one picture out of a collage of several.
    out[2].face_from = kDlibFaces + "bald_guys.jpg";
    // Left, top, width and height, in the order outside_source hands them to cv::Rect: columns 300
    // to 724 and rows 675 to 1137 of the picture. Index 2 is o-mjpeg720c, so a case put in before
    // it has to move these indices as well.
    const int crop[4] = {300, 675, 425, 463};
    std::copy(std::begin(crop), std::end(crop), out[2].crop);
    return out;
}

// The arguments as flag -> value ("" for a flag without one).
std::map<std::string, std::string> flags_of(const std::vector<std::string>& args) {
    // Dashes inside a name become underscores, as the truth file spells its keys:
    // {"--time-jitter-ms", "8", "--real-heart"} gives time_jitter_ms -> "8" and real_heart -> "".
    // An argument after a flag is its value unless it starts with two dashes, so "-5" still counts
    // as one. A flag given twice keeps its last value.
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) != 0) continue;
        std::string key = args[i].substr(2);
        std::replace(key.begin(), key.end(), '-', '_');
        const bool has_value = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
        out[key] = has_value ? args[++i] : "";
    }
    return out;
}

// Whether the truth file records a video made with `args`: every argument
// given has the value asked for.
bool made_with(const fs::path& truth_file, const std::vector<std::string>& args) {
    // A truth file that is absent, cut short or of another shape throws somewhere below and counts
    // as no match, so the caller goes on looking or makes the video anew.
    try {
        const json t = json::parse(read_text(truth_file));
        const json& made = t.at("args");
        // The comparison goes one way: arguments the truth records beyond those asked for, such as
        // the generator's defaults, are not looked at.
        for (const auto& [key, value] : flags_of(args)) {
            if (!made.contains(key)) return false;
            const json& m = made.at(key);
            if (value.empty()) {
                if (!(m.is_boolean() && m.get<bool>())) return false;
            } else if (m.is_number()) {
                // Numbers are compared as values, so "70" matches 70.0. The tolerance grows with
                // the size: 1e-9 up to 1, and 1.28e-6 for 1280. Text that is no number becomes
                // NaN, which fails the <= and so counts as different.
                const double a = m.get<double>(), b = number(value);
                if (!(std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)))) return false;
            } else if (!(m.is_string() && m.get<std::string>() == value)) {
                return false;
            }
        }
        return t.contains("beats_s") && t.contains("frames");
    } catch (const std::exception&) {
        return false;
    }
}

std::string last_line(const fs::path& file) {
    std::istringstream in(read_text(file));
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

bool exists_nonempty(const fs::path& p) {
    std::error_code ec;
    // The size is asked for only when the file exists. A failed file_size returns the largest
    // value, which is above 0, so the error code has to be tested as well.
    return fs::exists(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// The source video of `name` in `folder` (the generator writes .mkv for
// variable frame times), and its truth file; empty when there is none.
std::pair<fs::path, fs::path> source_in(const fs::path& folder, const std::string& name) {
    const fs::path truth = folder / (name + ".truth.json");
    // An empty folder stands for no cache. Without a truth file both paths come back empty; with a
    // truth but no video only the first does, so callers test the video path.
    if (folder.empty() || !fs::exists(truth)) return {};
    for (const char* ext : {".avi", ".mkv"})
        if (exists_nonempty(folder / (name + ext))) return {folder / (name + ext), truth};
    return {{}, truth};
}

bool is_mjpeg(const fs::path& video) {
    // Goes by the codec in the stream and not by the file's name. A file that cannot be opened
    // reports 0 and so counts as not Motion JPEG.
    cv::VideoCapture cap(video.string(), cv::CAP_FFMPEG);
    const int fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
    return fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') ||
           fourcc == cv::VideoWriter::fourcc('m', 'j', 'p', 'g');
}

void run_or_throw(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                  const std::string& what) {
    std::string error;
    const int code = run_to_files(args, out, err, error);
    // A code below zero means the program did not start or did not exit normally, and `error`
    // tells why; above zero it is the program's own exit status. The last line of its error file,
    // when it has one, is added to the message.
    if (code != 0)
        throw std::runtime_error(what + " failed" + (code < 0 ? ": " + error : " (exit " + std::to_string(code) + ")") +
                                 (err.empty() ? "" : ": " + last_line(err)));
    std::error_code ec;
    // An error file that stays empty is removed, so one left in the folder has something to say.
    if (!err.empty() && fs::file_size(err, ec) == 0) fs::remove(err, ec);
}

// `b` has the frames of `a` at the same times (and `frames` of them, each
// within a millisecond of its time in `times_ms`, the container's
// resolution), the same pictures at the indices `which`. Otherwise says what
// differs.
std::string compare_videos(const fs::path& a, const fs::path& b, std::vector<long> which, long frames,
                           const std::vector<double>& times_ms) {
    cv::VideoCapture ca(a.string(), cv::CAP_FFMPEG), cb(b.string(), cv::CAP_FFMPEG);
    if (!ca.isOpened() || !cb.isOpened()) return "cannot open " + a.string() + " or " + b.string();
    // binary_search below needs the indices in order. Repeated ones do no harm: with two frames
    // the caller's list is {0, 1, 1, 1}.
    std::sort(which.begin(), which.end());
    cv::Mat fa, fb;
    long n = 0;
    for (;; ++n) {
        const bool more_a = ca.read(fa), more_b = cb.read(fb);
        if (more_a != more_b) return "has " + std::string(more_b ? "more" : "fewer") + " frames than the source";
        if (!more_a) break;
        // Both files are read in step. The copy's time has to equal the source's exactly, while
        // the truth gets 1 ms of room: a frame due at 41.667 ms is stored as 42 ms and is off by
        // 0.333.
        const double at = cb.get(cv::CAP_PROP_POS_MSEC), source_at = ca.get(cv::CAP_PROP_POS_MSEC);
        if (at != source_at)
            return "frame " + std::to_string(n) + " comes at " + std::to_string(at) + " ms, in the source at " +
                   std::to_string(source_at);
        if (n >= static_cast<long>(times_ms.size()) || !(std::abs(at - times_ms[static_cast<std::size_t>(n)]) <= 1.0))
            return "frame " + std::to_string(n) + " does not come at its time in the truth";
        // The sizes are compared first because cv::norm throws on pictures of different sizes.
        // NORM_INF is the largest difference of any pixel value, so 0 means the pictures are
        // identical.
        if (std::binary_search(which.begin(), which.end(), n) &&
            (fa.size() != fb.size() || cv::norm(fa, fb, cv::NORM_INF) != 0))
            return "frame " + std::to_string(n) + " differs";
    }
    if (n != frames) return "has " + std::to_string(n) + " frames, not " + std::to_string(frames);
    return "";
}

// The same pictures at `which` (by index: the AVI indexes every frame).
std::string compare_avi(const fs::path& a, const fs::path& b, const std::vector<long>& which, long frames) {
    cv::VideoCapture ca(a.string(), cv::CAP_FFMPEG), cb(b.string(), cv::CAP_FFMPEG);
    if (!ca.isOpened() || !cb.isOpened()) return "cannot open " + a.string() + " or " + b.string();
    // The count is what the container reports, so the whole file need not be read through; the
    // chosen frames are then reached by seeking in both files.
    const long nb = static_cast<long>(cb.get(cv::CAP_PROP_FRAME_COUNT));
    if (nb != frames) return "has " + std::to_string(nb) + " frames, not " + std::to_string(frames);
    for (const long i : which) {
        cv::Mat fa, fb;
        ca.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(i));
        cb.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(i));
        if (!ca.read(fa) || !cb.read(fb)) return "cannot read frame " + std::to_string(i);
        if (fa.size() != fb.size() || cv::norm(fa, fb, cv::NORM_INF) != 0)
            return "frame " + std::to_string(i) + " differs";
    }
    return "";
}

// What a converted copy was made from: the source's path, size and time.
std::string stamp_of(const fs::path& source) {
    // A source that is replaced or written again gets another size or time, so the stamp kept with
    // the old copy no longer matches and the copy is made anew.
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    const auto time = fs::last_write_time(source, ec).time_since_epoch().count();
    return source.string() + " " + std::to_string(size) + " " + std::to_string(time) + "\n";
}

// Where the uncompressed copy of `source` goes in `case_dir`, and the file
// that says what it was made from.
fs::path copy_path(const fs::path& source, const fs::path& case_dir) {
    return case_dir / (source.extension() == ".mkv" ? "video-raw.mkv" : "video-raw.avi");
}
fs::path copy_stamp(const fs::path& case_dir) { return case_dir / "video-raw.from"; }
// Both parts are needed. make_session_video removes the stamp before it starts and writes it after
// the check, so a copy from a run that broke off has no stamp and is refused here.
bool copy_is_there(const fs::path& source, const fs::path& case_dir) {
    return exists_nonempty(copy_path(source, case_dir)) && read_text(copy_stamp(case_dir)) == stamp_of(source);
}

}  // namespace

std::vector<OutsideCase> outside_cases(const fs::path& dir, std::string& error) {
    std::ifstream in(dir / "cases.txt");
    if (!in) {
        error = "cannot read " + (dir / "cases.txt").string();
        return {};
    }
    std::vector<OutsideCase> out;
    for (std::string line; std::getline(in, line);) {
        // Everything from a # on is dropped, so a line that is all comment has no words left and
        // is skipped.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::vector<std::string> w = words_of(line);
        if (w.empty()) continue;
        // Seconds that are no number come out as NaN, and NaN > 0 is false, so they are refused
        // like zero and negative ones. One bad line gives up the whole list.
        if (w.size() < 2 || !(number(w[1]) > 0)) {
            error = (dir / "cases.txt").string() + ": not \"name seconds arguments\": " + line;
            return {};
        }
        OutsideCase c;
        c.name = w[0];
        c.seconds = number(w[1]);
        c.args.assign(w.begin() + 2, w.end());
        // The description is the arguments joined again: "a 60 --hr 70" gives the name "a", 60
        // seconds, the arguments {"--hr", "70"} and the description "--hr 70".
        for (const std::string& a : c.args) c.what += (c.what.empty() ? "" : " ") + a;
        out.push_back(c);
    }
    for (OutsideCase& c : extra_cases()) out.push_back(c);
    return out;
}

std::string outside_missing(const fs::path& dir) {
    std::vector<std::string> packages, other;
    std::string error;
    // Importing the modules tests that this Python can really load them, not just that some
    // package is there. The existence test comes first, so nothing is started without the
    // interpreter.
    const bool python = fs::exists(kPython) && run_to_files({kPython, "-c", "import cv2, numpy"}, {}, {}, error) == 0;
    if (!python) packages.insert(packages.end(), {"python3-opencv", "python3-numpy"});
    if (!fs::exists("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml"))
        packages.push_back("opencv-data");
    if (!fs::exists(kDocFaces + "face_swapped.jpg")) packages.push_back("opencv-doc");
    if (!fs::exists(kDlibFaces + "bald_guys.jpg") || !fs::exists(kDlibFaces + "Tom_Cruise_avp_2014_4.jpg"))
        packages.push_back("libdlib19.1");
    if (!on_path("mkvmerge")) packages.push_back("mkvtoolnix");
    if (!on_path("ffmpeg")) packages.push_back("ffmpeg");
    // Files absent from the generator's folder are reported apart from packages, since installing
    // something does not bring them. The result is empty when nothing is missing in either list.
    for (const char* file : {"make_video.py", "score.py", "cases.txt"})
        if (!fs::exists(dir / file)) other.push_back(file);
    std::string out;
    if (!other.empty()) {
        out = dir.string() + " is not the outside generator's folder (no";
        for (const std::string& f : other) out += " " + f;
        out += ")";
    }
    if (!packages.empty()) {
        std::string list;
        for (const std::string& p : packages) list += " " + p;
        out += std::string(out.empty() ? "" : "; ") +
               "the outside set needs Debian packages that are missing: apt-get install" + list;
    }
    return out;
}

OutsideVideo outside_source(const fs::path& dir, const OutsideCase& c, const fs::path& case_dir, const fs::path& cache,
                            bool may_make) {
    OutsideVideo v;
    fs::create_directories(case_dir);
    const fs::path truth_here = case_dir / (c.name + ".truth.json");
    if (!may_make) {
        // An analysis: the truth of the video the sessions ran on, kept
        // beside them.
        if (!fs::exists(truth_here)) throw std::runtime_error("no truth of this case in " + case_dir.string());
        // The source path stays empty on this way out, so the result serves for reading the truth
        // and not for make_session_video.
        v.truth = truth_here;
        return v;
    }
    std::vector<std::string> args = c.args;
    if (!c.face_from.empty()) {
        // A face out of a picture of several, written once beside the cases.
        const fs::path faces = case_dir.parent_path() / "faces";
        const fs::path face = faces / (c.name + ".png");
        if (!fs::exists(face)) {
            const cv::Mat all = cv::imread(c.face_from, cv::IMREAD_COLOR);
            // The overlap with the picture equals the crop only when the crop lies wholly inside
            // it. Otherwise taking all(crop) would throw an OpenCV error that does not name the
            // picture.
            const cv::Rect crop(c.crop[0], c.crop[1], c.crop[2], c.crop[3]);
            if (all.empty() || (crop & cv::Rect(0, 0, all.cols, all.rows)) != crop)
                throw std::runtime_error("cannot take the face out of " + c.face_from);
            fs::create_directories(faces);
            if (!cv::imwrite(face.string(), all(crop))) throw std::runtime_error("cannot write " + face.string());
        }
        // Added before the search below, so made_with compares the face's path too and a video
        // recorded with another face file is not taken.
        args.insert(args.end(), {"--face", face.string()});
    }
    // Made before with the same arguments: here, or among the kept ones.
    for (const fs::path& folder : {case_dir, cache}) {
        // The case folder is tried before the cache. A truth whose arguments differ is passed
        // over, and if neither folder has a match v.truth stays empty, which is what starts the
        // generator.
        const auto [video, truth] = source_in(folder, c.name);
        if (!video.empty() && made_with(truth, args)) {
            v.source = video;
            v.truth = truth;
            break;
        }
    }
    if (v.truth.empty()) {
        progress(c.name + ": making the video with the outside generator");
        std::vector<std::string> run = {kPython, (dir / "make_video.py").string(),
                                        (case_dir / (c.name + ".avi")).string()};
        run.insert(run.end(), args.begin(), args.end());
        run_or_throw(run, case_dir / "generator.log", case_dir / "generator.err", "the outside generator");
        const auto [video, truth] = source_in(case_dir, c.name);
        if (video.empty()) throw std::runtime_error("the outside generator wrote no video");
        v.source = video;
        v.truth = truth;
        // Its frame-time file is not needed once the times are in the video.
        fs::remove(case_dir / (c.name + ".ts.txt"));
    }
    // The truth stays beside the sessions, wherever the video is kept.
    if (v.truth != truth_here) {
        // Reached when the video came from the cache. A truth left here by a run with other
        // arguments is overwritten, so the one beside the sessions belongs to the video in use.
        fs::copy_file(v.truth, truth_here, fs::copy_options::overwrite_existing);
        v.truth = truth_here;
    }
    return v;
}

double session_video_bytes(const OutsideVideo& v, const fs::path& case_dir, long frames) {
    // No room is needed when make_session_video will use the source itself or finds its copy
    // already made; the two tests mirror the ones there and have to change with them.
    if (is_mjpeg(v.source) || copy_is_there(v.source, case_dir)) return 0;
    cv::VideoCapture cap(v.source.string(), cv::CAP_FFMPEG);
    // Three bytes per pixel, as the copy is bgr24: 640x480 takes 921,600 bytes a frame, so 3600
    // frames come to about 3.3 GB.
    return 3.0 * cap.get(cv::CAP_PROP_FRAME_WIDTH) * cap.get(cv::CAP_PROP_FRAME_HEIGHT) * static_cast<double>(frames);
}

void make_session_video(OutsideVideo& v, const fs::path& case_dir) {
    const std::string name = v.source.stem().string();
    if (is_mjpeg(v.source)) {
        // Motion JPEG is used as it is, and `made` gets no entry: that list takes the copy's path,
        // whether the copy is found or newly made.
        v.video = v.source;
        return;
    }
    // Lossless: an uncompressed copy, as a webcam's raw frames, checked.
    const Truth truth = outside_truth(v.truth);
    const long frames = static_cast<long>(truth.frame_times.size());
    const bool variable = v.source.extension() == ".mkv";
    v.video = copy_path(v.source, case_dir);
    const fs::path stamp = copy_stamp(case_dir);
    if (copy_is_there(v.source, case_dir)) {
        v.made.push_back(v.video);
        return;
    }
    // The old stamp goes before any file is touched. If the work stops anywhere below, what is
    // left carries no stamp and the next run starts over.
    fs::remove(stamp);
    progress(name + ": copying the video to uncompressed frames");
    // ffmpeg writes under another name, so a half-written conversion does not stand under the
    // copy's own name. The extension stays last because ffmpeg picks the container by it.
    const fs::path part = case_dir / (variable ? "video-raw.part.mkv" : "video-raw.part.avi");
    // Every frame as it is (no frame dropped or repeated for a constant
    // rate).
    std::vector<std::string> copy = {"ffmpeg",          "-nostats", "-loglevel", "error",     "-y",          "-i",
                                     v.source.string(), "-map",     "0:v",       "-fps_mode", "passthrough", "-c:v",
                                     "rawvideo",        "-pix_fmt", "bgr24"};
    // Matroska keeps uncompressed BGR only in its compatibility mode; the
    // frame times are then set again from the truth (to the millisecond, as
    // the source has them).
    if (variable) copy.insert(copy.end(), {"-allow_raw_vfw", "1"});
    copy.push_back(part.string());
    // Entered before the programs run, so the caller's `v` names the copy even when a later step
    // throws.
    v.made.push_back(v.video);
    const fs::path log = case_dir / "copy.err";
    run_or_throw(copy, {}, log, "copying " + v.source.string());
    // The first two, the middle and the last picture: 0, 1, 1800 and 3599 of 3600 frames. The last
    // one would show a shift that builds up along the video.
    std::vector<long> which = {0, 1, frames / 2, frames - 1};
    std::string differs;
    if (variable) {
        const fs::path stamps = case_dir / "video-raw.timestamps.txt";
        std::vector<double> times_ms;
        {
            // The stream lives in its own block so that it is flushed and closed before mkvmerge
            // reads the file.
            std::ofstream ts(stamps);
            ts << "# timestamp format v2\n";
            for (double t : truth.frame_times) {
                char buf[32];
                // One line per frame in milliseconds: 0.0417 s is written as 41.700. The list for
                // the later comparison is filled in the same loop, so both hold the frames in the
                // same order.
                std::snprintf(buf, sizeof buf, "%.3f", 1000.0 * t);
                ts << buf << "\n";
                times_ms.push_back(1000.0 * t);
            }
        }
        std::string error;
        const int code = run_to_files({"mkvmerge", "--quiet", "--output", v.video.string(), "--timestamps",
                                       "0:" + stamps.string(), part.string()},
                                      {}, log, error);
        // Both working files go before the exit code is judged, so a failed run does not leave the
        // large one behind.
        fs::remove(stamps);
        fs::remove(part);
        // mkvmerge exits with 1 when it only warned.
        if (code != 0 && code != 1) throw std::runtime_error("timing the copied frames failed: " + last_line(log));
        differs = compare_videos(v.source, v.video, which, frames, times_ms);
    } else {
        // A rename inside one folder moves no data and replaces an older copy of that name.
        fs::rename(part, v.video);
        differs = compare_avi(v.source, v.video, which, frames);
    }
    fs::remove(log);
    if (!differs.empty()) {
        // A copy that fails the check is deleted and gets no stamp, so no later run can take it
        // for a good one.
        fs::remove(v.video);
        throw std::runtime_error("the uncompressed copy of " + v.source.string() +
                                 " is not the same video: " + differs);
    }
    // Written last, once the copy has passed the check: this is what lets copy_is_there accept it
    // next time.
    std::ofstream(stamp) << stamp_of(v.source);
}

Truth outside_truth(const fs::path& truth_file) {
    try {
        const json j = json::parse(read_text(truth_file));
        Truth t;
        t.fps = j.at("fps").get<double>();
        const double seconds = j.at("seconds").get<double>();
        const long frames = j.at("frames").get<long>();
        if (j.contains("frame_times_s")) {
            t.frame_times = j.at("frame_times_s").get<std::vector<double>>();
        } else {
            // Without listed times the frames are evenly spaced from 0: at 30 fps frame 45 is at
            // 1.5 s.
            for (long i = 0; i < frames; ++i) t.frame_times.push_back(static_cast<double>(i) / t.fps);
        }
        t.beat_times = j.at("beats_s").get<std::vector<double>>();
        t.ibis_ms = j.at("ibis_ms").get<std::vector<double>>();
        // Between n beats lie n - 1 intervals, so 100 beats need at least 99. The error thrown
        // here is caught below and gets the file's name like the others.
        if (t.frame_times.empty() || t.beat_times.size() < 2 || t.ibis_ms.size() < t.beat_times.size() - 1)
            throw std::runtime_error("no frames or too few beats");
        // Breaths: given (a wandering breath), or one every 1 / breath_hz s
        // (the generator measures each breath's swing over the same spans).
        if (j.contains("breaths_s")) {
            t.breath_starts = j.at("breaths_s").get<std::vector<double>>();
        } else {
            t.breath_hz = j.at("breath_hz").get<double>();
            const double length = 1.0 / t.breath_hz;
            // The start at 0 and one that falls exactly on the end both count: at 0.25 Hz a breath
            // lasts 4 s, and 120 s give k = 0 to 30, so 31 starts.
            for (int k = 0; k <= static_cast<int>(std::floor(seconds / length)); ++k)
                t.breath_starts.push_back(k * length);
        }
        t.breath_swing_ms = breath_swings(t.breath_starts, t.beat_times, t.ibis_ms, 2);
        t.rsa_rule = Truth::RsaRule::outside;
        t.rsa_window = kOutsideRsaWindowS;
        return t;
    } catch (const std::exception& e) {
        // Bad JSON, a missing key, a wrong type and the check above all end here, so callers have
        // one kind of error to handle and it names the file.
        throw std::runtime_error("cannot read the outside truth " + truth_file.string() + ": " + e.what());
    }
}

// Does not throw when the scorer fails: the returned text is then a sentence about the failure, in
// place of the scorer's last line of output. Both output files go beside the csv.
std::string outside_score(const fs::path& dir, const fs::path& csv, const fs::path& truth_file, double settle_s) {
    const fs::path out = csv.parent_path() / "outside-score.json";
    std::string error;
    char warmup[32];
    // %g writes the shortest usual form: 20.0 becomes "20" and 2.5 stays "2.5".
    std::snprintf(warmup, sizeof warmup, "%g", settle_s);
    const int code =
        run_to_files({kPython, (dir / "score.py").string(), csv.string(), truth_file.string(), "--warmup", warmup}, out,
                     csv.parent_path() / "outside-score.err", error);
    if (code != 0)
        return "the outside scorer failed" + (code < 0 ? ": " + error : " (exit " + std::to_string(code) + ")");
    // Removed after a success only, so after a failure the scorer's own messages can still be read
    // there.
    fs::remove(csv.parent_path() / "outside-score.err");
    return last_line(out);
}

}  // namespace accuracy
