// Wall-clock time and sleep behind one injectable seam, so that tests drive
// time themselves instead of depending on the machine's speed.
#pragma once

#include <memory>

namespace host {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch (wall clock, like the script world's time()).
    virtual double time() = 0;
    // Monotonic seconds, for measuring intervals.
    virtual double monotonic() = 0;
    virtual void sleep(double seconds) = 0;
};

// The clock in force in this process (the system clock unless replaced).
Clock& clock();
// Replaces the clock; nullptr restores the system clock. Not owned.
void set_clock(Clock* c);

// A clock that moves only when told; sleep() advances it at once.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : now_(start), mono_(1000.0) {}
    double time() override { return now_; }
    double monotonic() override { return mono_; }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) {
            now_ += seconds;
            mono_ += seconds;
        }
    }
    void set_time(double t) { now_ = t; }

private:
    double now_;
    double mono_;
};

// Installs a clock for the life of the scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { set_clock(&c); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace host
