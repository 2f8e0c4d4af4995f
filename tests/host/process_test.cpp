// Worker processes: start, exit status, copies of arguments and inherited
// state, queues across processes, termination, and no orphan left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "host/shm.h"
#include "tests/host/worker.h"
#include "tests/support/hang_limit.h"

namespace {

using host::Dict;
using host::Value;
using host_test::TestWorker;

constexpr double kLongWait = test_support::hang_limit(60.0);  // a bound for "soon", only reached on failure

TEST(Process, ExitStatusOfTheWorker) {
    struct Case {
        const char* mode;
        Value param;
        int status;
    };
    const Case cases[] = {
        {"exit", 0, 0}, {"exit", 3, 3}, {"throw", {}, 1}, {"no-such-mode", {}, 1},
    };
    for (const Case& c : cases) {
        TestWorker w(c.mode, c.param);
        EXPECT_EQ(w.exitcode(), std::nullopt);
        w.start();
        w.join();
        EXPECT_EQ(w.exitcode(), c.status) << c.mode;
        EXPECT_FALSE(w.is_alive());
    }
}

TEST(Process, UnknownRoleEndsTheWorkerWithFailure) {
    struct Stranger : TestWorker {
        Stranger() : TestWorker("exit", 0) {}
        std::string role() const override { return "host_test.unregistered"; }
    } w;
    w.start();
    w.join();
    EXPECT_EQ(w.exitcode(), 1);
}

TEST(Process, WorkerGetsCopiesOfItsArgumentsAndTheInheritedState) {
    auto out = std::make_shared<host::Queue>();
    host_test::inherited_marker = Value(Dict{{"CAM_FPS", 30}, {"IS_MACOS", true}});
    host::set_qsize_supported(false);
    TestWorker w("report", host::tuple("arg", 1.25));
    w.out = out;
    w.start();
    host::set_qsize_supported(true);
    host_test::inherited_marker = Value("changed after start");
    w.param = Value();

    const Value report = out->get(true, kLongWait);
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
    const Dict& d = report.as_dict();
    EXPECT_TRUE(host::identical(d.at("param"), host::tuple("arg", 1.25)));
    EXPECT_TRUE(host::identical(d.at("inherited"), Value(Dict{{"CAM_FPS", 30}, {"IS_MACOS", true}})));
    EXPECT_FALSE(d.at("qsize_supported").as_bool());
}

TEST(Process, ItemsRoundTripThroughAWorker) {
    auto in = std::make_shared<host::Queue>(4);  // bounded: the parent is held back
    auto out = std::make_shared<host::Queue>();
    TestWorker w("echo");
    w.in = in;
    w.out = out;
    w.start();

    constexpr int kItems = 300;
    auto item = [](int i) {
        cv::Mat frame(72, 128, CV_8UC3, cv::Scalar(i % 256, 7, 9));
        return host::tuple(i, Dict{{"hr", i * 0.5}, {"bad", i % 2 == 0}}, frame);
    };
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kItems; ++i) in->put(item(i));
        in->put(Value());
    });
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(host::identical(out->get(true, kLongWait), item(i))) << i;
    producer.get();
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
    EXPECT_TRUE(out->empty());
}

TEST(Process, WorkerWritesOutItsBufferedItemsBeforeItEnds) {
    // A 4 KiB buffer takes three items: the worker's other puts wait in its
    // local buffer, and its exit waits until they are written.
    auto out = std::make_shared<host::Queue>(0, 4096);
    auto done = std::make_shared<host::Event>();
    constexpr int kItems = 60;
    TestWorker w("flood", host::tuple(kItems, false));
    w.out = out;
    w.event = done;
    w.start();
    ASSERT_TRUE(done->wait(kLongWait));
    EXPECT_EQ(out->qsize(), kItems);  // counted from the put on, in every process
    w.join(0.2);
    EXPECT_TRUE(w.is_alive());  // still writing out: nobody has read yet

    for (int i = 0; i < kItems; ++i) ASSERT_EQ(out->get(true, kLongWait).items()[0].as_int(), i);
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
    EXPECT_EQ(out->qsize(), 0);
}

TEST(Process, ReleasedWorkerDropsItsBufferedItemsAndEndsAtOnce) {
    auto out = std::make_shared<host::Queue>(0, 4096);
    constexpr int kItems = 60;
    TestWorker w("flood", host::tuple(kItems, true));
    w.out = out;
    w.start();
    w.join();
    EXPECT_EQ(w.exitcode(), 0);

    int got = 0;
    try {
        for (;; ++got) ASSERT_EQ(out->get_nowait().items()[0].as_int(), got);
    } catch (const host::Empty&) {
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, kItems);
    EXPECT_EQ(out->qsize(), 0);  // dropped items are no longer counted
}

TEST(Process, WorkerInheritsNoDescriptorItWasNotHanded) {
    // Inheritable, as a library might leave a device open; numbered above
    // anything the worker opens itself.
    const int leaky = ::fcntl(STDERR_FILENO, F_DUPFD, 200);
    ASSERT_GE(leaky, 200);
    auto out = std::make_shared<host::Queue>();
    TestWorker w("fd_open", leaky);
    w.out = out;
    w.start();
    EXPECT_FALSE(out->get(true, kLongWait).as_bool());
    w.join();
    ::close(leaky);
}

TEST(Process, StartAndJoinAreRefusedOutOfOrder) {
    TestWorker w("exit", 0);
    EXPECT_THROW(w.join(), std::runtime_error);
    w.start();
    EXPECT_THROW(w.start(), std::runtime_error);
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
}

TEST(Process, MissingExecutableFailsTheStart) {
    host::set_worker_executable("/nonexistent/corvane-worker");
    TestWorker w("exit", 0);
    EXPECT_THROW(w.start(), std::runtime_error);
    host::set_worker_executable("");
    EXPECT_FALSE(w.is_alive());
}

TEST(Process, JoinWithATimeoutLeavesARunningWorker) {
    // The worker waits for the parent's event.
    auto go = std::make_shared<host::Event>();
    TestWorker w("wait_event");
    w.event = go;
    w.start();
    const double start = host::monotonic_seconds();
    w.join(0.2);
    EXPECT_GE(host::monotonic_seconds() - start, 0.2);
    EXPECT_TRUE(w.is_alive());
    EXPECT_EQ(w.exitcode(), std::nullopt);
    go->set();
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
}

TEST(Process, TerminateEndsAWorker) {
    TestWorker w("wait_event");
    w.event = std::make_shared<host::Event>();
    w.start();
    w.terminate();
    w.join();
    EXPECT_EQ(w.exitcode(), -SIGTERM);
    EXPECT_FALSE(w.is_alive());
    w.terminate();  // ended already: nothing to do
}

TEST(Process, TerminalInterruptDoesNotEndAWorker) {
    // Ctrl-C reaches every process of the terminal's group; the worker goes
    // on and ends when its own work is done.
    TestWorker w("interrupt_self");
    w.start();
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
}

TEST(Process, JoinAfterTerminateKillsAWorkerThatIgnoresIt) {
    auto ready = std::make_shared<host::Event>();
    TestWorker w("ignore_term");
    w.event = ready;
    w.start();
    ASSERT_TRUE(ready->wait(kLongWait));
    w.terminate();
    w.join();
    EXPECT_EQ(w.exitcode(), -SIGKILL);
}

TEST(Process, DestroyingTheObjectKillsAndReapsItsWorker) {
    pid_t pid;
    {
        TestWorker w("wait_event");
        w.event = std::make_shared<host::Event>();
        w.start();
        pid = w.pid();
        ASSERT_TRUE(w.is_alive());
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor a zombie
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, WorkerDiesWithItsParent) {
    auto out = std::make_shared<host::Queue>();
    TestWorker parent("spawn_child");
    parent.out = out;
    parent.event = std::make_shared<host::Event>();  // never set
    parent.start();
    const auto grandchild = static_cast<pid_t>(out->get(true, kLongWait).as_int());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(pidfd, 0);

    parent.kill();
    parent.join();
    EXPECT_EQ(parent.exitcode(), -SIGKILL);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kLongWait * 1000)), 1);  // the grandchild has ended
    ::close(pidfd);
}

TEST(Process, WorkerStartedFromAShortLivedThreadOutlivesTheThread) {
    auto in = std::make_shared<host::Queue>();
    auto out = std::make_shared<host::Queue>();
    TestWorker w("echo");
    w.in = in;
    w.out = out;
    std::thread([&] {
        w.start();
        // The echo proves the worker is up (and has armed its death signal)
        // while the starting thread still runs.
        in->put("up");
        EXPECT_EQ(out->get(true, kLongWait).as_text(), "up");
    }).join();
    in->put("still here");
    EXPECT_EQ(out->get(true, kLongWait).as_text(), "still here");
    in->put(Value());
    w.join();
    EXPECT_EQ(w.exitcode(), 0);
}

TEST(Process, QueueOfAWorkerThatDiedMidItemReportsDamageInsteadOfHanging) {
    struct Case {
        const char* what;
        std::int64_t maxsize;
        bool fill;
    };
    for (const Case c : {Case{"blocked get", 0, false}, Case{"blocked put", 1, true}}) {
        SCOPED_TRACE(c.what);
        auto q = std::make_shared<host::Queue>(c.maxsize);
        if (c.fill) q->put(0);
        // Blocked before, or started after, the worker dies: either way it
        // must end with the damage report.
        auto blocked = std::async(std::launch::async, [&] {
            if (c.fill)
                q->put(1);
            else
                q->get();
        });
        TestWorker w("die_holding_lock");
        w.out = q;
        w.start();
        w.join();
        EXPECT_EQ(w.exitcode(), -SIGKILL);
        EXPECT_THROW(blocked.get(), host::QueueDamaged);
        EXPECT_THROW(q->get_nowait(), host::QueueDamaged);
        EXPECT_THROW(q->put(2), host::QueueDamaged);
        EXPECT_THROW(q->empty(), host::QueueDamaged);
        EXPECT_THROW(q->qsize(), host::QueueDamaged);
    }
}

}  // namespace
