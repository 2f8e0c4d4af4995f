// The own set: cases made with the project's own pulse-video generator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "synthetic/synthetic_video.h"

namespace accuracy {

struct OwnCase {
    std::string name;
    std::string what;
    std::function<void(synth::PulseVideoOptions&, double seconds)> set;
    synth::VideoCodec codec = synth::VideoCodec::raw_bgr;
};

std::vector<OwnCase> own_cases();

// Two sets of seeds: the tuning seeds (the default) and the report seeds,
// so that what is tuned on one is reported on the other.
enum class Seeds { tune, report };
std::uint64_t seed_of(const std::string& case_name, Seeds seeds);

}  // namespace accuracy
