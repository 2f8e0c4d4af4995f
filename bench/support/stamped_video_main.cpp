// Makes the numbered pulse video that the session benchmarks play
// (bench_support.h, stamped_video), in a process of its own:
//
//   corvane_stamped_video --dir DIR --seconds N --size WxH --chroma 420|422|444
//
// It writes the video to a temporary name in DIR and renames it when whole.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "bench/support/bench_support.h"
#include "capture/jpeg_codec.h"
#include "synthetic/synthetic_video.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// An AVI file of Motion JPEG frames already encoded, written as they come:
// the container that cameras' recordings and the image library use.
class MjpegAviWriter {
public:
    // Throws std::runtime_error when the file cannot be made.
    MjpegAviWriter(const std::filesystem::path& path, cv::Size size, int fps);
    ~MjpegAviWriter();
    MjpegAviWriter(const MjpegAviWriter&) = delete;
    MjpegAviWriter& operator=(const MjpegAviWriter&) = delete;
    // Appends one encoded picture as its own chunk and notes where it lies; nothing can find the
    // frames by index until close() has run, so call this once per frame and close() last.
    void write(const std::vector<std::uint8_t>& jpeg);
    // Writes the index and the sizes; throws when the file could not be
    // written whole.
    void close();

private:
    void word(std::uint32_t v);
    void tag(const char* fourcc);
    void patch(std::streamoff at, std::uint32_t v);
    std::ofstream out_;
    cv::Size size_;
    std::streamoff movi_ = 0;  // where the frames' list names itself
    // Size in bytes of the biggest frame so far, without its chunk header; close() derives the
    // suggested buffer sizes from it.
    std::uint32_t largest_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index_;  // offset from movi_, size
};

// ---------------------------------------------------------------- AVI

constexpr std::uint32_t kAviHasIndex = 0x10;
// Each Motion JPEG frame decodes without its neighbours, so close() gives this flag to every index
// entry.
constexpr std::uint32_t kIndexKeyFrame = 0x10;

// Lays down the whole header with zeros where a value depends on the frames. close() patches those
// places by fixed offset, so adding, removing or reordering a word here shifts 48, 60, 140 and 144
// and breaks it.
MjpegAviWriter::MjpegAviWriter(const fs::path& path, cv::Size size, int fps)
    : out_(path, std::ios::binary | std::ios::trunc), size_(size) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    const auto w = static_cast<std::uint32_t>(size.width), h = static_cast<std::uint32_t>(size.height);
    tag("RIFF");
    word(0);  // patched at close
    tag("AVI ");
    tag("LIST");
    // Bytes from the "hdrl" tag to the end of the stream format, 192 in all: the list's own tag
    // and size are not counted, while each inner chunk adds 8 for its own.
    word(4 + 8 + 56 + 8 + 4 + 8 + 56 + 8 + 40);
    tag("hdrl");
    tag("avih");
    word(56);
    // Microseconds per frame in whole numbers, so 30 fps becomes 33333; the exact rate is the
    // stream header's rate over scale, 30 / 1. An fps of 0 would divide by zero here.
    word(static_cast<std::uint32_t>(1000000 / fps));
    word(0);  // bytes per second
    word(0);  // padding granularity
    word(kAviHasIndex);
    word(0);  // frames: patched at close (offset 48)
    word(0);  // initial frames
    word(1);  // streams
    word(0);  // suggested buffer: patched at close (offset 60)
    word(w);
    word(h);
    for (int i = 0; i < 4; ++i) word(0);
    tag("LIST");
    word(4 + 8 + 56 + 8 + 40);
    tag("strl");
    tag("strh");
    word(56);
    tag("vids");
    tag("MJPG");
    word(0);  // flags
    word(0);  // priority, language
    word(0);  // initial frames
    word(1);  // scale
    word(static_cast<std::uint32_t>(fps));
    word(0);            // start
    word(0);            // length: patched at close (offset 140)
    word(0);            // suggested buffer: patched at close (offset 144)
    word(0xFFFFFFFFu);  // quality
    word(0);            // sample size
    word(0);            // frame rectangle: left, top
    // Two 16-bit fields in one word, right edge low and bottom edge high: 640x480 gives 640 + 480
    // * 65536 = 31457920.
    word(w | (h << 16));
    tag("strf");
    word(40);
    word(40);
    word(w);
    word(h);
    word(1 | (24 << 16));  // planes, bits per pixel
    tag("MJPG");
    word(w * h * 3);
    for (int i = 0; i < 4; ++i) word(0);
    tag("LIST");
    word(0);  // patched at close
    // The header before this point is 220 bytes long, so movi_ is 220 and the list's size word
    // sits 4 bytes before it, at 216.
    movi_ = out_.tellp();
    tag("movi");
}

// Reached without close() when an exception unwinds: the file is let go with no index and its
// sizes still zero.
MjpegAviWriter::~MjpegAviWriter() {
    if (out_.is_open()) out_.close();
}

// Shifts the bytes out lowest first, the order RIFF wants, whatever the byte order of the machine.
void MjpegAviWriter::word(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out_.write(b, 4);
}

void MjpegAviWriter::tag(const char* fourcc) { out_.write(fourcc, 4); }

// Overwrites one word in place and returns to the end, so that appending can go on as if nothing
// had happened.
void MjpegAviWriter::patch(std::streamoff at, std::uint32_t v) {
    const std::streamoff end = out_.tellp();
    out_.seekp(at);
    word(v);
    out_.seekp(end);
}

void MjpegAviWriter::write(const std::vector<std::uint8_t>& jpeg) {
    const std::streamoff at = out_.tellp();
    // Keeps offsets and sizes well inside 32 bits. The 16 MiB held back from 2 GiB leaves room for
    // the index, which takes 16 bytes per frame.
    if (at + static_cast<std::streamoff>(jpeg.size()) > (std::streamoff{1} << 31) - (std::streamoff{1} << 24))
        throw std::runtime_error("a Motion JPEG AVI file is kept below 2 GB");
    const auto bytes = static_cast<std::uint32_t>(jpeg.size());
    // Offsets count from the "movi" tag, not from the start of the file: the first frame's chunk
    // at 224 is entered as 4.
    index_.emplace_back(static_cast<std::uint32_t>(at - movi_), bytes);
    largest_ = std::max(largest_, bytes);
    tag("00dc");
    word(bytes);
    out_.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    // Chunks start on even offsets. The padding byte is left out of the chunk's size but does
    // count in the list's: a frame of 101 bytes takes 8 + 101 + 1 = 110.
    if (bytes % 2 != 0) out_.put('\0');
}

void MjpegAviWriter::close() {
    // Taken before the index is written, because the index follows the frames' list and is no part
    // of its size.
    const std::streamoff movi_end = out_.tellp();
    tag("idx1");
    word(static_cast<std::uint32_t>(16 * index_.size()));
    for (const auto& [offset, bytes] : index_) {
        tag("00dc");
        word(kIndexKeyFrame);
        word(offset);
        word(bytes);
    }
    const std::streamoff end = out_.tellp();
    // A RIFF size leaves out its own tag and size word, hence the 8; the two buffer sizes below
    // add 8 so that a frame fits with its chunk header.
    patch(4, static_cast<std::uint32_t>(end - 8));
    patch(48, static_cast<std::uint32_t>(index_.size()));
    patch(60, largest_ + 8);
    patch(140, static_cast<std::uint32_t>(index_.size()));
    patch(144, largest_ + 8);
    patch(movi_ - 4, static_cast<std::uint32_t>(movi_end - movi_));
    out_.close();
    // A failed stream stays failed, so this one check, made after the last flush, also catches
    // errors from every earlier write.
    if (!out_) throw std::runtime_error("the Motion JPEG AVI file could not be written whole");
}

// ---------------------------------------------------------------- the video

void make(const fs::path& dir, double seconds, cv::Size video, Chroma chroma) {
    const fs::path path = stamped_video_path(dir, seconds, video, chroma);
    // Truncated to whole frames: 20 s asked for gives (20 + 5) * 30 = 750.
    const int frames = static_cast<int>((seconds + 5) * 30);
    std::printf("generating %.0f s of %dx%d pulse video%s...\n", seconds + 5, video.width, video.height,
                stamped_video_suffix(chroma).c_str());
    std::fflush(stdout);
    synth::PulseVideoOptions o;
    o.seconds = 4;
    o.width = video.width;
    o.height = video.height;
    const synth::PulseVideo pulse(o);
    // The few seconds of pulse are rendered once and held in memory; the loops below go round them
    // by frame number modulo their count.
    std::vector<cv::Mat> picture;
    for (int i = 0; i < pulse.frame_count(); ++i) picture.push_back(pulse.frame(i));
    const fs::path part = path.string() + ".part.avi";
    if (chroma != Chroma::k420) {
        MjpegAviWriter writer(part, pulse.frame_size(), static_cast<int>(std::lround(o.fps)));
        const auto sampling = chroma == Chroma::k422 ? capture::ChromaSampling::k422 : capture::ChromaSampling::k444;
        for (int i = 0; i < frames; ++i) {
            // A cv::Mat copy shares its pixels, so without clone() the stamp would be drawn into
            // the stored picture that later rounds use again.
            cv::Mat f = picture[static_cast<std::size_t>(i) % picture.size()].clone();
            stamp(f, i, video);
            writer.write(capture::encode_jpeg(f, 90, sampling));
        }
        // Must be called by hand, since the destructor writes no index; if it throws, the rename
        // below is not reached.
        writer.close();
    } else {
        cv::VideoWriter writer(part.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), o.fps,
                               pulse.frame_size(), {cv::VIDEOWRITER_PROP_QUALITY, 90});
        if (!writer.isOpened()) throw std::runtime_error("cannot write " + part.string());
        for (int i = 0; i < frames; ++i) {
            cv::Mat f = picture[static_cast<std::size_t>(i) % picture.size()].clone();
            stamp(f, i, video);
            writer.write(f);
        }
    }
    // Both writers have gone out of scope by now, so the library's has finished its file too. The
    // two names share a directory, so the finished video appears under its final name in one step.
    fs::rename(part, path);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    std::string dir, size = "640x480", chroma_text = "420";
    double seconds = 20;
    try {
        // Takes flags and values in pairs; a flag given twice keeps its last value, and a lone
        // last argument is left for the check after the loop.
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i], value = argv[i + 1];
            if (flag == "--dir")
                dir = value;
            else if (flag == "--seconds")
                seconds = std::stod(value);
            else if (flag == "--size")
                size = value;
            else if (flag == "--chroma")
                chroma_text = value;
            else
                throw std::invalid_argument("unknown option " + flag);
        }
        // The program's name plus whole pairs makes argc odd. With "--dir d --size" it is 4, and
        // the message names --size.
        if (argc % 2 == 0) throw std::invalid_argument(std::string("a value is missing after ") + argv[argc - 1]);
        const std::optional<cv::Size> video = bench::size_from_text(size);
        if (!video) throw std::invalid_argument("--size wants WxH, not " + size);
        const auto chroma = bench::chroma_from_text(chroma_text);
        if (!chroma) throw std::invalid_argument("--chroma wants 420, 422 or 444, not " + chroma_text);
        if (dir.empty()) throw std::invalid_argument("--dir is missing");
        // Written as a negation so that NaN, which std::stod accepts, is refused as well.
        if (!(seconds > 0)) throw std::invalid_argument("--seconds wants a positive number");
        bench::make(dir, seconds, *video, *chroma);
        return 0;
    } catch (const std::exception& e) {
        // Bad options and failed writes both end here, with the reason on stderr and exit status 1
        // for the calling process.
        std::fprintf(stderr, "corvane_stamped_video: %s\n", e.what());
        return 1;
    }
}
