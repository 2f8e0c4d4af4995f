// The shared-memory virtual-camera writer: the queue layout it creates, the
// frames a reader in another process gets back through the camera filter's
// own conversion, its pacing, and that it leaves nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "virtual_camera/writer/queue_writer.h"
#include "virtual_camera/writer/vcam_writer.h"
#include "host/clock.h"
#include "host/process.h"
#include "host/queue.h"
#include "virtual_camera/common/nv12.h"
#include "virtual_camera/common/queue_view.h"
#include "virtual_camera/common/shared_queue.h"
#include "tests/support/hang_limit.h"

namespace {

using corvane::vcam::QueueHeader;

constexpr double kWait = test_support::hang_limit(30.0);  // upper bound only

bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

// Reads frames from the named queue as the camera filter does: waits for a
// new frame index, converts that slot's picture with the filter's NV12
// conversion at the queue's own size, and sends (index, BGR picture) back.
class QueueReader final : public host::Process {
public:
    static constexpr const char* ROLE = "test.VcamQueueReader";
    QueueReader(std::string name, std::int64_t frames, host::QueuePtr out)
        : name(std::move(name)), frames(frames), out(std::move(out)) {}

    void run() override {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) throw std::runtime_error("cannot open " + name);
        struct stat st {};
        ::fstat(fd, &st);
        void* base = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (base == MAP_FAILED) throw std::runtime_error("cannot map " + name);
        const corvane::vcam::QueueView view{static_cast<const std::uint8_t*>(base), static_cast<std::size_t>(st.st_size)};

        std::uint32_t last = 0;
        std::optional<corvane::vcam::QueueSlots> slots;
        for (std::int64_t got = 0; got < frames;) {
            const QueueHeader h = corvane::vcam::SnapshotHeader(view);
            if (h.state != corvane::vcam::kQueueStateReady || h.frame_index == last || h.frame_index == 0) {
                host::clock().sleep(0.001);
                continue;
            }
            if (!slots) slots = corvane::vcam::LocateSlots(view, h);
            const std::uint8_t* picture = corvane::vcam::FramePicture(view, *slots, h);
            if (picture == nullptr) throw std::runtime_error("frame outside the mapping");
            cv::Mat bgra(h.cy, h.cx, CV_8UC4);
            corvane::vcam::ConvertNV12ToBGRA(picture, h.cx, h.cy, bgra.data, h.cx, h.cy, h.cx * 4);
            cv::Mat bgr;
            cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
            out->put(host::tuple(static_cast<std::int64_t>(h.frame_index), bgr));
            last = h.frame_index;
            ++got;
        }
        ::munmap(base, st.st_size);
    }
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override {
        w.args().set("name", name);
        w.args().set("frames", frames);
        w.args().set("out", out->save(w));
    }

    std::string name;
    std::int64_t frames;
    host::QueuePtr out;
};

[[maybe_unused]] const bool registered = [] {
    host::register_worker_role(QueueReader::ROLE, [](host::ArgReader& r) {
        return std::make_unique<QueueReader>(r.args().at("name").as_text(), r.args().at("frames").as_int(),
                                             host::load_queue(r, r.args().at("out")));
    });
    return true;
}();

// An RGB picture of 2 x 2 blocks, each one random colour (the queue keeps
// one chroma sample per block).
cv::Mat block_picture(int width, int height, unsigned seed) {
    cv::Mat small(height / 2, width / 2, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat out;
    cv::resize(small, out, {width, height}, 0, 0, cv::INTER_NEAREST);
    return out;
}

cv::Mat random_picture(int width, int height, unsigned seed) {
    cv::Mat out(height, width, CV_8UC3);
    cv::RNG(seed).fill(out, cv::RNG::UNIFORM, 0, 256);
    return out;
}

double max_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(VcamWriter, CreatesTheQueueLayoutTheFilterReads) {
    const std::string name = corvane::vcam::new_queue_name();
    corvane::vcam::WindowsVirtualCamera cam(640, 360, 30, name);
    EXPECT_EQ(cam.backend(), std::optional<std::string>("OBSVirtualCamVideo shared memory"));
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner only

    const auto layout = corvane::vcam::PlanQueueLayout(640, 360);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), layout.mapping_bytes);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    QueueHeader h{};
    ASSERT_EQ(::pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.state, corvane::vcam::kQueueStateReady);
    EXPECT_EQ(h.frame_index, 0u);  // nothing written yet
    EXPECT_EQ(h.cx, 640);
    EXPECT_EQ(h.cy, 360);
    EXPECT_EQ(h.interval, 333333u);
    // Named, so that a reader can tell whether the writer still runs.
    EXPECT_EQ(h.writer_process, static_cast<std::uint32_t>(::getpid()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.slot_offset[i], layout.slot_offset[i]);

    cam.send(block_picture(640, 360, 1));
    cam.send(block_picture(640, 360, 2));
    ASSERT_EQ(::pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.frame_index, 2u);
    ::close(fd);

    cam.close();
    EXPECT_FALSE(shm_exists(name));
    EXPECT_THROW(cam.send(block_picture(640, 360, 3)), std::runtime_error);
    cam.close();  // again: nothing happens
}

TEST(VcamWriter, AReaderInAnotherProcessGetsThePublishedFramesMirrored) {
    const std::string name = corvane::vcam::new_queue_name();
    corvane::vcam::WindowsVirtualCamera cam(640, 360, 30, name);
    auto out = std::make_shared<host::Queue>();
    QueueReader reader(name, 5, out);
    reader.start();

    for (int i = 0; i < 4; ++i) {
        const cv::Mat published = block_picture(640, 360, 100 + i);
        cam.send(published);
        const host::Value got = out->get(true, kWait);
        EXPECT_EQ(got.items()[0], host::Value(i + 1));
        // The filter shows the picture mirrored (so that a mirroring preview
        // reads it the right way round); undo that and compare colours.
        cv::Mat expected;
        cv::cvtColor(published, expected, cv::COLOR_RGB2BGR);
        cv::flip(expected, expected, 1);
        EXPECT_LE(max_difference(got.items()[1].as_image(), expected), 2.0) << "frame " << i;
    }

    // A picture of another size is fitted with its aspect kept: 320x240
    // becomes 480x360, centred between black bands of 80 columns.
    const cv::Mat small(240, 320, CV_8UC3, cv::Scalar(200, 40, 90));
    cam.send(small);
    const cv::Mat got = out->get(true, kWait).items()[1].as_image();
    EXPECT_LE(max_difference(got(cv::Rect(82, 0, 476, 360)), cv::Mat(360, 476, CV_8UC3, cv::Scalar(90, 40, 200))), 2.0);
    EXPECT_EQ(cv::countNonZero(got(cv::Rect(0, 0, 80, 360)).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(got(cv::Rect(560, 0, 80, 360)).reshape(1)), 0);

    reader.join(kWait);
    EXPECT_EQ(reader.exitcode(), 0);
}

TEST(VcamWriter, EveryFlatColourComesBackWithinTwoLevels) {
    // Through the filter's own pixel conversion, for a 2 x 2 block of one
    // colour: every 5th level of each channel and the extremes.
    std::vector<int> levels;
    for (int v = 0; v < 256; v += 5) levels.push_back(v);
    levels.push_back(255);
    cv::Mat block(2, 2, CV_8UC3);
    std::uint8_t nv12[6];
    int worst = 0;
    for (int r : levels)
        for (int g : levels)
            for (int b : levels) {
                block.setTo(cv::Scalar(r, g, b));
                corvane::vcam::rgb_to_nv12(block, 2, 2, nv12);
                for (int k = 0; k < 4; ++k) {
                    const std::uint32_t p = corvane::vcam::Nv12ToBgra(nv12[k], nv12[4], nv12[5]);
                    worst = std::max({worst, std::abs(static_cast<int>(p & 255) - b),
                                      std::abs(static_cast<int>((p >> 8) & 255) - g),
                                      std::abs(static_cast<int>((p >> 16) & 255) - r)});
                }
            }
    EXPECT_LE(worst, 2);
}

std::vector<std::uint8_t> nv12_of(const cv::Mat& picture, bool bgr, cv::Size queue) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(queue.area()) * 3 / 2);
    if (bgr) {
        corvane::vcam::bgr_to_nv12(picture, queue.width, queue.height, out.data());
    } else {
        corvane::vcam::rgb_to_nv12(picture, queue.width, queue.height, out.data());
    }
    return out;
}

TEST(VcamWriter, ACameraPictureGivesTheBytesOfItsRgbCopyAtEverySize) {
    // The camera's BGR picture is converted without an RGB copy and, when it
    // is larger than the queue, scaled a band of rows at a time: the bytes
    // are those of its RGB copy scaled whole.
    struct Case {
        cv::Size picture, queue;
    };
    const Case cases[] = {
        {{1280, 720}, {1280, 720}},   // the queue's size: converted where it lies
        {{1920, 1080}, {1280, 720}},  // 3 rows to 2, in bands
        {{2560, 1440}, {1280, 720}},  // 2 to 1
        {{3840, 2160}, {1280, 720}},  // 3 to 1
        {{1000, 562}, {640, 360}},    // no band of a few rows fits: scaled whole
        {{1920, 1200}, {1280, 720}},  // narrower: between black bands
        {{640, 480}, {1280, 720}},    // smaller: enlarged between black bands
    };
    for (const Case& c : cases) {
        const cv::Mat bgr = block_picture(c.picture.width, c.picture.height, 7);
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        EXPECT_TRUE(nv12_of(bgr, true, c.queue) == nv12_of(rgb, false, c.queue))
            << c.picture << " into " << c.queue;
    }
    cv::Mat grey(32, 64, CV_8UC1);
    std::vector<std::uint8_t> out(64 * 48);
    EXPECT_THROW(corvane::vcam::bgr_to_nv12(grey, 64, 32, out.data()), std::invalid_argument);
}

TEST(VcamWriter, AWidePictureGivesTheBytesOfItsPartsConvertedApart) {
    // Each pixel's luma and each 2 x 2 block's chroma depend on those pixels
    // alone, and the rows are converted a piece at a time: a picture of any
    // width gives the bytes of its left and right parts converted apart,
    // wherever the parts meet.
    const int width = 1286, rows = 4;
    cv::Mat bgr(rows, width, CV_8UC3);
    cv::RNG(7).fill(bgr, cv::RNG::UNIFORM, 0, 256);
    auto convert = [&](int from, int to) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(to - from) * rows * 3 / 2);
        const cv::Mat part = bgr.colRange(from, to);
        corvane::vcam::bgr_to_nv12_rows(part.ptr<std::uint8_t>(0), part.step[0], to - from, rows, out.data(),
                                        out.data() + static_cast<std::size_t>(to - from) * rows);
        return out;
    };
    const std::vector<std::uint8_t> whole = convert(0, width);
    for (int cut : {2, 200, 510, 512, 514, 1024, 1284}) {
        const std::vector<std::uint8_t> left = convert(0, cut), right = convert(cut, width);
        std::vector<std::uint8_t> joined;
        // Luma rows, then chroma rows, each left part then right part.
        for (int r = 0; r < rows + rows / 2; ++r) {
            joined.insert(joined.end(), left.begin() + r * cut, left.begin() + (r + 1) * cut);
            joined.insert(joined.end(), right.begin() + r * (width - cut), right.begin() + (r + 1) * (width - cut));
        }
        EXPECT_TRUE(joined == whole) << "parts meeting at " << cut;
    }
}

TEST(VcamWriter, APictureShrunkByThreeToTwoHasTheBytesOfItsAreaScaledCopy) {
    // Every pixel its own level, so that each output pixel mixes four
    // different source pixels; sides that are not a whole number of blocks
    // of any kind, and the camera's usual size.
    const cv::Size queues[] = {{1280, 720}, {2, 2}, {34, 18}, {1002, 6}};
    for (const cv::Size& queue : queues) {
        cv::Mat bgr(queue.height * 3 / 2, queue.width * 3 / 2, CV_8UC3);
        cv::RNG(queue.area()).fill(bgr, cv::RNG::UNIFORM, 0, 256);
        cv::Mat scaled;
        cv::resize(bgr, scaled, queue, 0, 0, cv::INTER_AREA);
        EXPECT_TRUE(nv12_of(bgr, true, queue) == nv12_of(scaled, true, queue)) << queue;
    }
    // Extremes next to each other: the weighted sums reach their ends, in a
    // row too short for a vector and in one of whole vectors.
    for (const cv::Size& queue : {cv::Size(4, 4), cv::Size(64, 4)}) {
        cv::Mat stripes(queue.height * 3 / 2, queue.width * 3 / 2, CV_8UC3, cv::Scalar::all(0));
        for (int x = 0; x < stripes.cols; x += 2) stripes.col(x).setTo(cv::Scalar::all(255));
        cv::Mat scaled;
        cv::resize(stripes, scaled, queue, 0, 0, cv::INTER_AREA);
        EXPECT_TRUE(nv12_of(stripes, true, queue) == nv12_of(scaled, true, queue)) << queue;
    }
}

TEST(VcamWriter, TheLoopsBuiltForThisProcessorGiveTheBytesOfThePlainOnes) {
    // Every colour once (each 2 x 2 block mixing four of them), at the
    // queue's size in both channel orders; a random camera picture through
    // each way to the queue's size: shrunk three to two, and enlarged
    // between black bands; and pictures of random pixels whose rows do not
    // end on a whole vector, as they are and shrunk three to two.
    cv::Mat every(4096, 4096, CV_8UC3);
    for (int y = 0; y < every.rows; ++y)
        for (int x = 0; x < every.cols; ++x) {
            const int i = y * every.cols + x;
            every.at<cv::Vec3b>(y, x) = cv::Vec3b(i & 255, (i >> 8) & 255, (i >> 16) & 255);
        }
    struct Case {
        const char* what;
        cv::Mat picture;
        bool bgr;
        cv::Size queue;
    };
    const Case cases[] = {
        {"every colour, BGR", every, true, every.size()},
        {"every colour, RGB", every, false, every.size()},
        {"camera 1920x1080", block_picture(1920, 1080, 3), true, {1280, 720}},
        {"camera 640x480", block_picture(640, 480, 5), true, {1280, 720}},
        {"camera 1280x720, RGB", block_picture(1280, 720, 9), false, {1280, 720}},
        {"random 1286x6, RGB", random_picture(1286, 6, 11), false, {1286, 6}},
        {"random 1286x6", random_picture(1286, 6, 13), true, {1286, 6}},
        {"random 1929x9 shrunk", random_picture(1929, 9, 15), true, {1286, 6}},
        {"random 30x4", random_picture(30, 4, 17), true, {30, 4}},
    };
    for (const Case& c : cases) {
        corvane::vcam::use_plain_nv12_loops(true);
        const std::vector<std::uint8_t> plain = nv12_of(c.picture, c.bgr, c.queue);
        corvane::vcam::use_plain_nv12_loops(false);
        EXPECT_TRUE(nv12_of(c.picture, c.bgr, c.queue) == plain) << c.what;
    }
}

// The queue's NV12 picture back in BGR, through the filter's conversion.
cv::Mat bgr_of_nv12(const std::vector<std::uint8_t>& nv12, cv::Size size) {
    cv::Mat out(size, CV_8UC3);
    const std::uint8_t* chroma = nv12.data() + size.area();
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const std::uint8_t* uv = chroma + static_cast<std::size_t>(y / 2) * size.width + (x / 2) * 2;
            const std::uint32_t p =
                corvane::vcam::Nv12ToBgra(nv12[static_cast<std::size_t>(y) * size.width + x], uv[0], uv[1]);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(p & 255, (p >> 8) & 255, (p >> 16) & 255);
        }
    return out;
}

TEST(VcamWriter, ASmallerPictureIsEnlargedInPlaceBetweenBlackBands) {
    // A picture smaller than the queue is converted at its own size and its
    // planes enlarged: it shows what enlarging the colour picture shows,
    // where that lies, within the few levels the chroma's blocks move a
    // smooth picture, and black around it.
    struct Case {
        cv::Size picture, queue;
    };
    const Case cases[] = {
        {{640, 480}, {1280, 720}}, {{320, 240}, {640, 360}}, {{200, 300}, {640, 360}}, {{480, 270}, {1280, 720}}};
    for (const Case& c : cases) {
        cv::Mat bgr(c.picture, CV_8UC3);
        for (int y = 0; y < bgr.rows; ++y)
            for (int x = 0; x < bgr.cols; ++x)
                bgr.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(static_cast<std::uint8_t>(30 + 180 * x / bgr.cols),
                              static_cast<std::uint8_t>(220 - 180 * y / bgr.rows),
                              static_cast<std::uint8_t>(40 + 90 * (x + y) / (bgr.cols + bgr.rows)));
        const double s = std::min(static_cast<double>(c.queue.width) / c.picture.width,
                                  static_cast<double>(c.queue.height) / c.picture.height);
        const cv::Size placed(static_cast<int>(std::lround(c.picture.width * s)),
                              static_cast<int>(std::lround(c.picture.height * s)));
        const cv::Rect at(((c.queue.width - placed.width) / 2) & ~1, ((c.queue.height - placed.height) / 2) & ~1,
                          placed.width, placed.height);
        cv::Mat expected(c.queue, CV_8UC3, cv::Scalar::all(0));
        cv::Mat inside = expected(at);
        cv::resize(bgr, inside, at.size(), 0, 0, cv::INTER_LINEAR);
        for (const bool as_bgr : {true, false}) {
            cv::Mat picture = bgr;
            if (!as_bgr) cv::cvtColor(bgr, picture, cv::COLOR_BGR2RGB);
            // Into a frame that still holds an earlier picture, as a slot of
            // the queue does.
            std::vector<std::uint8_t> nv12(static_cast<std::size_t>(c.queue.area()) * 3 / 2, 200);
            corvane::vcam::Nv12Converter().convert(picture, as_bgr, c.queue.width, c.queue.height, nv12.data());
            const cv::Mat got = bgr_of_nv12(nv12, c.queue);
            // One sample in from the picture's edges, where the bands' black
            // shares a chroma block with it.
            const cv::Rect inner(at.x + 2, at.y + 2, at.width - 4, at.height - 4);
            EXPECT_LE(max_difference(got(inner), expected(inner)), 4.0) << c.picture << " into " << c.queue;
            cv::Mat outside = got.clone();
            outside(at).setTo(cv::Scalar::all(0));
            EXPECT_LE(max_difference(outside, cv::Mat(c.queue, CV_8UC3, cv::Scalar::all(0))), 2.0)
                << c.picture << " into " << c.queue;
        }
    }
}

TEST(VcamWriter, AWriterKeepsNothingOfAnEarlierPictureOfAnotherSize) {
    // The writer keeps its working pictures from frame to frame; a picture
    // that lies elsewhere between the black bands must not show what an
    // earlier one left there.
    const cv::Size queue(640, 360);
    const cv::Size sizes[] = {{320, 240}, {640, 400}, {960, 540}, {320, 240}, {640, 360}, {200, 300}};
    corvane::vcam::Nv12Converter kept;
    unsigned seed = 1;
    for (const cv::Size& size : sizes) {
        const cv::Mat bgr = block_picture(size.width, size.height, ++seed);
        std::vector<std::uint8_t> got(static_cast<std::size_t>(queue.area()) * 3 / 2);
        kept.convert(bgr, true, queue.width, queue.height, got.data());
        EXPECT_TRUE(got == nv12_of(bgr, true, queue)) << size;
    }
}

TEST(VcamWriter, RefusesWhatItCannotWriteAndLeavesNothingBehind) {
    struct Case {
        int width, height;
        double fps;
    };
    const Case bad[] = {{0, 360, 30}, {641, 360, 30}, {640, 361, 30}, {-2, 2, 30}, {10000, 10, 30}, {640, 360, 0}};
    for (const Case& k : bad) {
        const std::string name = corvane::vcam::new_queue_name();
        EXPECT_THROW(corvane::vcam::WindowsVirtualCamera(k.width, k.height, k.fps, name), std::invalid_argument)
            << k.width << "x" << k.height << "@" << k.fps;
        EXPECT_FALSE(shm_exists(name));
    }
    corvane::vcam::WindowsVirtualCamera cam(64, 32, 30, corvane::vcam::new_queue_name());
    EXPECT_THROW(cam.send(cv::Mat(32, 64, CV_8UC1)), std::invalid_argument);
}

TEST(VcamWriter, AnObjectOfTheSameNameIsNeitherUsedNorRemoved) {
    const std::string name = corvane::vcam::new_queue_name();
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "foreign", 7), 7);
    EXPECT_THROW(corvane::vcam::WindowsVirtualCamera(640, 360, 30, name), std::runtime_error);
    char text[8] = {};
    EXPECT_EQ(::pread(fd, text, 7, 0), 7);
    EXPECT_STREQ(text, "foreign");
    ::close(fd);
    ::shm_unlink(name.c_str());
}

TEST(VcamWriter, AFailureAfterCreatingTheObjectRemovesIt) {
    // With a file size limit the object can be created but not sized; in a
    // child process, so that the limit stays there.
    const std::string name = corvane::vcam::new_queue_name();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        try {
            corvane::vcam::WindowsVirtualCamera cam(640, 360, 30, name);
            code = 2;  // opened despite the limit
        } catch (const std::runtime_error&) {
            code = shm_exists(name) ? 3 : 0;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(shm_exists(name));
}

TEST(VcamWriter, ClosingOrDroppingRemovesTheObject) {
    std::string name;
    {
        corvane::vcam::WindowsVirtualCamera cam(64, 32, 30);
        name = cam.queue_name();
        EXPECT_TRUE(shm_exists(name));
    }
    EXPECT_FALSE(shm_exists(name));
}

TEST(VcamWriter, AQueueLeftByAWriterThatDiedIsRemovedAtTheNextOpen) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its pid now names no process
    const std::string dead = "/OBSVirtualCamVideo." + std::to_string(child) + ".0";
    const std::string live = "/OBSVirtualCamVideo." + std::to_string(::getpid()) + ".999999";
    for (const std::string& name : {dead, live}) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    {
        corvane::vcam::WindowsVirtualCamera cam(64, 32, 30);
        EXPECT_FALSE(shm_exists(dead));
        EXPECT_TRUE(shm_exists(live));
    }
    ::shm_unlink(live.c_str());
}

TEST(VcamWriter, WhichQueueAVideoProgramStillHoldsTheNextWriterTakesOver) {
    // On Windows the queue outlives a writer while a video program holds the
    // camera; the next writer takes it over when the program's reader can
    // follow, and says why not otherwise.
    const auto layout = corvane::vcam::PlanQueueLayout(1280, 720);
    QueueHeader held{};
    held.cx = 1280;
    held.cy = 720;
    std::copy(std::begin(layout.slot_offset), std::end(layout.slot_offset), held.slot_offset);
    held.interval = 333333;
    held.frame_index = 57;
    QueueHeader moved = held;
    moved.slot_offset[2] += 64;
    struct Case {
        const char* what;
        QueueHeader header;
        std::size_t mapped;
        int width, height;
        bool other_writer;
        const char* refusal;  // part of the reason; empty: taken over
    };
    const std::size_t room = layout.mapping_bytes + 4000;  // whole pages
    const Case cases[] = {
        {"same layout, writer gone", held, room, 1280, 720, false, ""},
        {"new header", QueueHeader{}, room, 1280, 720, false, ""},
        {"new header, smaller frames", QueueHeader{}, room, 640, 480, false, ""},
        {"another writer publishing", held, room, 1280, 720, true, "another program is publishing"},
        {"smaller frames", held, room, 640, 480, false, "with frames of 1280x720; this session's frames are 640x480"},
        {"larger frames", held, room, 1920, 1080, false, "with room for"},
        {"other slot offsets", moved, room, 1280, 720, false, "with frames of 1280x720"},
        {"mapping cut short", held, layout.mapping_bytes - 1, 1280, 720, false, "with room for"},
    };
    for (const Case& c : cases) {
        const auto refusal = corvane::vcam::reuse_refusal(c.header, c.mapped, c.width, c.height, c.other_writer);
        if (*c.refusal == '\0') {
            EXPECT_FALSE(refusal.has_value()) << c.what << ": " << refusal.value_or("");
        } else {
            ASSERT_TRUE(refusal.has_value()) << c.what;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.what << ": " << *refusal;
        }
    }
}

TEST(ClockPacer, ReturnsWhenTheNextFrameIsDue) {
    host::FakeClock clock;
    host::ScopedClock scoped(clock);
    corvane::vcam::ClockPacer pacer(25);  // 40 ms
    struct Step {
        double work;      // time spent before the wait
        double expected;  // time the wait sleeps
    };
    const Step steps[] = {
        {0.0, 0.040},    // the first frame: one period
        {0.010, 0.030},  // the rest of the period
        {0.030, 0.010},
        {0.060, 0.0},    // late by 20 ms: no sleep, the schedule holds
        {0.0, 0.020},    // and catches up
        {0.200, 0.040},  // far behind: a new schedule
    };
    for (const Step& s : steps) {
        clock.advance(s.work);
        const double before = clock.monotonic();
        pacer.wait();
        EXPECT_NEAR(clock.monotonic() - before, s.expected, 1e-9) << "after " << s.work;
    }
}

// Another local user who knows the process id pre-creates every name a
// counter would give: the writer still opens, under a name of its own that
// only its owner can read or write.
TEST(VcamWriter, ObjectsPreCreatedUnderPredictableNamesDoNotStopTheWriter) {
    std::vector<std::string> squatted;
    for (int n = 0; n < 256; ++n) {
        const std::string name = "/OBSVirtualCamVideo." + std::to_string(::getpid()) + "." + std::to_string(n);
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) continue;
        ::close(fd);
        squatted.push_back(name);
    }
    ASSERT_FALSE(squatted.empty());
    {
        std::unique_ptr<corvane::vcam::WindowsVirtualCamera> cam;
        ASSERT_NO_THROW(cam = std::make_unique<corvane::vcam::WindowsVirtualCamera>(64, 32, 30));
        const std::string name = cam->queue_name();
        EXPECT_EQ(std::find(squatted.begin(), squatted.end(), name), squatted.end());
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_NE(corvane::vcam::new_queue_name(), corvane::vcam::new_queue_name());
    }
    for (const std::string& name : squatted) ::shm_unlink(name.c_str());
}

}  // namespace
