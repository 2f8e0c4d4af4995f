// Events and shared integer cells, within a process and across workers.
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "host/shm.h"
#include "tests/host/worker.h"
#include "tests/support/hang_limit.h"

namespace {

using host_test::TestWorker;

TEST(Event, SetClearAndWait) {
    host::Event e;
    EXPECT_FALSE(e.is_set());
    const double start = host::monotonic_seconds();
    // Nothing sets the event here, so the wait must use up its whole 0.15 seconds before returning
    // false; the next check catches an early return.
    EXPECT_FALSE(e.wait(0.15));
    EXPECT_GE(host::monotonic_seconds() - start, 0.15);
    e.set();
    EXPECT_TRUE(e.is_set());
    // A wait does not use the event up: it stays set through both waits until clear() is called.
    EXPECT_TRUE(e.wait());
    EXPECT_TRUE(e.wait(0.0));
    e.clear();
    EXPECT_FALSE(e.wait(0.0));
}

TEST(Event, WaiterWakesWhenAnotherThreadSets) {
    host::Event e;
    auto waiter = std::async(std::launch::async, [&] { return e.wait(); });
    // The set may come before or after the other thread reaches its wait. Both orders must pass,
    // because a set event stays set.
    e.set();
    EXPECT_TRUE(waiter.get());
}

TEST(SharedCell, ArithmeticAndGuardedDecrement) {
    host::SharedCell c(5);
    EXPECT_EQ(c.load(), 5);
    EXPECT_EQ(c.add(3), 8);
    EXPECT_EQ(c.add(-10), -2);
    // At -2 the guarded decrement refuses and leaves the value alone, though add() may take the
    // cell below zero.
    EXPECT_FALSE(c.decrement_if_positive());
    EXPECT_EQ(c.load(), -2);
    c.store(1);
    EXPECT_TRUE(c.decrement_if_positive());
    EXPECT_FALSE(c.decrement_if_positive());
    EXPECT_EQ(c.load(), 0);
}

TEST(SharedCell, ConcurrentUpdatesFromWorkersAreNeverLost) {
    constexpr std::int64_t kEach = 200000;
    auto cell = std::make_shared<host::SharedCell>(0);
    std::vector<std::unique_ptr<TestWorker>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<TestWorker>("add", kEach));
        workers.back()->cell = cell;
        workers.back()->start();
    }
    // Subtracts here while the workers run, so that updates from several sides meet on the same
    // cell.
    for (std::int64_t i = 0; i < kEach; ++i) cell->add(-1);
    for (auto& w : workers) {
        w->join();
        EXPECT_EQ(w->exitcode(), 0);
    }
    // Three shares of 200000 added less one taken away leave 400000; a single lost update would
    // change the sum.
    EXPECT_EQ(cell->load(), 2 * kEach);
}

TEST(SharedCell, GuardedDecrementsFromWorkersNeverGoBelowZero) {
    constexpr std::int64_t kStart = 100000;
    auto cell = std::make_shared<host::SharedCell>(kStart);
    auto results = std::make_shared<host::Queue>();
    std::vector<std::unique_ptr<TestWorker>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<TestWorker>("take", kStart));
        workers.back()->cell = cell;
        workers.back()->out = results;
        workers.back()->start();
    }
    std::int64_t taken = 0;
    // Takes one count per worker before joining. The time limit turns a worker that never reports
    // into a failure instead of a hang.
    for (std::size_t i = 0; i < workers.size(); ++i)
        taken += results->get(true, test_support::hang_limit(60.0)).as_int();
    for (auto& w : workers) w->join();
    // The counts add up to the start value only if no unit was handed out twice or lost.
    EXPECT_EQ(taken, kStart);
    EXPECT_EQ(cell->load(), 0);
}

}  // namespace
