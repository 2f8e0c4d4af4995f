// The accuracy benchmark's tables: per case and busy mode, the worst of the
// counted runs in every column, "!" on every figure that misses its target.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/accuracy/scoring.h"

namespace accuracy {

struct Line {
    std::string name, mode;
    double fps = 30.0;  // the camera's rate
    std::vector<Figures> runs;
};

// A run counts when it ran, kept the camera's pace and most of its logged
// frames could be placed in the video.
bool counts(const Figures& f);
// The worst of `runs` in every column: the largest error and share claimed
// while wrong, the smallest share of good, reliable and right time.
Figures worst_of(const std::vector<Figures>& runs);

// One set's tables (pulse, then RSA) under `heading`, then its cases
// (name, what); with `verbose`, every run's figures (and the outside
// scorer's line) after them.
void print_set(const std::string& heading, const std::vector<Line>& lines,
               const std::vector<std::pair<std::string, std::string>>& cases, bool verbose);

}  // namespace accuracy
