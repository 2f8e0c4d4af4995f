// The counted queue, the queue-size lookup and the queue release.
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/counted_queue.h"
#include "host/queue.h"
#include "settings/constants.h"
#include "tests/processes/support.h"
#include "tests/support/hang_limit.h"

namespace {

using host::CountedQueue;
using host::safe_queue_size;
using processes_test::PipelineTest;
using processes_test::StdoutCapture;
using processes_test::StubQueue;

// Exercises a queue that keeps a separate count beside its real contents, then a depth lookup and
// a bulk release that both have to survive failing queues. Several tests overwrite the count
// directly to put it out of step with the contents. That shows which answers come from the count
// (the size) and which from the queue itself (emptiness, and whether a get succeeds).
class CountedQueueTest : public PipelineTest {};

TEST_F(CountedQueueTest, CountFollowsSuccessfulPutsAndGets) {
    CountedQueue q;
    EXPECT_EQ(q.qsize(), 0);
    EXPECT_TRUE(q.empty());
    q.put(1);
    q.put_nowait(2);
    q.put(3, true, 5.0);
    EXPECT_TRUE(host::identical(q.get(), host::Value(1)));
    EXPECT_EQ(q.qsize(), 2);
    EXPECT_FALSE(q.empty());
    EXPECT_TRUE(host::identical(q.get_nowait(), host::Value(2)));
    EXPECT_TRUE(host::identical(q.get(true, 5.0), host::Value(3)));
    EXPECT_EQ(q.qsize(), 0);
}

TEST_F(CountedQueueTest, FailedOperationsLeaveTheCountAlone) {
    CountedQueue bounded(10);
    for (int i = 0; i < 10; ++i) bounded.put_nowait(i);
    EXPECT_TRUE(bounded.full());
    EXPECT_THROW(bounded.put_nowait(10), host::Full);
    // The blocking form reports Full only once its 0.05 seconds run out; the two non-blocking
    // forms fail without a wait.
    EXPECT_THROW(bounded.put(10, true, 0.05), host::Full);
    EXPECT_THROW(bounded.put(10, false), host::Full);
    EXPECT_EQ(bounded.qsize(), 10);

    CountedQueue empty;
    empty.put(1);
    empty.get();
    // The queue holds nothing while the count says 3, so both gets must fail on the real contents
    // and leave the 3 as it is. A get may lower the count only after it has an item.
    empty.count->store(3);  // drifted
    EXPECT_THROW(empty.get(true, 0.05), host::Empty);
    EXPECT_THROW(empty.get_nowait(), host::Empty);
    EXPECT_EQ(empty.qsize(), 3);

    CountedQueue closed;
    closed.close();
    EXPECT_THROW(closed.put(1), host::QueueClosed);
    EXPECT_EQ(closed.qsize(), 0);
}

TEST_F(CountedQueueTest, DriftedCountNeverGoesBelowZeroAndNeverDecidesEmptiness) {
    CountedQueue q;
    q.put("a");
    q.put("b");
    q.count->store(0);        // lost updates elsewhere
    EXPECT_FALSE(q.empty());  // the real queue answers
    EXPECT_TRUE(host::identical(q.get(), host::Value("a")));
    // Taking "a" from a count of 0 would give -1; the decrement has to stop at 0.
    EXPECT_EQ(q.qsize(), 0);
    q.count->store(5);
    EXPECT_TRUE(host::identical(q.get_nowait(), host::Value("b")));
    // 5 less one get is 4, though the queue is now empty: a get does not bring the count back in
    // line with the contents.
    EXPECT_EQ(q.qsize(), 4);
    EXPECT_TRUE(q.empty());
}

TEST_F(CountedQueueTest, UnboundedByDefault) {
    CountedQueue q;
    for (int i = 0; i < 1000; ++i) q.put_nowait(i);
    EXPECT_FALSE(q.full());
    EXPECT_EQ(q.qsize(), 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host::identical(q.get_nowait(), host::Value(i)));
    EXPECT_EQ(q.qsize(), 0);
}

TEST_F(CountedQueueTest, ConcurrentProducersAndConsumersLoseNoUpdate) {
    CountedQueue q;
    constexpr int kThreads = 4;
    constexpr int kItems = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&q] {
            for (int i = 0; i < kItems; ++i) q.put_nowait(i);
        });
    }
    // All producers finish before the count is read, so 4 * 2000 = 8000 is exact and one lost
    // increment would show.
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.qsize(), kThreads * kItems);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&q] {
            // Gets match the puts in number, so each finds an item. An Empty thrown here would
            // leave the thread function and end the whole test program.
            for (int i = 0; i < kItems; ++i) q.get(true, test_support::hang_limit(30.0));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.qsize(), 0);
}

TEST_F(CountedQueueTest, SafeQueueSizeGivesTheDepthOrNone) {
    auto counted = std::make_shared<CountedQueue>();
    auto plain = std::make_shared<host::Queue>();
    counted->put(1);
    counted->put(2);
    plain->put(1);
    StubQueue failing;
    failing.fail_qsize = true;

    StdoutCapture out;
    EXPECT_EQ(safe_queue_size(counted), 2);
    EXPECT_EQ(safe_queue_size(plain), 1);
    EXPECT_EQ(safe_queue_size(nullptr), std::nullopt);
    EXPECT_EQ(safe_queue_size(&failing), std::nullopt);
    // With this set, a plain queue has no depth to give, although it still holds one item; the
    // counted queue answers 2 from its own count.
    settings::Constants::set("IS_MACOS", true);
    EXPECT_EQ(safe_queue_size(plain), std::nullopt);  // never 0
    EXPECT_EQ(safe_queue_size(counted), 2);
    EXPECT_EQ(out.text(), "");
}

class ReleaseQueuesTest : public PipelineTest {};

TEST_F(ReleaseQueuesTest, SkipsNoneAndReleasesTheRestInOrder) {
    auto a = std::make_shared<StubQueue>();
    StubQueue b;
    StdoutCapture out;
    host::release_queues(nullptr, a, host::QueuePtr(), &b);
    host::release_queues();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(a->released, 1);
    EXPECT_EQ(b.released, 1);
}

TEST_F(ReleaseQueuesTest, ReportsAQueueThatCannotBeReleasedAndGoesOn) {
    StubQueue broken, next;
    broken.fail_release = true;
    StdoutCapture out;
    // The broken queue goes first, so the release of the second proves that the loop carried on
    // after the error.
    EXPECT_NO_THROW(host::release_queues(&broken, &next));
    EXPECT_EQ(out.text(), "_release_queues() - error releasing queue: handle is gone\n");
    EXPECT_EQ(next.released, 1);
}

}  // namespace
