// A small seeded generator for test series: the same numbers on every
// machine and standard library.
#pragma once

#include <cstdint>

namespace test_support {

// Uniform noise in [-0.5, 0.5), from a 32-bit linear congruential sequence.
class UniformNoise {
public:
    explicit UniformNoise(std::uint32_t seed) : state_(seed) {}
    double operator()() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / 16777216.0 - 0.5;
    }

private:
    std::uint32_t state_;
};

}  // namespace test_support
