// The virtual camera's platform-free logic: colour conversion, letterbox and
// mirror, queue header checks, formats, rates, pacing, the writer's liveness,
// sample layouts, the fallback gradient and the log text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "virtual_camera/common/frame_ops.h"
#include "virtual_camera/common/log_text.h"
#include "virtual_camera/common/nv12.h"
#include "virtual_camera/common/queue_view.h"
#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/common/stream_format.h"
#include "virtual_camera/common/writer_watch.h"

using namespace corvane::vcam;

namespace {

// The channels are int rather than bytes so that a failed comparison prints numbers and not
// characters.
struct Bgra {
    int b, g, r, a;
    bool operator==(const Bgra&) const = default;
};
// Lets a failed check print a colour as (b,g,r,a) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Bgra& c) {
    return out << "(" << c.b << "," << c.g << "," << c.r << "," << c.a << ")";
}

// Blue sits in the lowest byte and alpha in the highest: 0xFF656462 unpacks to {98, 100, 101,
// 255}. The value is unsigned, so the last shift needs no mask.
Bgra Unpack(std::uint32_t p) {
    return {int(p & 0xFF), int((p >> 8) & 0xFF), int((p >> 16) & 0xFF), int(p >> 24)};
}

// Assumes rows packed without padding, top row first. At width 4, pixel (1, 1) starts at byte (1 *
// 4 + 1) * 4 = 20. Nothing checks the bounds, so x and y must lie inside the frame.
Bgra PixelOf(const std::vector<std::uint8_t>& frame, int width, int x, int y) {
    const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// An NV12 picture whose luma is given per column and whose chroma pairs are
// given per pair of columns, the same on every row.
std::vector<std::uint8_t> Nv12Columns(int w, int h, const std::vector<int>& luma,
                                      const std::vector<std::pair<int, int>>& chroma) {
    // Neutral chroma wherever no pair is given (the last byte of an odd row).
    std::vector<std::uint8_t> picture(Nv12ReadBytes(w, h), 128);
    // The luma plane comes first, one byte per pixel, in rows of exactly w bytes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) picture[y * w + x] = static_cast<std::uint8_t>(luma[x]);
    // One chroma row serves two picture rows, rounded up so that an odd last row has one too:
    // height 3 needs 2 chroma rows.
    for (int y = 0; y < (h + 1) / 2; ++y)
        for (int x = 0; x + 1 < w; x += 2) {
            // The chroma plane starts right after the w * h luma bytes and also has w bytes per
            // row, with U before V. At width 3 only x = 0 is filled, and the third byte keeps its
            // neutral 128.
            picture[w * h + y * w + x] = static_cast<std::uint8_t>(chroma[x / 2].first);
            picture[w * h + y * w + x + 1] = static_cast<std::uint8_t>(chroma[x / 2].second);
        }
    return picture;
}

// Rounds the number of pairs up for odd widths; Nv12Columns leaves a surplus pair unused.
std::vector<std::uint8_t> Nv12Uniform(int w, int h, int y, int u, int v) {
    return Nv12Columns(w, h, std::vector<int>(w, y), std::vector<std::pair<int, int>>((w + 1) / 2, {u, v}));
}

}  // namespace

TEST(Nv12Colour, ReferenceColours) {
    struct Case {
        int y, u, v;
        Bgra expected;
    };
    // Neutral chroma leaves luma as it is: 16 stays 16 and is not stretched to black. In the
    // second case blue is 100 - 2 = 98, where rounding towards zero would have given 99.
    const Case cases[] = {
        {16, 128, 128, {16, 16, 16, 255}},
        {100, 127, 129, {98, 100, 101, 255}},  // the shift rounds -1814 / 1024 down to -2
        {0, 0, 0, {0, 136, 0, 255}},           // blue and red clamp to 0
        {200, 90, 160, {132, 191, 244, 255}},
        {255, 255, 255, {255, 121, 255, 255}},  // blue and red clamp to 255
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Unpack(Nv12ToBgra(c.y, c.u, c.v)), c.expected) << c.y << " " << c.u << " " << c.v;
    }
}

TEST(Nv12Convert, SameSizeIsMirroredWithChromaPairsFollowingTheSourceColumns) {
    // Columns 0,1 share chroma (128,128); columns 2,3 share (200,128).
    const auto picture = Nv12Columns(4, 2, {10, 20, 30, 40}, {{128, 128}, {200, 128}});
    // The fill value would leave alpha at 0x55 instead of 255, so a pixel that was never written
    // cannot pass.
    std::vector<std::uint8_t> out(4 * 2 * 4, 0x55);
    ConvertNV12ToBGRA(picture.data(), 4, 2, out.data(), 4, 2, 16);
    for (int y = 0; y < 2; ++y) {
        // Output column 0 shows source column 3 and must take the chroma of source columns 2 and
        // 3. Picking the pair by the output column would give (128,128) here. Both rows share the
        // single chroma row.
        EXPECT_EQ(PixelOf(out, 4, 0, y), Unpack(Nv12ToBgra(40, 200, 128)));
        EXPECT_EQ(PixelOf(out, 4, 1, y), Unpack(Nv12ToBgra(30, 200, 128)));
        EXPECT_EQ(PixelOf(out, 4, 2, y), Unpack(Nv12ToBgra(20, 128, 128)));
        EXPECT_EQ(PixelOf(out, 4, 3, y), Unpack(Nv12ToBgra(10, 128, 128)));
    }
}

TEST(Nv12Convert, EveryPixelFollowsTheColourFormulaOnRandomPictures) {
    // Widths around the 16-pixel blocks of the vector path, odd and even.
    std::uint32_t seed = 12345;
    for (int w : {1, 2, 15, 16, 17, 31, 32, 33, 47, 1280, 1281}) {
        for (int h : {1, 2, 3, 5}) {
            // For an odd width the V of the last column lies one byte past the chroma row, and on
            // the last row past the picture. Nv12ReadBytes makes room for it, so the chroma[1]
            // read below stays inside the buffer.
            std::vector<std::uint8_t> picture(Nv12ReadBytes(w, h));
            // A fixed seed and a linear congruential step give the same pictures on each run. The
            // byte is taken from the high bits because the low bits of such a generator repeat
            // after a short period.
            for (auto& b : picture) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
            std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0x55);
            ConvertNV12ToBGRA(picture.data(), w, h, out.data(), w, h, w * 4);
            // Mismatches are counted, giving one failure per size instead of one per pixel.
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The mirrored source column: with w = 17, output column 0 reads source column
                    // 16.
                    const int sx = w - 1 - x;
                    // Clearing the lowest bit of sx finds the U of its pair, and y / 2 the chroma
                    // row. Source columns 2 and 3 both read the pair at offset 2.
                    const std::uint8_t* chroma = picture.data() + w * h + (y / 2) * w + (sx & ~1);
                    if (PixelOf(out, w, x, y) != Unpack(Nv12ToBgra(picture[y * w + sx], chroma[0], chroma[1]))) ++wrong;
                }
            EXPECT_EQ(wrong, 0) << w << "x" << h;
        }
    }
}

TEST(Nv12Convert, OddWidthMirrorsEveryColumn) {
    // Neutral chroma makes green equal to luma, so the checks can compare green with the luma
    // values. The middle column stays in place and the outer two change sides.
    const auto picture = Nv12Columns(3, 1, {10, 20, 30}, {{128, 128}, {128, 128}});
    std::vector<std::uint8_t> out(3 * 4, 0);
    ConvertNV12ToBGRA(picture.data(), 3, 1, out.data(), 3, 1, 12);
    EXPECT_EQ(PixelOf(out, 3, 0, 0).g, 30);
    EXPECT_EQ(PixelOf(out, 3, 1, 0).g, 20);
    EXPECT_EQ(PixelOf(out, 3, 2, 0).g, 10);
}

TEST(Nv12Convert, LetterboxKeepsAspectCentredWithOpaqueBlackBands) {
    struct Case {
        int sw, sh, dw, dh;
        int pic_x, pic_y, pic_w, pic_h;  // where the picture lands
    };
    // The smaller of the two ratios sets the scale. 1280x720 into 640x480 gives min(0.5, 0.667) =
    // 0.5, a picture of 640x360 with (480 - 360) / 2 = 60 black rows above it. For 100x10 into 8x8
    // the height would be 0.8, raised to 1, and (8 - 1) / 2 puts it at row 3.
    const Case cases[] = {
        {1280, 720, 640, 480, 0, 60, 640, 360},
        {640, 480, 1280, 720, 160, 0, 960, 720},
        {1920, 1080, 1280, 720, 0, 0, 1280, 720},  // s = 0.6666667f still gives 1280 x 720
        {100, 10, 8, 8, 0, 3, 8, 1},               // a picture at least one row high
    };
    // A uniform picture looks the same however it is scaled or mirrored, so this test judges only
    // where the picture lands and what fills the bands.
    const Bgra grey{200, 200, 200, 255};
    const Bgra black{0, 0, 0, 255};
    for (const Case& c : cases) {
        const auto picture = Nv12Uniform(c.sw, c.sh, 200, 128, 128);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(c.dw) * c.dh * 4, 0x55);
        ConvertNV12ToBGRA(picture.data(), c.sw, c.sh, out.data(), c.dw, c.dh, c.dw * 4);
        int wrong = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                // The upper limits are exclusive: a picture at row 60 with 360 rows covers rows 60
                // to 419.
                const bool inside = x >= c.pic_x && x < c.pic_x + c.pic_w && y >= c.pic_y && y < c.pic_y + c.pic_h;
                if (PixelOf(out, c.dw, x, y) != (inside ? grey : black)) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh;
    }
}

TEST(Nv12Convert, ScaledPictureIsMirroredAndStrideMayBeNegative) {
    // Left half luma 50, right half 200; scaled 4x2 -> 8x4.
    const auto picture = Nv12Columns(4, 2, {50, 50, 200, 200}, {{128, 128}, {128, 128}});
    std::vector<std::uint8_t> out(8 * 4 * 4, 0);
    // Written bottom row first through a negative stride.
    ConvertNV12ToBGRA(picture.data(), 4, 2, out.data() + 3 * 32, 8, 4, -32);
    for (int y = 0; y < 4; ++y) {
        // Columns 3 and 4 are the two sides of the edge between the halves. They must carry the
        // pure values 200 and 50, so a blend across the edge would fail.
        EXPECT_EQ(PixelOf(out, 8, 0, y).g, 200);
        EXPECT_EQ(PixelOf(out, 8, 3, y).g, 200);
        EXPECT_EQ(PixelOf(out, 8, 4, y).g, 50);
        EXPECT_EQ(PixelOf(out, 8, 7, y).g, 50);
    }
}

// Supplies a zeroed mapping laid out for one picture size and a header that fits it. The tests
// damage a copy of that header, put it into the mapping and look at which picture pointer the
// reader's functions return.
class QueueHeaderChecks : public ::testing::Test {
protected:
    static constexpr int kCx = 64, kCy = 48;
    // Must be declared before mapping, whose size is taken from it during construction.
    QueueLayout layout = PlanQueueLayout(kCx, kCy);
    std::vector<std::uint8_t> mapping = std::vector<std::uint8_t>(layout.mapping_bytes, 0);

    QueueHeader Good() const {
        QueueHeader h{};
        // Index 1 selects slot 1, which is why the tests below move slot_offset[1] to spoil the
        // picture.
        h.frame_index = 1;
        h.state = kQueueStateReady;
        for (int i = 0; i < 3; ++i) h.slot_offset[i] = layout.slot_offset[i];
        h.cx = kCx;
        h.cy = kCy;
        h.interval = 333333;
        return h;
    }
    QueueView View() const { return {mapping.data(), mapping.size()}; }
    // Writes the header to the start of the mapping and then takes the reader's steps in order:
    // snapshot, slot positions, picture. The result points into the mapping, or is null if the
    // header is refused. Each call overwrites the header before it, so cases do not add up.
    const std::uint8_t* PictureFor(const QueueHeader& h) {
        std::memcpy(mapping.data(), &h, sizeof h);
        const QueueHeader snap = SnapshotHeader(View());
        return FramePicture(View(), LocateSlots(View(), snap), snap);
    }
};

TEST_F(QueueHeaderChecks, WellFormedHeaderNamesEachSlot) {
    QueueHeader h = Good();
    // The two large indices have the top bit set. Read as signed, 0x80000000 would leave a
    // negative remainder and select no valid slot.
    for (std::uint32_t index : {0u, 1u, 2u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
        h.frame_index = index;
        EXPECT_EQ(PictureFor(h), mapping.data() + layout.slot_offset[index % 3] + kSlotHeaderBytes) << index;
    }
    EXPECT_EQ(SlotForIndex(0x80000000u), 2);  // 2^31 mod 3, taken as unsigned
}

TEST_F(QueueHeaderChecks, MalformedHeadersGiveNoPicture) {
    struct Case {
        const char* what;
        void (*damage)(QueueHeader&, std::size_t size);
    };
    // Several cases aim at arithmetic that overflows. 0x7FFFFFFF squared leaves 1 in 32 bits,
    // which would pass for a tiny picture, and 0xFFFFFFF0 plus the size of a picture wraps round
    // to a small offset inside the mapping.
    const Case cases[] = {
        {"zero width", [](QueueHeader& h, std::size_t) { h.cx = 0; }},
        {"negative height", [](QueueHeader& h, std::size_t) { h.cy = -48; }},
        {"width too large for the slot", [](QueueHeader& h, std::size_t) { h.cx = 100000; }},
        {"huge width and height", [](QueueHeader& h, std::size_t) { h.cx = h.cy = 0x7FFFFFFF; }},
        {"slot past the end", [](QueueHeader& h, std::size_t size) { h.slot_offset[1] = static_cast<std::uint32_t>(size); }},
        {"slot header only just inside", [](QueueHeader& h, std::size_t size) {
             // The slot's header ends exactly at the end of the mapping, leaving no byte for the
             // picture.
             h.slot_offset[1] = static_cast<std::uint32_t>(size - kSlotHeaderBytes);
         }},
        {"picture one byte short", [](QueueHeader& h, std::size_t size) {
             // One byte beyond the last offset that fits, so only the final byte of the picture
             // would fall outside.
             h.slot_offset[1] = static_cast<std::uint32_t>(size - kSlotHeaderBytes - Nv12PictureBytes(64, 48) + 1);
         }},
        {"offset wraps", [](QueueHeader& h, std::size_t) { h.slot_offset[1] = 0xFFFFFFF0u; }},
    };
    for (const Case& c : cases) {
        // Starts from an intact header each time, so a case shows the effect of its own damage
        // alone.
        QueueHeader h = Good();
        c.damage(h, mapping.size());
        EXPECT_EQ(PictureFor(h), nullptr) << c.what;
    }
    // The last slot ending exactly at the end of the mapping is fine.
    QueueHeader h = Good();
    // The same offset as in the case that is one byte short, without the + 1, which fixes the
    // limit from both sides.
    h.slot_offset[1] = static_cast<std::uint32_t>(mapping.size() - kSlotHeaderBytes - Nv12PictureBytes(64, 48));
    EXPECT_NE(PictureFor(h), nullptr);
}

TEST_F(QueueHeaderChecks, OddWidthNeedsTheByteAfterItsLastChromaPair) {
    QueueHeader h = Good();
    h.cx = 63;
    // The last column, 62, takes its chroma from bytes 62 and 63 of a row that has 63 bytes. On
    // the last row byte 63 lies just past the picture, so a picture ending flush with the mapping
    // is refused.
    h.slot_offset[1] = static_cast<std::uint32_t>(mapping.size() - kSlotHeaderBytes - Nv12PictureBytes(63, 48));
    EXPECT_EQ(PictureFor(h), nullptr);
    // Moving the slot down by one byte brings that extra byte inside the mapping.
    h.slot_offset[1] -= 1;
    EXPECT_NE(PictureFor(h), nullptr);
}

TEST_F(QueueHeaderChecks, ViewShorterThanTheHeaderReadsNothing) {
    const QueueHeader good = Good();
    std::memcpy(mapping.data(), &good, sizeof good);
    // The memory behind the view holds a complete valid header, so the zeros expected below must
    // come from the length check and not from the contents.
    const QueueView short_view{mapping.data(), sizeof(QueueHeader) - 1};
    const QueueHeader snap = SnapshotHeader(short_view);
    EXPECT_EQ(snap.state, 0u);
    EXPECT_EQ(snap.cx, 0);
    // Passes the valid header directly, so that the view's own length is what has to stop the
    // picture from being returned.
    EXPECT_EQ(FramePicture(short_view, LocateSlots(short_view, Good()), Good()), nullptr);
}

// A writer and a reader of one queue in one process: the writer fills slot
// (n mod 3) with frame n (every picture byte n mod 256) and then publishes n,
// as the session's writer does; the reader's copy is made in two halves, and
// between them the writer may go on, as it does while a reader converts.
class WholeFrameRead : public ::testing::Test {
protected:
    static constexpr int kCx = 16, kCy = 8;
    // Declared before mapping, which takes its size from it.
    QueueLayout layout = PlanQueueLayout(kCx, kCy);
    std::vector<std::uint8_t> mapping = std::vector<std::uint8_t>(layout.mapping_bytes, 0);
    // Mirrors the index in the header so that a test can publish the next frame without reading
    // the mapping back.
    std::uint32_t published = 0;

    // Writes a ready header with frame index 0 and no picture yet; the tests call Publish before
    // they read.
    WholeFrameRead() {
        QueueHeader h{};
        h.state = kQueueStateReady;
        for (int i = 0; i < 3; ++i) h.slot_offset[i] = layout.slot_offset[i];
        h.cx = kCx;
        h.cy = kCy;
        std::memcpy(mapping.data(), &h, sizeof h);
    }
    QueueView View() const { return {mapping.data(), mapping.size()}; }
    void Publish(std::uint32_t n) {
        std::uint8_t* picture = mapping.data() + layout.slot_offset[SlotForIndex(n)] + kSlotHeaderBytes;
        std::memset(picture, static_cast<int>(n & 0xFF), Nv12PictureBytes(kCx, kCy));
        // The index is stored after the picture, so a reader that sees n finds the slot already
        // filled. Only this field is touched; the rest of the header stays as the constructor
        // wrote it.
        std::memcpy(mapping.data() + offsetof(QueueHeader, frame_index), &n, sizeof n);
        published = n;
    }
};

TEST_F(WholeFrameRead, SlotUntouchedOnlyWhileTheWriterIsAtMostOneFrameAhead) {
    struct Case {
        std::uint32_t taken, newest_after;
        bool untouched;
    };
    // With three slots, frame 13 goes where frame 10 was. Once 12 is published the writer may
    // already be busy with 13, so a lead of 2 is too much. The lead is an unsigned difference: 0 -
    // 0xFFFFFFFF gives 1, while 9 - 10 gives a huge number and is refused.
    const Case cases[] = {
        {10, 10, true},         {10, 11, true},
        {10, 12, false},                                  // the writer may be filling slot 10 mod 3 again
        {10, 13, false},        {10, 9, false},           // an index that went back: a new writer
        {0xFFFFFFFFu, 0, true}, {0xFFFFFFFEu, 1, false},  // counted across the wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(SlotUntouched(c.taken, c.newest_after), c.untouched) << c.taken << " " << c.newest_after;
}

TEST_F(WholeFrameRead, NeverReturnsAPictureMadeOfTwoFrames) {
    struct Case {
        const char* what;
        std::vector<int> writer_steps;  // frames the writer publishes during each read
        std::optional<std::uint32_t> read;
        int reads;
    };
    // In "torn twice" the first read takes frame 10 while 11 to 13 appear, the second takes 13
    // while 14 to 17 appear, and the third takes 17 undisturbed. With 3 steps in each read the
    // limit of three reads runs out and nothing is returned.
    const Case cases[] = {
        {"writer idle", {0}, 10u, 1},
        {"one frame during the read: another slot", {1}, 10u, 1},
        {"two frames: the slot may be refilled next", {2, 0}, 12u, 2},
        {"three frames: the slot rewritten during the read", {3, 0}, 13u, 2},
        {"torn twice, whole at the third read", {3, 4, 0}, 17u, 3},
        {"torn at every read", {3, 3, 3}, std::nullopt, 3},
    };
    for (const Case& c : cases) {
        // Three frames fill the three slots: 8 goes to slot 2, 9 to slot 0 and 10 to slot 1.
        // Publishing them again for each case also sets the index back to 10, whatever the case
        // before left behind.
        Publish(8);
        Publish(9);
        Publish(10);
        // Taken after frame 10 is published, so the first read starts from that frame.
        const QueueHeader first = SnapshotHeader(View());
        const QueueSlots slots = LocateSlots(View(), first);
        const std::size_t bytes = Nv12PictureBytes(kCx, kCy);
        std::vector<std::uint8_t> copy(bytes);
        int reads = 0;
        const auto read = ReadWholeFrame(View(), slots, first, 3, [&](const std::uint8_t* picture, const QueueHeader&) {
            // Copies the top half before the writer moves on and the bottom half after it. With 3
            // steps slot 1 is refilled in between, so the copy holds 10 above and 13 below, the
            // mixture that must be thrown away.
            std::memcpy(copy.data(), picture, bytes / 2);
            // Reads beyond the listed steps find an idle writer.
            const int steps = reads < static_cast<int>(c.writer_steps.size()) ? c.writer_steps[reads] : 0;
            for (int k = 0; k < steps; ++k) Publish(published + 1);
            std::memcpy(copy.data() + bytes / 2, picture + bytes / 2, bytes - bytes / 2);
            ++reads;
        });
        EXPECT_EQ(reads, c.reads) << c.what;
        // Stops here if a result is present where none was expected or the other way round,
        // because the lines below read both values.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.what;
        if (!read) continue;
        EXPECT_EQ(read->frame_index, *c.read) << c.what;
        // The copy is that frame, top to bottom.
        const auto whole = std::count(copy.begin(), copy.end(), static_cast<std::uint8_t>(*c.read & 0xFF));
        // Publish fills a picture with one byte value, so a whole frame shows that value in every
        // position.
        EXPECT_EQ(static_cast<std::size_t>(whole), bytes) << c.what;
    }
}

TEST_F(WholeFrameRead, QueueNotReadyOrPictureMissingReadsNothing) {
    Publish(1);
    QueueHeader h = SnapshotHeader(View());
    const QueueSlots slots = LocateSlots(View(), h);
    int reads = 0;
    const auto count_reads = [&](const std::uint8_t*, const QueueHeader&) { ++reads; };
    QueueHeader not_ready = h;
    // The slots hold a good picture, so the state alone must keep the reader from calling the copy
    // function.
    not_ready.state = kQueueStateStarting;
    EXPECT_FALSE(ReadWholeFrame(View(), slots, not_ready, 3, count_reads));
    QueueHeader too_large = h;
    // The slots were planned for a width of 16; a picture 4096 wide does not fit in the mapping
    // and must be refused before any copy.
    too_large.cx = 4096;
    EXPECT_FALSE(ReadWholeFrame(View(), slots, too_large, 3, count_reads));
    EXPECT_EQ(reads, 0);
    // A view too short for the header gives index 0, although the memory behind it holds 1.
    EXPECT_EQ(NewestIndex(QueueView{mapping.data(), sizeof(QueueHeader) - 1}), 0u);
    EXPECT_EQ(NewestIndex(View()), 1u);
}

TEST(StreamFormat, ConnectionUsesTheFormatTheClientSet) {
    // Without one, the offered list in its order.
    for (int attempt = 0; attempt < kOfferedFormatCount; ++attempt) {
        const auto format = ConnectionFormat(std::nullopt, attempt);
        ASSERT_TRUE(format.has_value()) << attempt;
        EXPECT_EQ(format->width, OfferedFormat(attempt)->width);
        EXPECT_EQ(format->height, OfferedFormat(attempt)->height);
        EXPECT_EQ(format->rgb24, OfferedFormat(attempt)->rgb24);
    }
    EXPECT_FALSE(ConnectionFormat(std::nullopt, kOfferedFormatCount));
    // With one, that format alone, as the client set it.
    const VideoFormat set[] = {{640, 480, false}, {320, 240, false}, {1920, 1080, false}, {800, 600, true, true}};
    for (const VideoFormat& f : set) {
        const auto first = ConnectionFormat(f, 0);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->width, f.width);
        EXPECT_EQ(first->height, f.height);
        EXPECT_EQ(first->rgb24, f.rgb24);
        EXPECT_EQ(first->bottom_up, f.bottom_up);
        // A set format leaves no second attempt, so the connection cannot slip to a different size
        // from the one the client asked for.
        EXPECT_FALSE(ConnectionFormat(f, 1)) << f.width;
    }
}

TEST(WriterPacing, WaitDecision) {
    struct Case {
        double since_last_ms;
        int fps;
        bool new_frame;
        FrameWait expected;
    };
    // At 60 fps half an interval is 8.33 ms: after 2.0 ms a new frame still waits 6.33 ms, rounded
    // up to 7. One and a half intervals are 25 ms there and 100 ms at 15 fps. A rate of 0 is taken
    // as 1, half an interval being 500 ms, and 1000 as 120, where 4.17 ms rounds up to 5.
    const Case cases[] = {
        {1.0e9, 60, true, {true, 0}},                                 // the first sample
        {16.7, 60, true, {true, 0}},   {8.4, 60, true, {true, 0}},    // half an interval is enough
        {2.0, 60, true, {false, 7}},                                  // sooner: wait out the half interval
        {2.0, 60, false, {false, 1}},                                 // no new frame: look again in 1 ms
        {24.9, 60, false, {false, 1}}, {25.0, 60, false, {true, 0}},  // 1.5 intervals: repeat
        {99.0, 15, false, {false, 1}}, {100.0, 15, false, {true, 0}},
        {0.0, 0, true, {false, 500}},  // rates outside 1..120 are taken at the nearest end
        {0.0, 1000, true, {false, 5}},
    };
    for (const Case& c : cases) {
        const FrameWait got = WaitForWriterFrame(c.since_last_ms, c.fps, c.new_frame);
        EXPECT_EQ(got.deliver, c.expected.deliver) << c.since_last_ms << " " << c.fps << " " << c.new_frame;
        EXPECT_EQ(got.sleep_ms, c.expected.sleep_ms) << c.since_last_ms << " " << c.fps << " " << c.new_frame;
    }
}

TEST(WriterPacing, EveryWriterFrameGoesOutOnceAtTheWritersRate) {
    // The stream thread on a fake clock against a writer at 15, 30 or 60 fps
    // whose frames come up to 4 ms early or late (a sleeping writer): each
    // sample takes 3 ms of work, then the stream waits as the filter does.
    // Every writer frame is delivered, once, in order; and a writer that pauses
    // gets its last frame repeated every one and a half intervals.
    for (const int fps : {15, 30, 60}) {
        const double interval = 1000.0 / fps;
        // Frame 200 stays the newest for 30 intervals.
        auto published_at = [&](std::int64_t n) {
            // The sine gives each frame a different but repeatable shift of at most 4 ms. Even at
            // 60 fps the 16.7 ms between frames outweighs two such shifts, so the times keep
            // rising with n, which newest_at relies on.
            return static_cast<double>(n <= 200 ? n : n + 30) * interval + 4.0 * std::sin(static_cast<double>(n) * 1.7);
        };
        auto newest_at = [&](double t) {
            // Counts up from -1, meaning no frame yet. Frame 0 is due at exactly 0 ms, so the
            // first look already finds one.
            std::int64_t n = -1;
            while (published_at(n + 1) <= t) ++n;
            return n;
        };
        // A last sample far in the past makes the first frame go out at once.
        double now = 0.0, last_sample = -1.0e9;
        std::int64_t taken = -1;
        std::vector<std::int64_t> delivered;
        std::vector<double> repeat_gaps;
        // Long enough to take in the pause after frame 200 and a good stretch of normal frames
        // behind it.
        while (now < 300 * interval) {
            for (;;) {
                // The newest frame is looked up again at each turn, because one may appear while
                // the stream sleeps. The fake clock moves only by these sleeps and the 3 ms of
                // work.
                const FrameWait wait = WaitForWriterFrame(now - last_sample, fps, newest_at(now) > taken);
                if (wait.deliver) break;
                now += wait.sleep_ms;
            }
            const std::int64_t newest = newest_at(now);
            // Delivering the frame already taken is a repeat; its distance from the last sample is
            // kept to check the interval of 1.5 frames.
            if (newest == taken) repeat_gaps.push_back(now - last_sample);
            last_sample = now;
            taken = newest;
            delivered.push_back(newest);
            now += 3.0;
        }
        int repeats_outside_pause = 0, skipped = 0;
        // Compares neighbours. A difference of 1 is the normal case, 0 a repeat, more than 1 means
        // lost frames, and a negative one means the order was broken. Repeats are allowed for
        // frame 200 alone, the one the writer pauses on.
        for (std::size_t i = 1; i < delivered.size(); ++i) {
            const std::int64_t d = delivered[i] - delivered[i - 1];
            if (d < 0) ADD_FAILURE() << fps << " fps: frame " << delivered[i] << " after " << delivered[i - 1];
            if (d > 1) skipped += static_cast<int>(d - 1);
            if (d == 0 && delivered[i] != 200) ++repeats_outside_pause;
        }
        EXPECT_EQ(skipped, 0) << fps << " fps";
        EXPECT_EQ(repeats_outside_pause, 0) << fps << " fps";
        EXPECT_GE(repeat_gaps.size(), 15u) << fps << " fps";  // 30 intervals of pause, one repeat every 1.5
        for (const double gap : repeat_gaps) {
            EXPECT_GE(gap, 1.5 * interval) << fps << " fps";
            // A repeat may come late, since the stream looks only once per millisecond while it
            // waits, but it must not come early.
            EXPECT_LT(gap, 1.5 * interval + 4.0) << fps << " fps";
        }
    }
}

TEST(WriterWatch, StallLimitIsAFewWriterFramesWithinHalfASecond) {
    struct Case {
        std::uint64_t interval;
        double expected_ms;
    };
    // The interval counts units of 100 ns, and three intervals are held between 200 and 500 ms.
    // 333333 gives 100 ms, raised to 200; 10000000 gives 3000 ms, cut to 500. An interval of 0
    // takes the upper limit.
    const Case cases[] = {
        {333333, 200.0},    // 30 fps: 100 ms of frames, raised to the 200 ms floor
        {1000000, 300.0},   // 10 fps: three frames
        {10000000, 500.0},  // 1 fps: cut to half a second
        {0, 500.0},         // rate unknown
        {166667, 200.0},    // 60 fps
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(StallLimitMs(c.interval), c.expected_ms) << c.interval;
}

TEST(WriterWatch, ShowsTheQueueOnlyWhileItsWriterPublishes) {
    // Each scenario is a run of looks, one per sample, on a fake clock, at
    // 30 fps (stall limit 200 ms): the queue's state and index, whether the
    // writer's process runs, and whether the queue's frames may be shown.
    constexpr std::uint32_t kReady = kQueueStateReady;
    constexpr std::uint32_t kStopped = kQueueStateNotStarted;
    struct Look {
        double now_ms;
        std::uint32_t state;
        std::uint32_t index;
        bool running;
        bool shown;
        // Comes last with a default, so only the scenario without a mapped queue has to name it.
        bool mapped = true;
    };
    struct Scenario {
        const char* name;
        std::vector<Look> looks;
    };
    // With the writer not running, an index stays valid for less than 200 ms after it was first
    // seen: seen at 33 ms, it is shown at 232 and gone at 233. A running writer may keep the same
    // index for a minute. Once a queue is given up, the process running again does not bring it
    // back; the index has to move.
    const Scenario scenarios[] = {
        {"ready and moving: shown, whatever the process (a writer that names none)",
         {{0, kReady, 1, false, false},
          {33, kReady, 2, false, true},
          {66, kReady, 3, false, true},
          {250, kReady, 4, false, true},
          {449, kReady, 4, false, true}}},
        {"ready and repeating: the live writer's last frame stays",
         {{0, kReady, 5, true, true},
          {33, kReady, 6, true, true},
          {500, kReady, 6, true, true},
          {60000, kReady, 6, true, true}}},
        {"state left ready: gone at once, also while the process still runs",
         {{0, kReady, 5, true, true},
          {33, kReady, 6, true, true},
          {50, kStopped, 6, true, false},
          {83, kStopped, 6, false, false}}},
        {"killed writer, index frozen: shown for the stall limit, then gone for good",
         {{0, kReady, 5, false, false},
          {33, kReady, 6, false, true},
          {232, kReady, 6, false, true},
          {233, kReady, 6, false, false},
          {300, kReady, 6, true, false},  // its process id given to another process
          {5000, kReady, 6, true, false}}},
        {"writer back again: a new writer's frames after a killed one",
         {{0, kReady, 5, true, true},
          {33, kReady, 6, false, true},
          {400, kReady, 6, false, false},
          {900, kReady, 7, true, true},
          {2000, kReady, 7, true, true}}},
        {"a writer taking over after a normal end: the old index over blank slots is not shown",
         {{0, kReady, 5, true, true},
          {33, kReady, 6, true, true},
          {66, kStopped, 6, false, false},
          {1000, kQueueStateStarting, 6, true, false},
          {1033, kReady, 6, true, false},
          {1066, kReady, 7, true, true}}},
        {"first look at a queue a killed writer left: gone until a new frame",
         {{0, kReady, 9, false, false}, {33, kReady, 9, false, false}, {66, kReady, 10, true, true}}},
        {"no queue mapped, then a writer that runs",
         {{0, kStopped, 0, false, false, false}, {33, kReady, 3, true, true}}},
    };
    for (const Scenario& scenario : scenarios) {
        // One watch per scenario, since its answers depend on the looks before. The looks must be
        // given in order of time.
        WriterWatch watch;
        for (const Look& look : scenario.looks) {
            QueueHeader header{};
            header.state = look.state;
            header.frame_index = look.index;
            // About 30 fps, which sets the 200 ms stall limit the scenarios are timed against.
            header.interval = 333333;
            EXPECT_EQ(watch.Look(header, look.mapped, look.running, look.now_ms), look.shown)
                << scenario.name << ", at " << look.now_ms << " ms";
        }
    }
}

TEST(StreamFormat, OfferedList) {
    struct Case {
        int position, width, height;
        bool rgb24;
        std::int64_t image;
    };
    // Positions 4 to 7 repeat the sizes of 0 to 3 with 3 bytes per pixel instead of 4: 1280 * 720
    // * 4 = 3686400 and 1280 * 720 * 3 = 2764800. These widths need no row padding at 24 bits.
    const Case cases[] = {
        {0, 1280, 720, false, 3686400}, {1, 640, 480, false, 1228800}, {2, 1920, 1080, false, 8294400},
        {3, 320, 240, false, 307200},   {4, 1280, 720, true, 2764800}, {5, 640, 480, true, 921600},
        {6, 1920, 1080, true, 6220800}, {7, 320, 240, true, 230400},
    };
    for (const Case& c : cases) {
        const auto f = OfferedFormat(c.position);
        ASSERT_TRUE(f.has_value()) << c.position;
        EXPECT_EQ(f->width, c.width);
        EXPECT_EQ(f->height, c.height);
        EXPECT_EQ(f->rgb24, c.rgb24);
        EXPECT_EQ(SampleBytes(f->width, f->height, f->BytesPerPixel()), c.image);
    }
    // Just past each end of the list there is no format, rather than the nearest one.
    EXPECT_FALSE(OfferedFormat(8).has_value());
    EXPECT_FALSE(OfferedFormat(-1).has_value());
}

TEST(StreamFormat, MediaTypeSizeChecks) {
    struct Case {
        const char* what;
        bool has_block;
        std::size_t block_bytes;
        std::int32_t width, height;
        bool ok;
        std::int32_t abs_height;
        bool bottom_up;
    };
    // A negative height means top-down rows and comes back as a positive number with bottom_up
    // false. INT32_MIN is refused because its positive counterpart does not fit in 32 bits. 4 *
    // 32768 * 16384 is exactly 2^31, one more than a signed 32-bit size can hold, while a width of
    // 32767 gives 2147418112 and passes.
    const Case cases[] = {
        {"top-down", true, 88, 1280, -720, true, 720, false},
        {"bottom-up", true, 88, 1280, 720, true, 720, true},
        {"size not offered", true, 88, 800, 600, true, 600, true},
        {"longer block", true, 1024, 640, -480, true, 480, false},
        {"no block", false, 0, 640, -480, false, 0, false},
        {"short block", true, 87, 640, -480, false, 0, false},
        {"zero width", true, 88, 0, 480, false, 0, false},
        {"negative width", true, 88, -640, 480, false, 0, false},
        {"zero height", true, 88, 640, 0, false, 0, false},
        {"height INT_MIN", true, 88, 640, INT32_MIN, false, 0, false},
        {"4 * w * h = 2^31", true, 88, 32768, 16384, false, 0, false},
        {"4 * w * h just below 2^31", true, 88, 32767, -16384, true, 16384, false},
    };
    for (const Case& c : cases) {
        const FormatCheck check = CheckVideoFormat(c.has_block, c.block_bytes, c.width, c.height);
        EXPECT_EQ(check.ok, c.ok) << c.what;
        // The size and orientation are compared only for accepted formats; for a refused one the
        // test makes no demand on them.
        if (check.ok) {
            EXPECT_EQ(check.width, c.width) << c.what;
            EXPECT_EQ(check.height, c.abs_height) << c.what;
            EXPECT_EQ(check.bottom_up, c.bottom_up) << c.what;
        }
    }
}

TEST(StreamFormat, Capabilities) {
    for (int index : {0, 1}) {
        const auto caps = CapsAt(index);
        ASSERT_TRUE(caps.has_value());
        EXPECT_EQ(caps->input_width, 1280);
        EXPECT_EQ(caps->crop_granularity_y, 720);
        EXPECT_EQ(caps->min_output_width, 320);
        EXPECT_EQ(caps->max_output_height, 1080);
        EXPECT_EQ(caps->output_granularity_x, 8);
        EXPECT_EQ(caps->min_frame_interval, 166666);
        EXPECT_EQ(caps->max_frame_interval, 10000000);
        // The bit rates at index 1 are three quarters of those at index 0, the ratio of 24 to 32
        // bits per pixel. The other limits are the same for both.
        EXPECT_EQ(caps->min_bits_per_second, index == 0 ? 294912000 : 221184000);
        EXPECT_EQ(caps->max_bits_per_second, index == 0 ? 1769472000 : 1327104000);
    }
    EXPECT_FALSE(CapsAt(2).has_value());
    EXPECT_FALSE(CapsAt(-1).has_value());
}

TEST(StreamFormat, RateFromHeaderInterval) {
    struct Case {
        std::uint64_t interval;
        int fps;  // 0: no rate
        double exact;
    };
    // The rate is 10,000,000 divided by the interval. 83334 gives 119.99904 and is accepted, while
    // one unit less passes 120 and is refused. fps is the nearest whole rate, so 59.99988 becomes
    // 60, while exact keeps the fraction.
    const Case cases[] = {
        {333333, 30, 30.00003},   {250000, 40, 40.0},        {166667, 60, 59.99988},
        {83334, 120, 119.99904},  {83333, 0, 0},             // 120.00048 is above 120
        {10000000, 1, 1.0},       {10000001, 0, 0},          // below 1 frame per second
        {20000000, 0, 0},         {0xFFFFFFFFFFFFFFFFull, 0, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto rate = RateFromInterval(c.interval);
        if (c.fps == 0) {
            EXPECT_FALSE(rate.has_value()) << c.interval;
        } else {
            ASSERT_TRUE(rate.has_value()) << c.interval;
            EXPECT_EQ(rate->fps, c.fps) << c.interval;
            EXPECT_NEAR(rate->exact, c.exact, 1e-4) << c.interval;
            // Going back from the whole rate to an interval truncates: 10,000,000 / 60 gives
            // 166666, not the 166667 the header held.
            EXPECT_EQ(kUnitsPerSecond / rate->fps, c.fps == 60 ? 166666 : kUnitsPerSecond / c.fps);
        }
    }
}

TEST(Pacing, SleepDecision) {
    struct Case {
        double elapsed_ms;
        int fps;
        std::int64_t frame;
        int sleep_ms;
    };
    // Frame n is due n intervals after the start, and the sleep is the lead over that, cut to one
    // interval and truncated to whole milliseconds. At 40 fps frame 4 is due at 100 ms, but at 0
    // ms the sleep is only 25. At 5 fps frame 3 is due at 600 ms, so 400 ms leaves 200.
    const Case cases[] = {
        {0.0, 40, 0, 0},      // the first sample is due at once
        {0.0, 40, 1, 25},     {10.0, 40, 1, 15},   {24.5, 40, 1, 0},  // a lead below 1 ms
        {30.0, 40, 1, 0},     // behind: no wait until the target catches up
        {0.0, 40, 4, 25},     // a lead beyond one interval is cut to one interval
        {0.5, 40, 4, 25},     {0.0, 30, 1, 33},
        {0.0, 1, 1, 1000},    {0.0, 9, 1, 111},    // leads of 100 ms and more at low rates
        {0.0, 1, 5, 1000},    {400.0, 5, 3, 200},  {0.0, 120, 1, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PacingSleepMs(c.elapsed_ms, c.fps, c.frame), c.sleep_ms)
            << c.elapsed_ms << " " << c.fps << " " << c.frame;
    }
}

TEST(Pacing, RateChangeKeepsTheStreamPaced) {
    // A fake clock: each sample takes 2 ms of work plus the pacing sleep.
    FramePacer pacer;
    double now = 0.0;
    pacer.Start(now);
    int fps = 40;
    std::vector<double> starts;
    for (std::int64_t frame = 0; frame < 400; ++frame) {
        // The start is recorded after the sleep and before the work, so the gaps between starts
        // show the pacing the client sees.
        now += pacer.SleepMs(now, fps, frame);
        starts.push_back(now);
        if (frame == 150) {  // the queue header's rate arrives
            fps = 30;
            // Makes the schedule count from this frame and moment. Measured from the start, frame
            // 151 at 30 fps would be due near 5033 ms while the clock stands at about 3750, and
            // the waits would be cut to full intervals with the work time added on top.
            pacer.Rebase(now, frame);
        }
        now += 2.0;
    }
    // Averages over 100 gaps before the change and 200 after it, leaving out the first samples of
    // each stretch.
    const double before = (starts[150] - starts[50]) / 100.0;
    const double after = (starts[399] - starts[199]) / 200.0;
    EXPECT_NEAR(before, 25.0, 0.5);
    EXPECT_NEAR(after, 1000.0 / 30, 0.5);
}

TEST(Pacing, EveryAcceptedRateIsPaced) {
    // The stream thread on a fake clock, as the filter runs it: play starts at
    // the default rate, the queue header's rate arrives at the second sample
    // and rebases the schedule, each sample takes 1.13 ms of work, and the
    // pacing sleep is whole milliseconds. Over ten seconds of stream the
    // client must get the header's rate, every sample about one interval
    // after the one before.
    const double rates[] = {1.0, 2.0, 3.0, 5.0, 7.0, 9.0, 9.5, 10.0, 12.0, 15.0, 24.0, 25.0,
                            29.97, 30.0, 48.0, 50.0, 59.94, 60.0, 75.0, 90.0, 100.0, 119.5, 120.0};
    for (const double exact : rates) {
        // Rounding the interval up keeps the rate at or below the one asked for. For 120 it gives
        // 83334, which is accepted, where 83333 would be refused.
        const auto rate = RateFromInterval(static_cast<std::uint64_t>(std::ceil(kUnitsPerSecond / exact)));
        ASSERT_TRUE(rate.has_value()) << exact;
        const std::int32_t fps = rate->fps;
        FramePacer pacer;
        double now = 0.0;
        pacer.Start(now);
        std::int32_t current = kDefaultFps;
        std::vector<double> starts;
        // The frame number keeps counting across the rate change, and the loop ends by time, so
        // slow and fast rates cover the same twelve seconds.
        for (std::int64_t frame = 0; now < 12000.0; ++frame) {
            now += pacer.SleepMs(now, current, frame);
            starts.push_back(now);
            if (frame == 1) {
                current = fps;
                pacer.Rebase(now, frame);
            }
            now += 1.13;
        }
        const double interval = 1000.0 / fps;
        std::size_t in_window = 0;
        double shortest = 1e9;
        double longest = 0.0;
        // Skips the first gaps, which belong to the default rate and the change to the new one.
        for (std::size_t i = 3; i < starts.size(); ++i) {
            // A window of ten seconds that opens two seconds in, after the change of rate at the
            // higher rates has settled.
            if (starts[i] >= 2000.0 && starts[i] < 12000.0) ++in_window;
            shortest = std::min(shortest, starts[i] - starts[i - 1]);
            longest = std::max(longest, starts[i] - starts[i - 1]);
        }
        // Measured against the whole rate and not the exact one: 29.97 is paced at 30, so about
        // 300 samples are expected.
        EXPECT_NEAR(static_cast<double>(in_window), 10.0 * fps, 1.0) << exact << " fps";
        // Sleeps are truncated to whole milliseconds, so a sample may start up to 1 ms before its
        // time.
        EXPECT_GE(shortest, interval - 1.0) << exact << " fps";
        EXPECT_LE(longest, interval + 2.2) << exact << " fps";
    }
}

TEST(SampleLayout, RowsPaddedOrientedAndCut) {
    // A 3 x 2 BGRA frame with distinct bytes per pixel.
    std::vector<std::uint8_t> frame(3 * 2 * 4);
    // The values run from 1, so 4, 8, 12 and so on are the alpha bytes. These have to vanish from
    // the 24-bit rows below.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + 1);
    // Rows are padded to a multiple of four bytes: 3 * 3 = 9 becomes 12, and 322 * 3 = 966 becomes
    // 968. With 4 bytes per pixel no padding arises.
    EXPECT_EQ(SampleStride(3, 3), 12);
    EXPECT_EQ(SampleStride(322, 3), 968);
    EXPECT_EQ(SampleStride(640, 3), 1920);
    EXPECT_EQ(SampleStride(3, 4), 12);
    // A width of 0 has no valid size and is answered with -1 instead of 0.
    EXPECT_EQ(SampleBytes(0, 2, 3), -1);

    // The fill shows that the padding at the end of each row is actually written as zeros and not
    // left as it was.
    std::vector<std::uint8_t> out(24, 0xEE);
    EXPECT_EQ(WriteSample(frame.data(), 3, 2, 3, false, out.data(), out.size()), 2);
    const std::vector<std::uint8_t> top_down = {1, 2, 3, 5, 6, 7, 9, 10, 11, 0, 0, 0,
                                                13, 14, 15, 17, 18, 19, 21, 22, 23, 0, 0, 0};
    EXPECT_EQ(out, top_down);

    // Wipes the result of the call before, which would otherwise hide rows that were not written.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(WriteSample(frame.data(), 3, 2, 3, true, out.data(), out.size()), 2);
    const std::vector<std::uint8_t> bottom_up = {13, 14, 15, 17, 18, 19, 21, 22, 23, 0, 0, 0,
                                                 1, 2, 3, 5, 6, 7, 9, 10, 11, 0, 0, 0};
    EXPECT_EQ(out, bottom_up);

    std::vector<std::uint8_t> rgb32(24, 0);
    EXPECT_EQ(WriteSample(frame.data(), 3, 2, 4, true, rgb32.data(), rgb32.size()), 2);
    // At 32 bits the rows are copied whole, alpha included; only their order is reversed, 12 bytes
    // to a row.
    EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), rgb32.begin()));
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 12, rgb32.begin() + 12));

    // A sample too small for the frame gets the whole rows that fit, nothing past its end.
    std::vector<std::uint8_t> small(30, 0xEE);
    // The buffer has 30 bytes but the call is told of 20, so a write past the stated end can be
    // seen. 20 / 12 leaves room for one row, and the 8 bytes left over must stay untouched too.
    // With 11 bytes not even one row fits.
    EXPECT_EQ(WriteSample(frame.data(), 3, 2, 4, false, small.data(), 20), 1);
    EXPECT_TRUE(std::all_of(small.begin() + 12, small.end(), [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(WriteSample(frame.data(), 3, 2, 4, false, small.data(), 11), 0);
}

TEST(Fallback, GradientRows) {
    struct Case {
        int row, height;
        Bgra expected;
    };
    // The colour runs from {25, 25, 38} at the first row to {12, 12, 25} at the last, so row 719
    // of 720 and row 1 of 2 give the same. With a height of 1 there is no distance to divide by,
    // and the top colour is used.
    const Case cases[] = {
        {0, 720, {25, 25, 38, 255}},
        {719, 720, {12, 12, 25, 255}},
        {0, 1, {25, 25, 38, 255}},  // t = 0 below two rows
        {1, 2, {12, 12, 25, 255}},
    };
    for (const Case& c : cases) EXPECT_EQ(Unpack(GradientRowColour(c.row, c.height)), c.expected) << c.row;

    // Darkening from top to bottom, one colour per row.
    std::vector<std::uint8_t> frame(5 * 720 * 4);
    FillGradient(frame.data(), 5, 720);
    for (int y = 1; y < 720; ++y) {
        // Equal values are allowed because red falls by only 13 steps over 720 rows, so most
        // neighbours share a value.
        EXPECT_LE(PixelOf(frame, 5, 0, y).r, PixelOf(frame, 5, 0, y - 1).r);
        // Compares the first and last columns, which shows that the fill reaches the full width.
        EXPECT_EQ(PixelOf(frame, 5, 4, y), PixelOf(frame, 5, 0, y));
    }
}

TEST(Fallback, MirrorSwapsColumnsAndKeepsAnOddMiddle) {
    for (int width : {4, 5}) {
        std::vector<std::uint8_t> frame(width * 2 * 4);
        // Only the blue byte is set, and it encodes the position as 10 * y + x, so a pixel from
        // the wrong row or column can be told apart.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < width; ++x) frame[(y * width + x) * 4] = static_cast<std::uint8_t>(10 * y + x);
        // Works in place. At width 5 column 2 is its own mirror image and must come out unchanged.
        MirrorRows(frame.data(), width, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < width; ++x) EXPECT_EQ(PixelOf(frame, width, x, y).b, 10 * y + (width - 1 - x));
    }
}

namespace {
// Wraps the va_list that FormatLogMessage takes, so the test can pass plain arguments. The
// reference to an array fixes the buffer's size at compile time; a smaller buffer would not
// compile.
void Format(char (&out)[kLogMessageBytes], const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    FormatLogMessage(out, format, args);
    va_end(args);
}
}  // namespace

TEST(LogText, LineFormatAndCut) {
    char line[kLogLineBytes];
    // The members run from the year down to milliseconds. Month, day and second have one digit
    // here to show that the line pads them with zeros.
    const LogTime quarter_past_noon{2024, 3, 5, 12, 15, 0, 250};
    const std::size_t n = FormatLogLine(line, quarter_past_noon, kInfoPrefix, "Media type set: 640x480");
    // The returned length counts the text with its line end but no terminating zero.
    EXPECT_EQ(std::string(line, n), "2024-03-05 12:15:00.250 [Corvane] Media type set: 640x480\r\n");

    char message[kLogMessageBytes];
    // 7500 / 101 is 74.257, printed as 74.3. The doubled percent sign gives one in the text, and
    // the LL suffix matches %lld.
    Format(message, "Frame %lld: new=%d cached=%d (%.1f%% cache hit)", 100LL, 26, 75, 100.0 * 75 / 101);
    EXPECT_STREQ(message, "Frame 100: new=26 cached=75 (74.3% cache hit)");

    const std::string longer(2000, 'x');
    Format(message, "%s", longer.c_str());
    // A text of 2000 characters is cut to 1023 and still ends in a zero, which strlen relies on.
    EXPECT_EQ(std::strlen(message), 1023u);
    // The longest line fits whole.
    const std::size_t longest = FormatLogLine(line, quarter_past_noon, kErrorPrefix, message);
    // The 24 characters are the time, "2024-03-05 12:15:00.250", and the blank after it; the last
    // 2 are the line end.
    EXPECT_EQ(longest, 24u + std::strlen(kErrorPrefix) + 1023u + 2u);
    // Even the longest message must not push the line end out of the buffer, or the next log entry
    // would continue on the same line.
    EXPECT_EQ(std::string(line + longest - 2, 2), "\r\n");
}
