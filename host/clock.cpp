/*
 * Answers clock() with the replacement held in one atomic pointer, or with the built-in system
 * clock while that pointer is null.
 */
#include "host/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace host {

namespace {

class SystemClock final : public Clock {
public:
    double time() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double process_cpu() override {
        timespec ts{};
        // If the processor clock cannot be read, elapsed time stands in for it.
        if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return monotonic();
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    void sleep(double seconds) override {
        if (!(seconds > 0)) return;  // also refuses NaN
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

SystemClock system_clock_instance;
std::atomic<Clock*> current{nullptr};

}  // namespace

Clock& clock() {
    Clock* c = current.load(std::memory_order_acquire);
    return c ? *c : system_clock_instance;
}

// The release store pairs with the acquire load in clock(): a thread that sees the new pointer
// also sees the object as it was built before the call.
void set_clock(Clock* c) { current.store(c, std::memory_order_release); }

}  // namespace host
