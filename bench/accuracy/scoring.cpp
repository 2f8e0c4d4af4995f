#include "bench/accuracy/scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <variant>

#include "host/csv.h"
#include "host/textforms.h"

namespace accuracy {

// ---------------------------------------------------------------- truth

double Truth::ibi_at(double t) const {
    const auto it = std::upper_bound(beat_times.begin(), beat_times.end(), t);
    const std::size_t k = static_cast<std::size_t>(it - beat_times.begin());
    if (k < 2 || k - 2 >= ibis_ms.size()) return kNaN;
    return ibis_ms[k - 2];
}

double Truth::hr_over(double from, double to) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < ibis_ms.size() && i + 1 < beat_times.size(); ++i)
        if (beat_times[i + 1] >= from && beat_times[i + 1] < to) v.push_back(ibis_ms[i]);
    return v.empty() ? kNaN : 60000.0 / mean_of(v);
}

double Truth::hr_within(double from, double to) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < ibis_ms.size() && i + 1 < beat_times.size(); ++i)
        if (beat_times[i] >= from && beat_times[i + 1] < to) v.push_back(ibis_ms[i]);
    return v.empty() ? kNaN : 60000.0 / mean_of(v);
}

double Truth::rsa_freq_at(double t) const {
    const auto& b = breath_starts;
    if (rsa_rule == RsaRule::outside) {
        if (std::isfinite(breath_hz)) return breath_hz;
        std::vector<double> in;
        for (double s : b)
            if (s <= t && s >= t - rsa_window) in.push_back(s);
        return in.size() >= 2 ? static_cast<double>(in.size() - 1) / (in.back() - in.front()) : kNaN;
    }
    // Breaths taken by x, interpolated between breath starts.
    auto breaths_at = [&](double x) {
        if (b.size() < 2 || x < b.front()) return kNaN;
        const auto it = std::upper_bound(b.begin(), b.end(), x);
        const std::size_t k = static_cast<std::size_t>(it - b.begin()) - 1;
        if (k + 1 >= b.size()) return kNaN;
        return static_cast<double>(k) + (x - b[k]) / (b[k + 1] - b[k]);
    };
    const double a = breaths_at(t - rsa_window), z = breaths_at(t);
    return std::isfinite(a) && std::isfinite(z) ? (z - a) / rsa_window : kNaN;
}

double Truth::rsa_mag_at(double t) const {
    std::vector<double> v;
    for (std::size_t k = 0; k < breath_swing_ms.size() && k + 1 < breath_starts.size(); ++k)
        if (breath_starts[k] >= t - rsa_window && breath_starts[k + 1] <= t && std::isfinite(breath_swing_ms[k]))
            v.push_back(breath_swing_ms[k]);
    return rsa_rule == RsaRule::own ? mean_of(v) : median_of(v);
}

std::vector<double> breath_swings(const std::vector<double>& starts, const std::vector<double>& beats,
                                  const std::vector<double>& values, std::size_t min_beats) {
    std::vector<double> out;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        double lo = 1e300, hi = -1e300;
        std::size_t n = 0;
        for (std::size_t i = 0; i < values.size() && i < beats.size(); ++i) {
            if (beats[i] < starts[k] || beats[i] >= starts[k + 1]) continue;
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
            ++n;
        }
        out.push_back(n >= min_beats ? hi - lo : kNaN);
    }
    return out;
}

Truth own_truth(const synth::GroundTruth& g, double rsa_window) {
    Truth t;
    t.fps = g.options.fps;
    t.frame_times = g.frame_times;
    t.beat_times = g.beat_times;
    t.ibis_ms = g.ibis_ms;
    t.breath_starts = g.breath_times;
    // The breathing's part of each interval: the trend, Mayer wave and 1/f
    // wander out (the beat's own change stays in: it is part of the swing
    // within a breath).
    std::vector<double> rsa(g.ibis_ms.size());
    for (std::size_t i = 0; i < rsa.size(); ++i) rsa[i] = g.ibis_ms[i] - g.trend_ms[i];
    t.breath_swing_ms = breath_swings(g.breath_times, g.beat_times, rsa, 1);
    t.rsa_rule = Truth::RsaRule::own;
    t.rsa_window = rsa_window;
    return t;
}

// ---------------------------------------------------------------- placing rows

namespace {

// The capture stage passes over about this many frames before it counts
// its first.
constexpr int kMaxSkippedFrames = 40;
// Logged frames looked ahead at to choose between frames of the same level.
constexpr std::size_t kLookAhead = 4;

// A frame the capture stage logged: wall time, its count, its brightness.
struct Logged {
    double wall;
    long n;
    double level;
};

// Places the logged frames in the video: the video frame index of each, or
// -1 where it cannot be placed. The capture stage counts only the frames it
// delivers: a reader that falls behind passes frames over and the video
// keeps real time (as a camera's frames go on coming), and a reader that
// cannot keep up at all slows the video down. So from each placed frame the
// next is about as far on as the wall time says, as far as the count says,
// or between the two (a reader that slowed down for a while); of these, the
// one whose decoded brightness is the logged one, nearest the wall time.
// The first is the one from which most of the next few follow.
class FramePlacer {
public:
    FramePlacer(const std::vector<Logged>& logged, const std::vector<double>& frame_times,
                const std::vector<double>& brightness)
        : logged_(logged),
          frame_times_(frame_times),
          brightness_(brightness),
          frames_(static_cast<long>(std::min(brightness.size(), frame_times.size()))) {}

    std::vector<long> place() const {
        if (logged_.empty()) return {};
        const long first = first_frame();
        if (first < 0) return std::vector<long>(logged_.size(), -1);
        return follow(0, first, logged_.size(), true);
    }

private:
    // Logged to two decimals; a reader decodes the same pixels.
    bool matches(long f, double level) const {
        return f >= 0 && f < frames_ && std::abs(brightness_[static_cast<std::size_t>(f)] - level) <= 0.0055;
    }
    static long placed(const std::vector<long>& at) {
        return std::count_if(at.begin(), at.end(), [](long v) { return v >= 0; });
    }

    // The video frame of the first logged frame: of the frames the capture
    // stage may have started at, the one from which most of the next few
    // follow; -1 when none matches.
    long first_frame() const {
        long best_first = -1;
        long best_score = 0;
        const std::size_t probe = std::min<std::size_t>(logged_.size(), 6);
        const long from = logged_[0].n - 1;
        for (long f = from; f <= from + kMaxSkippedFrames + 10 * 30 && f < frames_; ++f) {
            if (!matches(f, logged_[0].level)) continue;
            const long score = placed(follow(0, f, probe, true));
            if (score > best_score) {
                best_score = score;
                best_first = f;
            }
        }
        return best_first;
    }

    // From logged frame `from` placed at `first`, the logged frames after it
    // up to `until`. Where several frames match, the one from which most of
    // the next few follow (`look`; found without looking further ahead).
    std::vector<long> follow(std::size_t from, long first, std::size_t until, bool look) const {
        std::vector<long> at(logged_.size(), -1);
        at[from] = first;
        std::size_t anchor = from;
        for (std::size_t i = from + 1; i < until; ++i) {
            const std::vector<long> found = candidates(anchor, at[anchor], i);
            if (found.empty()) continue;
            at[i] = look ? pick(found, i, until) : found.front();
            anchor = i;
        }
        return at;
    }

    // The frames logged frame `i` may be, after logged frame `anchor` placed
    // at `fa`: those of its level after `fa`, nearest the wall time first.
    std::vector<long> candidates(std::size_t anchor, long fa, std::size_t i) const {
        const double due = frame_times_[static_cast<std::size_t>(fa)] + (logged_[i].wall - logged_[anchor].wall);
        const long by_time = static_cast<long>(
            std::lower_bound(frame_times_.begin(), frame_times_.begin() + frames_, due) - frame_times_.begin());
        const long by_count = fa + (logged_[i].n - logged_[anchor].n);
        // The wall time of a logged line is a few frames off the frame's
        // own when reads are slow (a large picture on a busy machine).
        // A reader that slowed down for a while and then passed frames
        // over again lies between the two: nearest the wall time first.
        std::vector<long> tries = {by_time,     by_time - 1, by_time + 1, by_time - 2, by_time + 2,
                                   by_time - 3, by_time + 3, by_time + 4, by_count};
        for (long d = 4; d <= std::abs(by_time - by_count); ++d)
            tries.push_back(by_count < by_time ? by_time - d : by_time + d + 1);
        std::vector<long> found;
        for (const long f : tries)
            if (f > fa && matches(f, logged_[i].level) && std::find(found.begin(), found.end(), f) == found.end())
                found.push_back(f);
        return found;
    }

    // Neighbouring frames of a picture that changes little can have the
    // same level: of `found`, the one the next frames follow from.
    long pick(const std::vector<long>& found, std::size_t i, std::size_t until) const {
        long pick = found.front();
        if (found.size() < 2) return pick;
        long best = -1;
        for (const long f : found) {
            const long score = placed(follow(i, f, std::min(until, i + 1 + kLookAhead), false));
            if (score > best) {
                best = score;
                pick = f;
            }
        }
        return pick;
    }

    const std::vector<Logged>& logged_;
    const std::vector<double>& frame_times_;
    const std::vector<double>& brightness_;
    const long frames_;
};

}  // namespace

namespace {

// What the session's log says: the wall time of the CSV's time 0 and the
// frames the capture stage logged (of a looping file, the first round).
struct SessionLog {
    double epoch = kNaN;
    std::vector<Logged> logged;
};

// A "<stamp> | Frame: N | ... | Brightness: L" line of the capture stage;
// none for any other line.
std::optional<Logged> logged_frame(const std::string& line) {
    const auto at = line.find(" | Frame: ");
    const auto b = line.find("| Brightness: ");
    if (at == std::string::npos || at != 23 || b == std::string::npos) return std::nullopt;
    const double wall = parse_stamp(line.substr(0, 23));
    const long n = std::strtol(line.c_str() + at + 10, nullptr, 10);
    if (!std::isfinite(wall) || n <= 0) return std::nullopt;
    return Logged{wall, n, number(line.substr(b + 14))};
}

SessionLog read_log(const fs::path& file) {
    SessionLog log;
    std::istringstream lines(read_text(file));
    const std::string epoch_key = "Session epoch (unix s, CSV time 0): ";
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find(epoch_key); at != std::string::npos) {
            log.epoch = number(line.substr(at + epoch_key.size()));
            continue;
        }
        const std::optional<Logged> frame = logged_frame(line);
        if (!frame) continue;
        // A looping file starts its count over: the first round only.
        if (!log.logged.empty() && frame->n <= log.logged.back().n) break;
        log.logged.push_back(*frame);
    }
    return log;
}

// The placed logged frames as (wall time, video time), in order; a wall
// time between two is taken in proportion, one before the first or after
// the last at real time from it.
class VideoClock {
public:
    VideoClock(const std::vector<Logged>& logged, const std::vector<long>& at, const std::vector<double>& frame_times) {
        for (std::size_t i = 0; i < logged.size(); ++i)
            if (at[i] >= 0) marks_.emplace_back(logged[i].wall, frame_times[static_cast<std::size_t>(at[i])]);
    }
    std::size_t marks() const { return marks_.size(); }
    // Video seconds per wall second from the first mark to the last.
    double rate() const {
        return (marks_.back().second - marks_.front().second) / (marks_.back().first - marks_.front().first);
    }
    double video_time(double wall) const {
        if (wall <= marks_.front().first) return marks_.front().second + (wall - marks_.front().first);
        if (wall >= marks_.back().first) return marks_.back().second + (wall - marks_.back().first);
        const auto hi = std::lower_bound(marks_.begin(), marks_.end(), std::make_pair(wall, -1e300));
        const auto lo = hi - 1;
        const double f = (wall - lo->first) / (hi->first - lo->first);
        return lo->second + f * (hi->second - lo->second);
    }

private:
    std::vector<std::pair<double, double>> marks_;
};

// The session's CSV in `dir` (a file named cvData_*); empty when there is none.
fs::path session_csv(const fs::path& dir) {
    fs::path csv;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("cvData_", 0) == 0) csv = e.path();
    return csv;
}

// The columns the scoring reads, in the order a missing one is named.
enum Column { kTime, kFps, kHr, kIbi, kRsaMag, kRsaFreq, kPulseState, kRsaState, kColumns };
constexpr const char* kColumnNames[kColumns] = {
    "time", "fps", "hr", "ibi", "rsa_mag", "rsa_freq", "pulse_quality_state", "rsa_quality_state"};
using ColumnPlaces = std::array<std::size_t, kColumns>;

// The places of the columns in `table`, or the name of the first missing.
std::variant<ColumnPlaces, std::string> column_places(const host::CsvTable& table) {
    ColumnPlaces places{};
    for (int c = 0; c < kColumns; ++c) {
        const std::optional<std::size_t> at = table.column(kColumnNames[c]);
        if (!at) return std::string(kColumnNames[c]);
        places[static_cast<std::size_t>(c)] = *at;
    }
    return places;
}

// A row's values from its fields.
Row row_of(const std::vector<std::string>& f, const ColumnPlaces& col) {
    Row r;
    r.time = number(f[col[kTime]]);
    r.hr = number(f[col[kHr]]);
    r.ibi = number(f[col[kIbi]]);
    r.rsa_mag = number(f[col[kRsaMag]]);
    r.rsa_freq = number(f[col[kRsaFreq]]);
    r.fps = number(f[col[kFps]]);
    r.pulse_good = f[col[kPulseState]] == "good";
    r.rsa_reliable = f[col[kRsaState]] == "rsa_reliable";
    return r;
}

// Places each row, in order, at the frame it was measured on: the face
// stage starts a pass (the row's time) and takes the newest frame that has
// come, or waits for the next one. So: the newest frame due by the row's
// time when it came after the previous row's frame, else the one after that.
class RowPlacer {
public:
    explicit RowPlacer(const std::vector<double>& frame_times) : frame_times_(frame_times) {}
    // Places `r` at video time `v` when that lies in the video.
    void place(Row& r, double v) {
        if (!(v >= 0 && v <= frame_times_.back())) return;
        const long newest =
            static_cast<long>(std::upper_bound(frame_times_.begin(), frame_times_.end(), v) - frame_times_.begin()) - 1;
        const long frame = newest > previous_ ? newest : previous_ + 1;
        if (frame >= static_cast<long>(frame_times_.size())) return;
        r.video_t = v;
        r.frame = frame;
        previous_ = frame;
    }

private:
    const std::vector<double>& frame_times_;
    long previous_ = -1;
};

// Gives every placed row the video time until the next placed one (at most
// 1 s), the last the step before it. False when no row is placed.
bool weigh_rows(std::vector<Row>& rows) {
    Row* last = nullptr;
    for (Row& r : rows) {
        if (!std::isfinite(r.video_t)) continue;
        if (last != nullptr) last->dt = std::clamp(r.video_t - last->video_t, 0.0, 1.0);
        last = &r;
    }
    std::vector<double> steps;
    for (const Row& r : rows)
        if (std::isfinite(r.video_t) && &r != last) steps.push_back(r.dt);
    if (last != nullptr) last->dt = steps.empty() ? 0.0 : steps.back();
    return last != nullptr;
}

}  // namespace

Session read_session(const fs::path& dir, const std::vector<double>& frame_times,
                     const std::vector<double>& brightness) {
    Session s;
    const SessionLog log = read_log(dir / "session.log");
    const VideoClock clock(log.logged, FramePlacer(log.logged, frame_times, brightness).place(), frame_times);
    if (!std::isfinite(log.epoch) || clock.marks() < 2) {
        s.error = "no session epoch, or the logged frames cannot be placed in the video";
        return s;
    }
    s.placed = static_cast<double>(clock.marks()) / static_cast<double>(log.logged.size());
    s.rt = clock.rate();

    s.csv = session_csv(dir);
    if (s.csv.empty()) {
        s.error = "no session CSV";
        return s;
    }
    // An empty or unreadable file has no columns either.
    const host::CsvTable table = host::read_csv(s.csv.string()).value_or(host::CsvTable{});
    const auto places = column_places(table);
    if (const auto* missing = std::get_if<std::string>(&places)) {
        s.error = "the session CSV has no column " + *missing;
        return s;
    }
    const ColumnPlaces& col = std::get<ColumnPlaces>(places);
    RowPlacer placer(frame_times);
    for (const std::vector<std::string>& f : table.rows) {
        Row r;
        if (f.size() == table.header.size()) {
            r = row_of(f, col);
            // A row without a time has no place in the video.
            if (std::isfinite(r.time)) placer.place(r, clock.video_time(log.epoch + r.time));
        }
        s.rows.push_back(r);
    }
    if (!weigh_rows(s.rows)) s.error = "no CSV row within the video";
    return s;
}

void write_placement(const fs::path& dir, const Session& s, const std::vector<double>& frame_times) {
    const fs::path part = dir / (std::string(kPlacementFile) + ".part");
    {
        std::ofstream out(part);
        out << "row,time,frame,frame_time\n";
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            const Row& r = s.rows[i];
            out << i << "," << (std::isfinite(r.time) ? host::real_repr(r.time) : "") << ",";
            if (r.frame >= 0)
                out << r.frame << "," << host::real_repr(frame_times[static_cast<std::size_t>(r.frame)]);
            else
                out << ",";
            out << "\n";
        }
    }
    fs::rename(part, dir / kPlacementFile);
}

// ---------------------------------------------------------------- figures

namespace {

using RowTest = std::function<bool(const Row&)>;

// The least-squares slope of y on x; NaN for fewer than ten points or no
// spread of x.
double slope_of(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() < 10 || x.size() != y.size()) return kNaN;
    const double mx = mean_of(x), my = mean_of(y);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : kNaN;
}

Errors errors(const std::vector<const Row*>& rows, const Truth& truth, double ibi_lag, const RowTest& pulse_ok,
              const RowTest& rsa_ok) {
    Errors e;
    // Heart rate per 10-second window of video time; a window counts when at
    // least half its time has a heart rate that passes.
    if (!rows.empty()) {
        std::vector<double> diffs;
        for (double a = std::floor(rows.front()->video_t / 10) * 10; a < rows.back()->video_t; a += 10) {
            std::vector<double> hr;
            double covered = 0;
            for (const Row* r : rows)
                if (r->video_t >= a && r->video_t < a + 10 && std::isfinite(r->hr) && pulse_ok(*r)) {
                    hr.push_back(r->hr);
                    covered += r->dt;
                }
            const double t = truth.hr_over(a, a + 10);
            if (covered >= 5.0 && std::isfinite(t)) diffs.push_back(std::abs(mean_of(hr) - t));
        }
        e.hr_mae = mean_of(diffs);
        e.hr_windows = static_cast<int>(diffs.size());
    }
    std::vector<double> ibi, ibi_m, ibi_t, freq, mag_rel, mag_m, mag_t;
    for (const Row* r : rows) {
        if (pulse_ok(*r) && std::isfinite(r->ibi)) {
            const double t = truth.ibi_at(r->video_t - ibi_lag);
            if (std::isfinite(t)) {
                ibi.push_back(std::abs(r->ibi - t));
                ibi_m.push_back(r->ibi);
                ibi_t.push_back(t);
            }
        }
        if (!rsa_ok(*r)) continue;
        if (std::isfinite(r->rsa_freq)) {
            const double t = truth.rsa_freq_at(r->video_t);
            if (std::isfinite(t)) freq.push_back(std::abs(r->rsa_freq - t));
        }
        if (std::isfinite(r->rsa_mag)) {
            const double t = truth.rsa_mag_at(r->video_t);
            if (std::isfinite(t) && t > 0) {
                mag_rel.push_back(100.0 * std::abs(r->rsa_mag - t) / t);
                mag_m.push_back(r->rsa_mag);
                mag_t.push_back(t);
            }
        }
    }
    e.ibi_mae = mean_of(ibi);
    e.ibi_swing = slope_of(ibi_t, ibi_m);
    e.rsa_freq_err = mean_of(freq);
    e.rsa_mag_err_pct = mean_of(mag_rel);
    e.rsa_mag_measured = mean_of(mag_m);
    e.rsa_mag_true = mean_of(mag_t);
    return e;
}

}  // namespace

namespace {

// The delay of the interval series (0-3 s, 50 ms steps): the one that fits
// best; NaN when no row has an interval to compare.
double fitted_ibi_lag(const std::vector<const Row*>& placed, const Truth& truth) {
    double lag_found = kNaN;
    double best = 1e300;
    for (double lag = 0; lag <= 3.0 + 1e-9; lag += 0.05) {
        std::vector<double> d;
        for (const Row* r : placed)
            if (std::isfinite(r->ibi)) {
                const double t = truth.ibi_at(r->video_t - lag);
                if (std::isfinite(t)) d.push_back(std::abs(r->ibi - t));
            }
        const double m = mean_of(d);
        if (std::isfinite(m) && m < best) {
            best = m;
            lag_found = lag;
        }
    }
    return lag_found;
}

// Whether a settled row's pulse is right at `t` (its video time less the
// delay). A row's window may end a little earlier or later than the one
// delay says (its frame's time, the pass it was made in): the row is right
// when it matches the truth for a window end within kRowTimingSlackS of t.
// A beat at a window's edge would otherwise count a right heart rate as
// more than 1 bpm off. Its heart rate is the mean of the intervals wholly
// within its pulse window, which span up to kReadingSpanShortfallS less than
// the window (the first beat after its start, the last before its newest
// samples): the truth over such a span, and a reading that averages less
// than a breath moves with the breathing as the truth does.
bool pulse_right(const Row& r, double t, const Truth& truth, const Scoring& scoring) {
    const double ibi_right = bounds_for(truth.fps).ibi_right_ms;
    bool hr_ok = false, ibi_ok = false;
    for (double s = -kRowTimingSlackS; s <= kRowTimingSlackS + 1e-9; s += kRowTimingSlackS / 4) {
        hr_ok = hr_ok || hr_right_for_window(r.hr, t + s, scoring.ibi_window_s,
                                             [&](double from, double to) { return truth.hr_within(from, to + 1e-9); });
        ibi_ok = ibi_ok || std::abs(r.ibi - truth.ibi_at(t + s)) <= ibi_right;
    }
    return hr_ok && ibi_ok;
}

bool rsa_right(const Row& r, const Truth& truth) {
    const double f_true = truth.rsa_freq_at(r.video_t);
    const double m_true = truth.rsa_mag_at(r.video_t);
    return std::abs(r.rsa_freq - f_true) <= kRsaFreqRightHz &&
           std::abs(r.rsa_mag - m_true) <= kRsaMagRightShare * m_true;
}

// The verdicts against the truth, as shares of the settled time; the
// settled time itself in `total`.
Verdicts verdicts_of(const std::vector<const Row*>& settled, const Truth& truth, double lag, const Scoring& scoring,
                     double& total) {
    double good = 0, reliable = 0, pulse_ok_s = 0, rsa_ok_s = 0, good_wrong = 0, reliable_wrong = 0;
    total = 0;
    for (const Row* r : settled) {
        const bool pulse_ok = pulse_right(*r, r->video_t - lag, truth, scoring);
        const bool rsa_ok = rsa_right(*r, truth);
        total += r->dt;
        if (r->pulse_good) good += r->dt;
        if (r->rsa_reliable) reliable += r->dt;
        if (pulse_ok) pulse_ok_s += r->dt;
        if (rsa_ok) rsa_ok_s += r->dt;
        if (r->pulse_good && !pulse_ok) good_wrong += r->dt;
        if (r->rsa_reliable && !rsa_ok) reliable_wrong += r->dt;
    }
    if (!(total > 0)) return {};
    return {100 * good / total,     100 * reliable / total,   100 * pulse_ok_s / total,
            100 * rsa_ok_s / total, 100 * good_wrong / total, 100 * reliable_wrong / total};
}

}  // namespace

Figures figures_of(const Session& s, const Truth& truth, const Scoring& scoring) {
    Figures f;
    f.rt = s.rt;
    f.placed = s.placed;
    std::vector<const Row*> placed, settled;
    for (const Row& r : s.rows) {
        if (!std::isfinite(r.video_t)) continue;
        placed.push_back(&r);
        if (r.time >= scoring.settle_s) settled.push_back(&r);
    }
    std::vector<double> fps;
    for (const Row* r : settled)
        if (std::isfinite(r->fps)) fps.push_back(r->fps);
    f.fps = median_of(fps);
    f.ibi_lag = fitted_ibi_lag(placed, truth);
    const double lag = std::isfinite(f.ibi_lag) ? f.ibi_lag : 0.0;
    const auto any = [](const Row&) { return true; };
    f.all = errors(settled, truth, lag, any, any);
    f.claimed = errors(
        settled, truth, lag, [](const Row& r) { return r.pulse_good; }, [](const Row& r) { return r.rsa_reliable; });
    f.shares = verdicts_of(settled, truth, lag, scoring, f.settled_s);
    if (settled.empty()) f.status = "no row after the first " + host::real_repr(scoring.settle_s) + " s";
    return f;
}

}  // namespace accuracy
