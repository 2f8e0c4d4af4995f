#include "face/face_tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace app {

namespace {

// Between two frames a followed face may move this many spreads and change
// its size by this factor at most; more, and the detector looks again.
constexpr double kMaxShiftSpreads = 0.5;
constexpr double kMaxSizeChange = 1.25;
// Landmarks closer together than this (pixels) are no face.
constexpr double kMinSpread = 2.0;

long round_to_long(double v) { return std::lround(v); }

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

void FaceFollower::start(const FaceRect& rect, double score, const Landmarks& points, std::int64_t skin_pixels) {
    following_ = true;
    since_detection_ = 0;
    anchor_ = anchor_of(rect, points);
    points_ = points;
    score_ = score;
    reference_skin_ = skin_pixels;
}

bool FaceFollower::follow(const Landmarks& points, cv::Size frame_size) {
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
        same_face = 2 * inside >= area;
    }
    if (!same_face) {
        following_ = false;
        return false;
    }
    points_ = points;
    ++since_detection_;
    return true;
}

}  // namespace app
