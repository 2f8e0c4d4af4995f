// The session's queues hold a few items whatever the load: with nobody
// reading, a queue whose reader wants only the newest item keeps the newest
// ones and never holds its producer, and a queue whose every record must
// reach the session file holds its producer back and loses nothing.
#include <thread>

#include <gtest/gtest.h>

#include "host/process.h"
#include "host/queue.h"
#include "processes/stages.h"
#include "session/corvane.h"
#include "tests/support/hang_limit.h"

namespace {

constexpr double kWait = test_support::hang_limit(30.0);  // upper bound only
constexpr int kItems = 20;

struct Bound {
    const char* name;
    host::QueuePtr (*queue)(const session::SessionQueues&);
    bool newest_wins;     // else the producer is held back
    std::int64_t capacity;
};

// (The direct queue is held to three frames by its only writer, the capture
// stage.)
const Bound kBounds[] = {
    {"capture -> face", [](const session::SessionQueues& q) { return q.analysis_frames.queue(); }, true,
     processes::kFaceStageFramesBehind},
    {"face -> pulse", [](const session::SessionQueues& q) { return q.skin_samples.queue(); }, false, 1},
    {"pulse -> output gate", [](const session::SessionQueues& q) { return q.results.queue(); }, false, 1},
    {"output gate -> display", [](const session::SessionQueues& q) { return q.logged_results.queue(); }, true, 2},
    {"telemetry", [](const session::SessionQueues& q) { return q.telemetry.queue(); }, false, 100},
};

// A second handle on the same queue, as a worker process rebuilds it.
host::QueuePtr as_a_worker_sees(const host::QueuePtr& q) {
    host::ArgWriter w;
    const host::Value desc = q->save(w);
    host::ArgReader r(w.args(), w.fds());
    return host::load_queue(r, desc);
}

TEST(SessionQueues, WithAStalledReaderEachHoldsAtMostAFewItems) {
    session::QueueFactory factory;
    for (const Bound& b : kBounds) {
        const session::SessionQueues queues = session::make_session_queues(factory, false);
        const host::QueuePtr reader = b.queue(queues);
        const host::QueuePtr producer = as_a_worker_sees(reader);
        const int items = static_cast<int>(b.capacity) + kItems;
        int put = 0;
        for (int i = 0; i < items; ++i) {
            // A put that would have to wait fails at once.
            try {
                producer->put(host::Value(i), true, 0.0);
                ++put;
            } catch (const host::Full&) {
            }
            ASSERT_LE(reader->qsize(), b.capacity) << b.name << " after item " << i;
        }
        std::vector<std::int64_t> got;
        while (!reader->empty()) got.push_back(reader->get_nowait().as_int());
        std::vector<std::int64_t> expected;
        if (b.newest_wins) {
            EXPECT_EQ(put, items) << b.name << ": a put waited";
            for (int i = items - static_cast<int>(b.capacity); i < items; ++i) expected.push_back(i);
        } else {
            EXPECT_EQ(put, b.capacity) << b.name << ": the producer was not held back";
            for (int i = 0; i < b.capacity; ++i) expected.push_back(i);
        }
        EXPECT_EQ(got, expected) << b.name;
    }
}

TEST(SessionQueues, AHeldBackProducerLosesNoRecord) {
    session::QueueFactory factory;
    for (const Bound& b : kBounds) {
        if (b.newest_wins || b.capacity > 10) continue;
        const session::SessionQueues queues = session::make_session_queues(factory, false);
        const host::QueuePtr reader = b.queue(queues);
        const host::QueuePtr producer = as_a_worker_sees(reader);
        const int items = 5 * static_cast<int>(b.capacity);
        std::thread writer([&] {
            for (int i = 0; i < items; ++i) producer->put(host::Value(i), true, kWait);
        });
        // The reader stalls until the producer is held back, then takes
        // every record.
        while (!reader->full()) std::this_thread::yield();
        std::vector<std::int64_t> got;
        for (int i = 0; i < items; ++i) {
            EXPECT_LE(reader->qsize(), b.capacity) << b.name;
            got.push_back(reader->get(true, kWait).as_int());
        }
        writer.join();
        std::vector<std::int64_t> expected(static_cast<std::size_t>(items));
        for (int i = 0; i < items; ++i) expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(got, expected) << b.name;
        EXPECT_TRUE(reader->empty()) << b.name;
    }
}

TEST(SessionQueues, ANewestWinsQueueDropsOnlyWhatItMustAndStaysUsable) {
    // Items of a picture's size, some larger than the ring, in a queue of two:
    // each put drops the oldest undecoded, and what is left reads back whole.
    host::Queue q(2, 1u << 20, 64u << 10, host::Queue::WhenFull::DropOldest);
    const std::size_t sizes[] = {1000, 200000, 30, 500000, 70000, 10};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
        q.put_nowait(host::Value(sent.back()));
        EXPECT_EQ(q.qsize(), std::min<std::int64_t>(static_cast<std::int64_t>(i) + 1, 2));
    }
    EXPECT_EQ(q.get_nowait().as_text(), sent[4]);
    EXPECT_EQ(q.get_nowait().as_text(), sent[5]);
    EXPECT_TRUE(q.empty());
    q.put_nowait(host::Value(sent[1]));
    EXPECT_EQ(q.get_nowait().as_text(), sent[1]);
}

}  // namespace
