/*
 * Turns the figures of repeated benchmark runs into printed tables on standard output. For each
 * line, sort_runs separates the runs that count from those that only finished, and worst_of folds
 * the chosen ones into a single Figures. print_uncounted handles lines with nothing countable, and
 * the pulse and RSA printers format the rest through cell, which adds the miss marks. No state is
 * kept between calls, so both tables sort and fold the same lines afresh.
 */
#include "bench/accuracy/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace accuracy {

// Both limits are inclusive, and a NaN rate or share fails its comparison, so such a run is not
// counted. The 0.95 is also written out in the text print_uncounted prints; change the two
// together.
bool counts(const Figures& f) { return f.status == "ok" && f.rt >= 0.95 && f.placed >= 0.8; }

// Columns are folded independently, so the result can mix several runs and match none of them.
// Status, settling time and the outside score are not carried over; an empty list gives a default
// Figures.
Figures worst_of(const std::vector<Figures>& runs) {
    Figures w;
    // The negated comparison also holds when the target is still NaN, so the first finite value
    // replaces it; writing it as to < v would leave NaN in place for good. Non-finite inputs are
    // skipped: 3, NaN, 5 gives 5.
    auto high = [](double& to, double v) {
        if (std::isfinite(v) && !(to >= v)) to = v;
    };
    auto low = [](double& to, double v) {
        if (std::isfinite(v) && !(to <= v)) to = v;
    };
    auto errors = [&](Errors& to, const Errors& e) {
        high(to.hr_mae, e.hr_mae);
        high(to.ibi_mae, e.ibi_mae);
        // Swing is a ratio whose ideal is 1, so the worst is the one farthest from 1 on either
        // side: of 0.7 and 1.2, 0.7 stays (0.3 away against 0.2).
        if (std::isfinite(e.ibi_swing) && !(std::abs(to.ibi_swing - 1) >= std::abs(e.ibi_swing - 1)))
            to.ibi_swing = e.ibi_swing;
        high(to.rsa_freq_err, e.rsa_freq_err);
        // The measured and true magnitudes move with the percentage, so the three printed together
        // come from one run. Folding them separately would pair unrelated values.
        if (std::isfinite(e.rsa_mag_err_pct) && !(to.rsa_mag_err_pct >= e.rsa_mag_err_pct)) {
            to.rsa_mag_err_pct = e.rsa_mag_err_pct;
            to.rsa_mag_measured = e.rsa_mag_measured;
            to.rsa_mag_true = e.rsa_mag_true;
        }
        to.hr_windows = to.hr_windows == 0 ? e.hr_windows : std::min(to.hr_windows, e.hr_windows);
    };
    for (const Figures& f : runs) {
        low(w.rt, f.rt);
        low(w.placed, f.placed);
        low(w.fps, f.fps);
        high(w.ibi_lag, f.ibi_lag);
        low(w.shares.good, f.shares.good);
        low(w.shares.reliable, f.shares.reliable);
        low(w.shares.pulse_right, f.shares.pulse_right);
        low(w.shares.rsa_right, f.shares.rsa_right);
        high(w.shares.good_wrong, f.shares.good_wrong);
        high(w.shares.reliable_wrong, f.shares.reliable_wrong);
        errors(w.all, f.all);
        errors(w.claimed, f.claimed);
    }
    return w;
}

namespace {

// `v` right-aligned in `width` with `decimals`, and "!" after it when it
// misses its target ("-" when there is no figure).
std::string cell(double v, int decimals, int width, bool miss = false) {
    char buf[64];
    if (!std::isfinite(v))
        std::snprintf(buf, sizeof buf, "%*s ", width, "-");
    else
        std::snprintf(buf, sizeof buf, "%*.*f%s", width, decimals, v, miss ? "!" : " ");
    return buf;
}

// A missing figure is neither above nor below its target, so it is never marked as a miss.
bool above(double v, double target) { return std::isfinite(v) && v > target; }
bool below(double v, double target) { return std::isfinite(v) && v < target; }
// The bound is strict: 29.97 passes, 29 and 25 do not. The good and reliable share targets apply
// only at this rate.
bool at_30_fps(double fps) { return std::abs(fps - 30.0) < 1.0; }

// One line's runs, sorted: counted is a subset of made, runs is text such as 3/5 (counted of
// total), and failed holds only the first status that was not ok.
struct Worst {
    std::string runs, failed;
    std::vector<Figures> made, counted;
};

Worst sort_runs(const Line& l) {
    Worst w;
    for (const Figures& f : l.runs) {
        if (counts(f)) w.counted.push_back(f);
        if (f.status == "ok")
            w.made.push_back(f);
        else if (w.failed.empty())
            w.failed = f.status;
    }
    w.runs = std::to_string(w.counted.size()) + "/" + std::to_string(l.runs.size());
    return w;
}

// A line without a counted run: it failed, or, when no run kept the
// camera's pace or could be placed in the video, what does not need the
// rows placed. True when it printed one.
bool print_uncounted(const Line& l, const Worst& r, bool rate_columns) {
    if (r.made.empty()) {
        std::printf("%-12s %-4s failed: %s\n", l.name.c_str(), l.mode.c_str(), r.failed.c_str());
        return true;
    }
    if (!r.counted.empty()) return false;
    // None of these runs counted, and the two figures may come from different runs: rt 0.90 with
    // 100% placed and rt 1.00 with 50% placed print as 0.90 and 50%.
    const Figures w = worst_of(r.made);
    std::printf("%-12s %-4s %4s ", l.name.c_str(), l.mode.c_str(), r.runs.c_str());
    // The RSA table has no rate columns, so it passes false to keep its rows aligned.
    if (rate_columns) std::printf("%6s %5s ", cell(w.fps, 1, 5).c_str(), cell(w.rt, 2, 4).c_str());
    std::printf(
        "| not counted in any run: fell behind real time (rt %.2f, below 0.95) or %.0f%% of its logged frames "
        "placed\n",
        w.rt, 100 * w.placed);
    return true;
}

void print_pulse(const std::vector<Line>& lines) {
    // Headings and rows use separate format strings; a changed width must be changed in both.
    std::printf("%-12s %-4s %4s %6s %5s | %6s %6s %6s | %6s %6s | %6s %6s %5s %4s\n", "case", "busy", "runs", "rows/s",
                "rt", "good%", "right%", "wrong%", "HR all", "HR gd", "IBI al", "IBI gd", "swing", "d");
    for (const Line& l : lines) {
        const Worst r = sort_runs(l);
        if (!print_uncounted(l, r, true)) {
            const Figures w = worst_of(r.counted);
            const Bounds b = bounds_for(l.fps);
            // A low good share is marked only if the heart rate over all time was right; with a
            // wrong rate, claiming little is no miss.
            const bool hr_right = std::isfinite(w.all.hr_mae) && w.all.hr_mae <= kHrRightBpm;
            // The strings from cell are temporaries that live until this call ends, so their
            // c_str() pointers must not be stored beforehand.
            std::printf(
                "%-12s %-4s %4s %6s %5s | %6s %6s %6s | %6s %6s | %6s %6s %5s %4.2f\n", l.name.c_str(), l.mode.c_str(),
                r.runs.c_str(), cell(w.fps, 1, 5).c_str(), cell(w.rt, 2, 4).c_str(),
                cell(w.shares.good, 0, 5, at_30_fps(l.fps) && hr_right && below(w.shares.good, kGoodTarget)).c_str(),
                cell(w.shares.pulse_right, 0, 5).c_str(),
                cell(w.shares.good_wrong, 1, 5, above(w.shares.good_wrong, kClaimedWrongTarget)).c_str(),
                cell(w.all.hr_mae, 2, 5).c_str(),
                cell(w.claimed.hr_mae, 2, 5, above(w.claimed.hr_mae, kHrRightBpm)).c_str(),
                cell(w.all.ibi_mae, 1, 5).c_str(),
                cell(w.claimed.ibi_mae, 1, 5, above(w.claimed.ibi_mae, b.ibi_target_ms)).c_str(),
                cell(w.all.ibi_swing, 2, 4).c_str(), std::isfinite(w.ibi_lag) ? w.ibi_lag : 0.0);
        }
        // If every run failed, print_uncounted has already shown the reason.
        if (!r.failed.empty() && !r.made.empty())
            std::printf("%-12s %-4s (a run failed: %s)\n", "", "", r.failed.c_str());
    }
}

void print_rsa(const std::vector<Line>& lines) {
    std::printf("%-12s %-4s %4s | %6s %6s %6s | %7s %7s | %6s %20s\n", "case", "busy", "runs", "rel%", "right%",
                "wrong%", "RSAf al", "RSAf rl", "mag al", "mag rel (ms/true)");
    for (const Line& l : lines) {
        const Worst r = sort_runs(l);
        if (print_uncounted(l, r, false)) continue;
        const Figures w = worst_of(r.counted);
        // Both frequency and magnitude must be right before a low reliable share is marked. The
        // magnitude limit is a share, hence the factor 100 to compare it with a percentage.
        const bool rsa_right = std::isfinite(w.all.rsa_freq_err) && w.all.rsa_freq_err <= kRsaFreqRightHz &&
                               std::isfinite(w.all.rsa_mag_err_pct) && w.all.rsa_mag_err_pct <= 100 * kRsaMagRightShare;
        // Each cell keeps its trailing mark or space, so 12, 45 and 50 give 18 characters, within
        // the 20 of the column.
        const std::string mag =
            cell(w.claimed.rsa_mag_err_pct, 0, 4, above(w.claimed.rsa_mag_err_pct, 100 * kRsaMagRightShare)) + "% (" +
            cell(w.claimed.rsa_mag_measured, 0, 3) + "/" + cell(w.claimed.rsa_mag_true, 0, 3) + ")";
        std::printf(
            "%-12s %-4s %4s | %6s %6s %6s | %7s %7s | %6s %20s\n", l.name.c_str(), l.mode.c_str(), r.runs.c_str(),
            cell(w.shares.reliable, 0, 5, at_30_fps(l.fps) && rsa_right && below(w.shares.reliable, kReliableTarget))
                .c_str(),
            cell(w.shares.rsa_right, 0, 5).c_str(),
            cell(w.shares.reliable_wrong, 1, 5, above(w.shares.reliable_wrong, kClaimedWrongTarget)).c_str(),
            cell(w.all.rsa_freq_err, 3, 6).c_str(),
            cell(w.claimed.rsa_freq_err, 3, 6, above(w.claimed.rsa_freq_err, kRsaFreqRightHz)).c_str(),
            (cell(w.all.rsa_mag_err_pct, 0, 4) + "%").c_str(), mag.c_str());
    }
}

void print_runs(const std::vector<Line>& lines) {
    std::printf(
        "\nEvery run (status, rt, share of logged frames placed, settled s; good/right/wrong%%; "
        "rel/right/wrong%%; outside scorer):\n");
    for (const Line& l : lines)
        for (std::size_t i = 0; i < l.runs.size(); ++i) {
            const Figures& f = l.runs[i];
            // Figures are printed raw, without miss marks or dashes; pairs after the shares are
            // all time, then claimed time.
            std::printf(
                "  %-12s %-4s run %zu: %s%s rt %.2f placed %.2f settled %.0f s; pulse %.0f/%.0f/%.1f; "
                "RSA %.0f/%.0f/%.1f; HR %.2f/%.2f IBI %.1f/%.1f swing %.2f RSAf %.3f/%.3f mag %.0f/%.0f%%\n",
                l.name.c_str(), l.mode.c_str(), i + 1, f.status.c_str(), counts(f) ? "" : " (not counted)", f.rt,
                f.placed, f.settled_s, f.shares.good, f.shares.pulse_right, f.shares.good_wrong, f.shares.reliable,
                f.shares.rsa_right, f.shares.reliable_wrong, f.all.hr_mae, f.claimed.hr_mae, f.all.ibi_mae,
                f.claimed.ibi_mae, f.all.ibi_swing, f.all.rsa_freq_err, f.claimed.rsa_freq_err, f.all.rsa_mag_err_pct,
                f.claimed.rsa_mag_err_pct);
            if (!f.outside_score.empty()) std::printf("      outside scorer: %s\n", f.outside_score.c_str());
        }
}

}  // namespace

void print_set(const std::string& heading, const std::vector<Line>& lines,
               const std::vector<std::pair<std::string, std::string>>& cases, bool verbose) {
    std::printf("\n== %s\n\nPulse\n", heading.c_str());
    print_pulse(lines);
    std::printf("\nRSA\n");
    print_rsa(lines);
    std::printf("\nCases:\n");
    for (const auto& [name, what] : cases) std::printf("  %-12s %s\n", name.c_str(), what.c_str());
    if (verbose) print_runs(lines);
}

}  // namespace accuracy
