// The inter-process queue within one process: item round trip, blocking
// and time-outs, bounded and unbounded behaviour, closing, descriptions;
// sized rings, also across a worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <opencv2/core.hpp>

#include "host/event.h"
#include "host/queue.h"
#include "host/shm.h"
#include "tests/host/worker.h"
#include "tests/support/hang_limit.h"

namespace {

using host::Dict;
using host::List;
using host::Queue;
using host::Value;

double elapsed_since(double start) { return host::monotonic_seconds() - start; }

cv::Mat test_image(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 255);
    return m;
}

TEST(Queue, ItemsComeOutInOrderAndBitExact) {
    Dict record{{"time", 1.5}, {"hr", host::nan()}, {"bad_face", true}, {"face_count", 2}};
    const List items{Value(),
                     Value(false),
                     Value(-7),
                     Value(-0.0),
                     Value(host::nan()),
                     Value("naïve 'text'"),
                     Value(host::State{"warmup"}),
                     Value(record),
                     host::tuple(true, test_image(480, 640, CV_8UC3)),
                     Value(List{Value(1), Value(List{}), Value(test_image(3, 5, CV_32FC1))}),
                     Value(cv::Mat())};
    Queue q;
    for (const Value& v : items) q.put(v);
    for (const Value& v : items) {
        const Value got = q.get_nowait();
        EXPECT_TRUE(host::identical(got, v)) << v.kind_name();
    }
    EXPECT_TRUE(q.empty());
}

TEST(Queue, PutTakesACopyAtOnce) {
    Queue q;
    cv::Mat frame(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    Dict d{{"frame", frame}, {"n", 1}};
    q.put(Value(d));
    frame.setTo(cv::Scalar(9, 9, 9));
    d.set("n", 2);
    const Value got = q.get();
    EXPECT_EQ(got.as_dict().at("n").as_int(), 1);
    EXPECT_EQ(got.as_dict().at("frame").as_image().at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(Queue, EmptyQueueRaisesEmptyAfterTheTimeout) {
    Queue q;
    EXPECT_THROW(q.get_nowait(), host::Empty);
    EXPECT_THROW(q.get(false, 5.0), host::Empty);  // not blocking: the time-out does not count
    const double start = host::monotonic_seconds();
    EXPECT_THROW(q.get(true, 0.15), host::Empty);
    EXPECT_GE(elapsed_since(start), 0.15);
    EXPECT_THROW(q.get(true, -1.0), host::Empty);  // a negative time-out is no wait
    EXPECT_THROW(q.get(true, host::nan()), std::invalid_argument);
}

TEST(Queue, BlockingGetReturnsAnItemPutLater) {
    Queue q;
    auto getter = std::async(std::launch::async, [&] { return q.get(); });
    q.put(42);
    EXPECT_EQ(getter.get().as_int(), 42);
}

TEST(Queue, BoundedQueueRefusesWhenFullAndTakesAgainAfterAGet) {
    Queue q(2);
    EXPECT_EQ(q.maxsize(), 2);
    q.put(1);
    q.put_nowait(2);
    EXPECT_TRUE(q.full());
    EXPECT_EQ(q.qsize(), 2);
    EXPECT_THROW(q.put_nowait(3), host::Full);
    const double start = host::monotonic_seconds();
    EXPECT_THROW(q.put(3, true, 0.15), host::Full);
    EXPECT_GE(elapsed_since(start), 0.15);
    EXPECT_EQ(q.qsize(), 2);  // refused puts are not counted

    EXPECT_EQ(q.get().as_int(), 1);
    EXPECT_FALSE(q.full());
    q.put(3);
    EXPECT_EQ(q.get().as_int(), 2);
    EXPECT_EQ(q.get().as_int(), 3);
    EXPECT_EQ(q.qsize(), 0);
}

TEST(Queue, BlockedPutGoesOnWhenAnotherThreadTakes) {
    Queue q(1);
    q.put("first");
    auto putter = std::async(std::launch::async, [&] { q.put("second"); });
    EXPECT_EQ(q.get().as_text(), "first");
    putter.get();
    EXPECT_EQ(q.get().as_text(), "second");
}

TEST(Queue, UnboundedPutNeverBlocksWhenTheBufferIsFull) {
    // A 4 KiB buffer holds three of these items; the rest wait in this
    // process and are fed in as the reader takes.
    Queue q(0, 4096);
    constexpr int kItems = 200;
    for (int i = 0; i < kItems; ++i) q.put(host::tuple(i, std::string(1000, 'a')));
    EXPECT_EQ(q.qsize(), kItems);
    EXPECT_FALSE(q.full());
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(q.get(true, test_support::hang_limit(30.0)).items()[0].as_int(), i);
    EXPECT_EQ(q.qsize(), 0);
    q.join_thread();
}

TEST(Queue, ItemLargerThanTheBufferIsRefusedAndTheQueueStaysUsable) {
    Queue q(0, 1000);
    EXPECT_THROW(q.put(std::string(2000, 'x')), std::length_error);
    EXPECT_EQ(q.qsize(), 0);
    const std::string fits(1000 - 9, 'y');  // tag and length take 9 bytes
    q.put(fits);
    EXPECT_EQ(q.get().as_text(), fits);
    EXPECT_THROW(Queue(0, 0), std::invalid_argument);
}

TEST(Queue, CloseRefusesPutsButLeavesItemsToTake) {
    Queue q;
    q.put(1);
    q.close();
    EXPECT_THROW(q.put(2), host::QueueClosed);
    EXPECT_EQ(q.get().as_int(), 1);
}

TEST(Queue, SizeQueryCanBeSwitchedOff) {
    Queue q;
    q.put(1);
    host::set_qsize_supported(false);
    EXPECT_THROW(q.qsize(), host::NotImplementedError);
    EXPECT_FALSE(q.empty());
    host::set_qsize_supported(true);
    EXPECT_EQ(q.qsize(), 1);
}

TEST(Queue, DescriptionRebuildsTheSameQueue) {
    Queue q(5);
    host::ArgWriter w;
    const Value desc = q.save(w);
    EXPECT_EQ(desc.as_dict().at("kind").as_text(), "Queue");
    host::ArgReader r(w.args(), w.fds());
    host::QueuePtr copy = host::load_queue(r, desc);
    q.put("from the original");
    EXPECT_EQ(copy->get().as_text(), "from the original");
    EXPECT_EQ(copy->qsize(), 0);
    EXPECT_EQ(std::dynamic_pointer_cast<Queue>(copy)->maxsize(), 5);
}

TEST(Queue, BadDescriptionsAreRefused) {
    Queue q;
    host::ArgWriter w;
    const Value good = q.save(w);
    auto with = [&](const char* key, Value v) {
        Dict d = good.as_dict();
        d.set(key, std::move(v));
        return Value(std::move(d));
    };
    host::ArgReader r(w.args(), w.fds());
    EXPECT_THROW(host::load_queue(r, Value(3)), std::invalid_argument);
    EXPECT_THROW(host::load_queue(r, with("kind", "NoSuchQueue")), std::invalid_argument);
    EXPECT_THROW(host::load_queue(r, with("fd", 7)), std::out_of_range);
    EXPECT_THROW(host::load_queue(r, with("ring", 4096)), std::invalid_argument);
    EXPECT_THROW(host::Event::load(r, good), std::invalid_argument);
}

TEST(Queue, OtherKindsLoadThroughTheirRegisteredLoader) {
    host::register_queue_kind("WrappedForTest", [](host::ArgReader& r, const Value& desc) {
        return host::load_queue(r, desc.as_dict().at("inner"));
    });
    Queue q;
    host::ArgWriter w;
    Dict desc{{"kind", "WrappedForTest"}};
    desc.set("inner", q.save(w));
    host::ArgReader r(w.args(), w.fds());
    host::QueuePtr loaded = host::load_queue(r, Value(desc));
    loaded->put(7);
    EXPECT_EQ(q.get().as_int(), 7);
}

// ---------------------------------------------------------------- sized rings

// Bytes of memory the shared region behind a described queue holds now.
std::int64_t resident_bytes(const Dict& desc, const host::ArgWriter& w) {
    struct stat st {};
    if (::fstat(w.fds().at(static_cast<std::size_t>(desc.at("fd").as_int())), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

Value sized_item(int i) {
    // Every third item is far larger than the 4 KiB ring; the others vary
    // around its size so that they wrap at every offset.
    if (i % 3 == 0) {
        cv::Mat image(120 + i % 7, 160, CV_8UC3);
        cv::RNG(static_cast<std::uint64_t>(i) + 1).fill(image, cv::RNG::UNIFORM, 0, 256);
        return host::tuple(i, image);
    }
    return host::tuple(i, std::string(static_cast<std::size_t>(37 * i % 3000), static_cast<char>('a' + i % 26)));
}

TEST(QueueRing, ItemsLargerThanTheRingTravelWholeAndInOrder) {
    struct Case {
        const char* name;
        std::int64_t maxsize;
    };
    for (const Case c : {Case{"unbounded", 0}, Case{"bounded", 5}}) {
        SCOPED_TRACE(c.name);
        Queue q(c.maxsize, 1u << 20, 4096);
        constexpr int kItems = 600;
        auto producer = std::async(std::launch::async, [&] {
            for (int i = 0; i < kItems; ++i) q.put(sized_item(i));
        });
        // Every item is taken, also after a mismatch, so that the producer ends.
        for (int i = 0; i < kItems; ++i)
            EXPECT_TRUE(host::identical(q.get(true, test_support::hang_limit(30.0)), sized_item(i))) << i;
        producer.get();
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.qsize(), 0);
        // Still refused: an item above the largest size.
        EXPECT_THROW(q.put(std::string(1u << 20, 'x')), std::length_error);
    }
}

TEST(QueueRing, OverflowAreaGoesRoundWhileItsOldestItemsWait) {
    // Items of 300 and 400 kB through a 4 KiB ring, so each travels in the
    // 1 MiB overflow area. A backlog that never empties places new items in
    // the bytes the taken ones freed: at the area's start once one no longer
    // fits before its end, never over an item still waiting (one without
    // room waits in the writer until there is). Every item comes out whole
    // and in order.
    Queue q(0, 1u << 20, 4096);
    auto item = [](int i) {
        cv::Mat image(i % 4 == 0 ? 400 : 300, 333, CV_8UC3);
        cv::RNG(static_cast<std::uint64_t>(i) + 7).fill(image, cv::RNG::UNIFORM, 0, 256);
        return host::tuple(i, image);
    };
    int next_in = 0, next_out = 0;
    auto put = [&](int n) {
        for (int k = 0; k < n; ++k) q.put(item(next_in++));
    };
    auto take = [&](int n) {
        for (int k = 0; k < n; ++k, ++next_out)
            EXPECT_TRUE(host::identical(q.get(true, test_support::hang_limit(30.0)), item(next_out))) << next_out;
    };
    put(3);  // 400 + 300 + 300 kB: 24 kB left at the end
    put(1);  // no room at the end, nor before the oldest: waits
    take(4);
    EXPECT_TRUE(q.empty());
    put(3);   // afresh: 400 + 300 + 300 kB
    take(1);  // 400 kB free at the start
    put(1);   // there, leaving 100 kB before the second
    put(1);   // too large for those 100 kB: waits
    take(4);
    EXPECT_TRUE(q.empty());
}

TEST(QueueRing, TakingTheNewestDropsTheOlderItemsAndKeepsTheRestInOrder) {
    // A reader that wants only the newest item, against a writer whose items
    // wrap the ring at every offset and sometimes travel outside it: every
    // item is either given or counted as dropped, the given ones come whole
    // and in order, and the last one given is the last one put.
    Queue q(0, 1u << 20, 4096);
    EXPECT_FALSE(q.get_newest_nowait().has_value());
    // Four waiting items, the third outside the ring: the fourth is given.
    for (int i = 1; i <= 4; ++i) q.put(sized_item(i));
    std::int64_t dropped = -1;
    std::optional<Value> newest = q.get_newest_nowait(&dropped);
    ASSERT_TRUE(newest.has_value());
    EXPECT_TRUE(host::identical(*newest, sized_item(4)));
    EXPECT_EQ(dropped, 3);
    EXPECT_TRUE(q.empty());

    constexpr int kItems = 600;
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kItems; ++i) q.put(sized_item(i));
    });
    std::int64_t accounted = 0;
    std::int64_t last = -1;
    while (last < kItems - 1) {
        newest = q.get_newest_nowait(&dropped);
        if (!newest) {
            EXPECT_EQ(dropped, 0);
            std::this_thread::yield();
            continue;
        }
        const std::int64_t i = newest->items().at(0).as_int();
        ASSERT_GT(i, last);
        ASSERT_TRUE(host::identical(*newest, sized_item(static_cast<int>(i)))) << i;
        accounted += dropped + 1;
        last = i;
    }
    producer.get();
    EXPECT_EQ(accounted, kItems);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.qsize(), 0);
    // The queue goes on as before.
    q.put(sized_item(3));
    q.put(sized_item(4));
    EXPECT_TRUE(host::identical(q.get_nowait(), sized_item(3)));
}

TEST(QueueRing, MemoryFollowsWhatTheQueueHolds) {
    Queue q(0, 8u << 20, 256u << 10);
    host::ArgWriter w;
    const Dict desc = q.save(w).as_dict();
    const Dict& overflow = desc.at("overflow").as_dict();
    const std::int64_t page = static_cast<std::int64_t>(host::SharedMemory::page_size());

    // A reader that keeps up: the ring starts over whenever it empties, so
    // a thousand items of a kilobyte touch its first pages only.
    for (int i = 0; i < 1000; ++i) {
        q.put(std::string(1000, 'r'));
        q.get();
    }
    EXPECT_LE(resident_bytes(desc, w), 2 * page);

    // Items larger than the ring take overflow pages while they wait; once
    // all are taken, the pages past two of them go back.
    const Value frame = test_image(480, 640, CV_8UC3);
    const std::int64_t frame_bytes = 640 * 480 * 3;
    for (int i = 0; i < 5; ++i) q.put(frame);
    EXPECT_GE(resident_bytes(overflow, w), 5 * frame_bytes);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(host::identical(q.get(), frame));
    EXPECT_LE(resident_bytes(overflow, w), 2 * frame_bytes + 2 * page);
    EXPECT_LE(resident_bytes(desc, w), 2 * page);
}

TEST(QueueRing, RingThatNeverEmptiesKeepsToItsFirstPages) {
    // Items of a kilobyte in a 256 KiB ring that is never empty: they go
    // round from the ring's first bytes again as soon as there is room there,
    // instead of touching every page of the ring on the way.
    struct Case {
        const char* name;
        std::int64_t maxsize;
        Queue::WhenFull when_full;
        bool reader;  // a reader that stays one item behind; else none
    };
    const Case cases[] = {
        {"reader one item behind", 0, Queue::WhenFull::Wait, true},
        {"newest kept, nobody reads", 2, Queue::WhenFull::DropOldest, false},
    };
    const std::int64_t page = static_cast<std::int64_t>(host::SharedMemory::page_size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.maxsize, 8u << 20, 256u << 10, c.when_full);
        host::ArgWriter w;
        const Dict desc = q.save(w).as_dict();
        q.put(host::tuple(0, std::string(1000, 'r')));
        for (int i = 1; i <= 1000; ++i) {
            q.put(host::tuple(i, std::string(1000 + i % 8, 'r')));
            if (c.reader) {
                EXPECT_EQ(q.get().items().at(0).as_int(), i - 1);
            }
        }
        // The header's page and the two pages that four items span.
        EXPECT_LE(resident_bytes(desc, w), 3 * page);
        // The last items are still there, whole and in order.
        const std::int64_t first = c.reader ? 1000 : 999;
        for (std::int64_t i = first; i <= 1000; ++i)
            EXPECT_TRUE(host::identical(q.get_nowait(), host::tuple(i, std::string(1000 + i % 8, 'r'))));
        EXPECT_TRUE(q.empty());
    }
}

TEST(QueueRing, SizedQueueCrossesToAWorkerAndBack) {
    auto in = std::make_shared<Queue>(4, 1u << 22, 4096);
    auto out = std::make_shared<Queue>(0, 1u << 22, 4096);
    host_test::TestWorker w("echo");
    w.in = in;
    w.out = out;
    w.start();
    constexpr int kItems = 150;
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kItems; ++i) in->put(sized_item(i));
        in->put(Value());
    });
    for (int i = 0; i < kItems; ++i)
        EXPECT_TRUE(host::identical(out->get(true, test_support::hang_limit(60.0)), sized_item(i))) << i;
    producer.get();
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
}

TEST(QueueRing, DescriptionWithoutItsOverflowAreaIsRefused) {
    Queue q(0, 1u << 20, 4096);
    host::ArgWriter w;
    Dict desc = q.save(w).as_dict();
    host::ArgReader r(w.args(), w.fds());
    Dict without = desc;
    without.erase("overflow");
    EXPECT_THROW(host::load_queue(r, Value(without)), std::invalid_argument);
    host::QueuePtr copy = host::load_queue(r, Value(desc));
    const Value big = test_image(100, 100, CV_8UC3);
    q.put(big);
    EXPECT_TRUE(host::identical(copy->get(), big));
}

}  // namespace
