// Finding the face cheaply enough for large cameras: the detector searches a
// reduced copy of a large frame, and between detections the face is followed
// from its own landmarks.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "face/face_detector.h"
#include "face/face_util.h"

namespace face {

// Runs `detector` on the 8-bit grey image `gray`, or, when `gray` has more
// than `max_rows` rows (and `max_rows` is above 0), on a copy reduced with
// area interpolation to `max_rows` rows, the width in proportion. The
// rectangles come back in the pixels of `gray`; scores and indices as the
// detector gives them.
FaceDetections detect_faces(FaceDetector& detector, const cv::Mat& gray, int max_rows, int upsample_num_times,
                            double adjust_threshold);

// Centre and spread of the landmarks: their mean point and the root mean
// square of their distances from it.
struct LandmarkFrame {
    cv::Point2d centre;
    double spread = 0;
};
LandmarkFrame landmark_frame(const Landmarks& points);

// Where a face rectangle lies relative to the landmarks placed in it, in
// units of the landmarks' spread, so that the same rectangle can be laid
// round the face wherever it has moved and however large it has grown.
struct FaceAnchor {
    double dx = 0, dy = 0;          // rectangle centre minus landmark centre
    double width = 0, height = 0;   // rectangle size
};
FaceAnchor anchor_of(const FaceRect& rect, const Landmarks& points);
FaceRect rect_from(const FaceAnchor& anchor, const Landmarks& points);

// Follows one face between detections.
//
// A detection of exactly one face starts it: the rectangle, its score, the
// landmarks placed in it and the grey picture it was found in. On the frames
// after, the landmarks are placed in the rectangle laid round the previous
// frame's landmarks as the detector laid its rectangle round them (rect()),
// and follow() accepts them while they are plausibly the same face: the face
// has not jumped or changed size abruptly, its rectangle lies mostly inside
// the frame, and what lies in it still looks like the face the detector found
// (a hand or an object held over the face, or the background where the
// person was, does not, even when it is skin-coloured and the landmarks
// settle on it). The skin seen in the followed face must stay at least half
// what it was at the detection (skin_holds()). Every `detect_interval`
// frames, or whenever the face is lost, the detector runs again.
class FaceFollower {
public:
    // 1 or less: the detector runs on every frame and nothing is followed.
    explicit FaceFollower(std::int64_t detect_interval);

    // Whether this frame needs the detector.
    bool must_detect() const { return !following_ || since_detection_ + 1 >= interval_; }
    // The detector found one face in `rect` of the 8-bit grey picture `gray`
    // with `score`; `points` are the landmarks placed in it and `skin_pixels`
    // the skin seen in that face.
    void start(const FaceRect& rect, double score, const Landmarks& points, std::int64_t skin_pixels,
               const cv::Mat& gray);
    // Where to place the landmarks on this frame; only while following.
    FaceRect rect() const { return rect_from(anchor_, points_); }
    // Landmarks placed in rect() on this frame, the 8-bit grey picture
    // `gray`: true when they follow the face (and they become the face's
    // landmarks), false when the face is lost.
    bool follow(const Landmarks& points, const cv::Mat& gray);
    bool skin_holds(std::int64_t skin_pixels) const { return 2 * skin_pixels >= reference_skin_; }
    // The score of the detection that is being followed.
    double score() const { return score_; }
    // No usable face on this frame: the next one runs the detector.
    void lose() { following_ = false; }

private:
    std::int64_t interval_;
    bool following_ = false;
    std::int64_t since_detection_ = 0;
    FaceAnchor anchor_;
    Landmarks points_{};
    double score_ = 0;
    std::int64_t reference_skin_ = 0;
    // The face as the detector found it (see face_patch()); empty when it
    // had no contrast to compare.
    cv::Mat reference_patch_;
};

// Landmarks steadied for the skin region. Where the face is and how large it
// is come from each frame's own landmarks (their centre and spread, which
// the mean of 68 points places finely); its shape, each point's place
// relative to the centre in spreads, follows the frames' shapes with a time
// constant of `tau_s` seconds. The points' frame-to-frame jitter moves the
// region's edges, and with them the skin's mean colour, in the pulse's own
// band; steadied, it is mostly averaged out, while a moving face is followed
// at once.
class SteadyShape {
public:
    explicit SteadyShape(double tau_s) : tau_(tau_s) {}
    // The steadied landmarks of `points`, placed on the frame taken at `t`
    // seconds. The first landmarks after a reset, or after a pause of more
    // than a second (or a clock that went back), are taken as they are.
    Landmarks steady(const Landmarks& points, double t);
    // The face was lost: the next landmarks start afresh.
    void reset() { started_ = false; }

private:
    double tau_;
    bool started_ = false;
    double last_t_ = 0;
    std::array<cv::Point2d, LANDMARK_COUNT> shape_{};
};

// The grey levels inside `rect` of `gray` reduced to a small square of
// 32-bit floats, for comparing faces with patch_likeness(); empty when the
// rectangle lies wholly outside the picture. The part of the rectangle
// beyond the picture is left out.
cv::Mat face_patch(const cv::Mat& gray, const FaceRect& rect);

// How alike two face patches look: the correlation of their grey levels
// (-1..1), which a change of brightness or contrast leaves as it is. A patch
// without contrast (a flat cover) is like nothing: -1; so is an empty one.
double patch_likeness(const cv::Mat& a, const cv::Mat& b);

}  // namespace face
