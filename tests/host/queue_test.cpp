// The inter-process queue within one process: item round trip, blocking
// and time-outs, bounded and unbounded behaviour, closing, descriptions.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <opencv2/core.hpp>

#include "host/event.h"
#include "host/queue.h"
#include "host/shm.h"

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
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(q.get(true, 30.0).items()[0].as_int(), i);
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

}  // namespace
