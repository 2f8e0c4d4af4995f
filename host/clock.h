// Wall-clock time, monotonic time and sleep behind one injectable seam, so
// that tests drive time themselves instead of depending on the machine's
// speed.
//
// Intervals, pacing, time-outs, periods and a session's time 0 are taken on
// monotonic(); time() is for the date and time of day a person reads (file
// names, printed time stamps), because the wall clock may be stepped at any
// moment, backwards too.
#pragma once

#include <memory>

namespace host {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch (wall clock): only for printed dates and times.
    virtual double time() = 0;
    // Monotonic seconds, for measuring intervals; never steps.
    virtual double monotonic() = 0;
    // Processor seconds this process has used, all its threads together:
    // the cost of work, whatever else the machine is busy with.
    virtual double process_cpu() = 0;
    virtual void sleep(double seconds) = 0;
};

// The clock in force in this process (the system clock unless replaced).
Clock& clock();
// Replaces the clock; nullptr restores the system clock. Not owned.
void set_clock(Clock* c);

// A clock that moves only when told; sleep() and advance() move both
// readings at once, set_time() steps the wall clock alone and
// set_monotonic() the monotonic clock alone.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : now_(start), mono_(1000.0) {}
    double time() override { return now_; }
    double monotonic() override { return mono_; }
    // Work takes exactly the time the clock is moved by.
    double process_cpu() override { return mono_; }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) {
            now_ += seconds;
            mono_ += seconds;
        }
    }
    void set_time(double t) { now_ = t; }
    // Sets the monotonic reading; a test that moves it back takes that on itself.
    void set_monotonic(double t) { mono_ = t; }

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
