// Bounds for waits that only catch a hang.
//
// A test never asserts how fast something happens: where it waits for an
// event (a frame, a line of output, a process's end), the wait ends as soon as
// the event comes, and the bound is there only so that a hang fails the test
// instead of blocking it. Instrumented builds and busy machines run many
// times slower, so every bound is stretched by the build's time-limit scale
// (the factor the test time limits get, CORVANE_TEST_TIMEOUT_SCALE).
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#ifndef CORVANE_TEST_TIMEOUT_SCALE
#define CORVANE_TEST_TIMEOUT_SCALE 1
#endif

namespace test_support {

// `seconds`, stretched for this build.
constexpr double hang_limit(double seconds) { return seconds * CORVANE_TEST_TIMEOUT_SCALE; }

// The same in whole milliseconds, for Qt's waits.
constexpr int hang_limit_ms(int milliseconds) { return milliseconds * CORVANE_TEST_TIMEOUT_SCALE; }

// Polls `done` every `poll` until it holds (true), or until `give_up` holds
// or hang_limit(seconds) has passed (false). The poll is no deadline: it only
// spaces the checks.
template <typename Done, typename GiveUp>
bool wait_until(Done&& done, GiveUp&& give_up, double seconds,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_limit(seconds));
    for (;;) {
        if (done()) return true;
        if (give_up() || std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(poll);
    }
}

template <typename Done>
bool wait_until(Done&& done, double seconds, std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    return wait_until(
        std::forward<Done>(done), [] { return false; }, seconds, poll);
}

}  // namespace test_support
