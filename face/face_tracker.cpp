#include "face/face_tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace face {

namespace {

// Between two frames a followed face may move this many spreads and change
// its size by this factor at most; more, and the detector looks again.
constexpr double kMaxShiftSpreads = 0.5;
constexpr double kMaxSizeChange = 1.25;
// Landmarks closer together than this (pixels) are no face.
constexpr double kMinSpread = 2.0;
// The followed face must look at least this much like the detected one
// (patch_likeness). The same face a few frames later, moved, turned a little
// or lit differently, stays far above it; a hand, a flat cover or the
// background comes out near 0.
constexpr double kMinLikeness = 0.5;
// Side of the square face patches, pixels.
constexpr int kPatchSide = 24;
// A patch whose grey levels vary less than this (standard deviation, grey
// levels) has no contrast to compare: a flat cover, not a face.
constexpr double kMinPatchContrast = 2.0;

long round_to_long(double v) { return std::lround(v); }

bool has_contrast(const cv::Mat& patch, cv::Scalar& mean, cv::Scalar& sd) {
    if (patch.empty()) return false;
    cv::meanStdDev(patch, mean, sd);
    return sd[0] >= kMinPatchContrast;
}

}  // namespace

FaceDetections detect_faces(FaceDetector& detector, const cv::Mat& gray, int max_rows, int upsample_num_times,
                            double adjust_threshold) {
    if (max_rows <= 0 || gray.rows <= max_rows) return detector.run(gray, upsample_num_times, adjust_threshold);
    const double scale = static_cast<double>(max_rows) / gray.rows;
    const int cols = std::max(1, static_cast<int>(std::lround(gray.cols * scale)));
    cv::Mat reduced;
    cv::resize(gray, reduced, cv::Size(cols, max_rows), 0, 0, cv::INTER_AREA);
    FaceDetections d = detector.run(reduced, upsample_num_times, adjust_threshold);
    // Pixel edges map by the scale of each axis: a rectangle covering reduced
    // pixels l..r covers the full pixels from l / sx up to (r + 1) / sx.
    const double sx = static_cast<double>(cols) / gray.cols;
    const double sy = static_cast<double>(max_rows) / gray.rows;
    for (FaceRect& r : d.rects) {
        r = FaceRect{round_to_long(r.left / sx), round_to_long(r.top / sy), round_to_long((r.right + 1) / sx) - 1,
                     round_to_long((r.bottom + 1) / sy) - 1};
    }
    return d;
}

LandmarkFrame landmark_frame(const Landmarks& points) {
    LandmarkFrame f;
    for (const cv::Point& p : points) f.centre += cv::Point2d(p.x, p.y);
    f.centre *= 1.0 / static_cast<double>(points.size());
    double sq = 0;
    for (const cv::Point& p : points) {
        const cv::Point2d d = cv::Point2d(p.x, p.y) - f.centre;
        sq += d.dot(d);
    }
    f.spread = std::sqrt(sq / static_cast<double>(points.size()));
    return f;
}

FaceAnchor anchor_of(const FaceRect& rect, const Landmarks& points) {
    const LandmarkFrame f = landmark_frame(points);
    const double s = std::max(f.spread, kMinSpread);
    // The rectangle in pixel edges: from left to right + 1.
    const double cx = (rect.left + rect.right + 1) / 2.0;
    const double cy = (rect.top + rect.bottom + 1) / 2.0;
    return FaceAnchor{(cx - f.centre.x) / s, (cy - f.centre.y) / s, rect.width() / s, rect.height() / s};
}

FaceRect rect_from(const FaceAnchor& anchor, const Landmarks& points) {
    const LandmarkFrame f = landmark_frame(points);
    const double s = std::max(f.spread, kMinSpread);
    const double w = anchor.width * s, h = anchor.height * s;
    const long left = round_to_long(f.centre.x + anchor.dx * s - w / 2);
    const long top = round_to_long(f.centre.y + anchor.dy * s - h / 2);
    return FaceRect{left, top, left + std::max(1L, round_to_long(w)) - 1, top + std::max(1L, round_to_long(h)) - 1};
}

FaceFollower::FaceFollower(std::int64_t detect_interval) : interval_(std::max<std::int64_t>(1, detect_interval)) {}

Landmarks SteadyShape::steady(const Landmarks& points, double t) {
    const LandmarkFrame f = landmark_frame(points);
    const double spread = std::max(f.spread, kMinSpread);
    const double dt = t - last_t_;
    const bool afresh = !started_ || !(dt >= 0) || dt > 1.0 || !(tau_ > 0);
    const double share = afresh ? 1.0 : 1.0 - std::exp(-dt / tau_);
    Landmarks out;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const cv::Point2d here = (cv::Point2d(points[k].x, points[k].y) - f.centre) * (1.0 / spread);
        shape_[k] += share * (here - shape_[k]);
        const cv::Point2d p = f.centre + shape_[k] * spread;
        out[k] = cv::Point(static_cast<int>(round_to_long(p.x)), static_cast<int>(round_to_long(p.y)));
    }
    started_ = true;
    last_t_ = t;
    return out;
}

cv::Mat face_patch(const cv::Mat& gray, const FaceRect& rect) {
    const long left = std::max<long>(rect.left, 0), top = std::max<long>(rect.top, 0);
    const long right = std::min<long>(rect.right + 1, gray.cols), bottom = std::min<long>(rect.bottom + 1, gray.rows);
    if (right <= left || bottom <= top) return {};
    const cv::Rect box(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                       static_cast<int>(bottom - top));
    cv::Mat small, patch;
    cv::resize(gray(box), small, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
    small.convertTo(patch, CV_32F);
    return patch;
}

double patch_likeness(const cv::Mat& a, const cv::Mat& b) {
    cv::Scalar mean_a, sd_a, mean_b, sd_b;
    if (a.size() != b.size() || !has_contrast(a, mean_a, sd_a) || !has_contrast(b, mean_b, sd_b)) return -1.0;
    cv::Mat da, db;
    cv::subtract(a, mean_a, da, cv::noArray(), CV_64F);
    cv::subtract(b, mean_b, db, cv::noArray(), CV_64F);
    return da.dot(db) / (static_cast<double>(a.total()) * sd_a[0] * sd_b[0]);
}

void FaceFollower::start(const FaceRect& rect, double score, const Landmarks& points, std::int64_t skin_pixels,
                         const cv::Mat& gray) {
    following_ = true;
    since_detection_ = 0;
    anchor_ = anchor_of(rect, points);
    points_ = points;
    score_ = score;
    reference_skin_ = skin_pixels;
    // Laid round the landmarks as every followed patch is, so that the two
    // compare the same part of the face. A face without contrast gives
    // nothing to compare with: then only its place, size and skin are held.
    reference_patch_ = face_patch(gray, rect_from(anchor_, points));
    cv::Scalar mean, sd;
    if (!has_contrast(reference_patch_, mean, sd)) reference_patch_.release();
}

bool FaceFollower::follow(const Landmarks& points, const cv::Mat& gray) {
    const cv::Size frame_size = gray.size();
    if (!following_) return false;
    const LandmarkFrame before = landmark_frame(points_);
    const LandmarkFrame now = landmark_frame(points);
    const cv::Point2d moved = now.centre - before.centre;
    bool same_face = now.spread >= kMinSpread && before.spread >= kMinSpread &&
                     now.spread <= before.spread * kMaxSizeChange && now.spread * kMaxSizeChange >= before.spread &&
                     std::sqrt(moved.dot(moved)) <= kMaxShiftSpreads * before.spread;
    if (same_face) {
        // Its rectangle must lie at least half inside the frame.
        const FaceRect r = rect_from(anchor_, points);
        const double area = static_cast<double>(r.width()) * static_cast<double>(r.height());
        const long w = std::min<long>(r.right + 1, frame_size.width) - std::max<long>(r.left, 0);
        const long h = std::min<long>(r.bottom + 1, frame_size.height) - std::max<long>(r.top, 0);
        const double inside = w > 0 && h > 0 ? static_cast<double>(w) * static_cast<double>(h) : 0.0;
        same_face = 2 * inside >= area &&
                    (reference_patch_.empty() || patch_likeness(face_patch(gray, r), reference_patch_) >= kMinLikeness);
    }
    if (!same_face) {
        following_ = false;
        return false;
    }
    points_ = points;
    ++since_detection_;
    return true;
}

}  // namespace face
