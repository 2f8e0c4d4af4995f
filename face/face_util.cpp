/*
 * Turns a face's landmarks into a count and a mean colour of its skin pixels, with small
 * conversions for boxes, scores and held values alongside. In measure_skin() the landmark outline
 * is drawn over just the part of the frame it covers, the frame is ANDed with that drawing,
 * colours outside the HSV range are zeroed and what remains is averaged. Black means "left out"
 * throughout: the masking steps write zeros, and image_to_array() then skips pixels that are zero
 * in every channel. No function keeps state between calls.
 */
#include "face/face_util.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace face {

cv::Rect rect_to_bb(const FaceRect& rect, cv::Size frame_size) {
    // The rectangle's right and bottom are inclusive, hence the + 1 below. In a 640-wide frame,
    // left -10 and right 99 become 0 and 100, a width of 100.
    const long left = std::clamp<long>(rect.left, 0, frame_size.width);
    const long top = std::clamp<long>(rect.top, 0, frame_size.height);
    const long right = std::clamp<long>(rect.right + 1, 0, frame_size.width);  // exclusive
    const long bottom = std::clamp<long>(rect.bottom + 1, 0, frame_size.height);
    return cv::Rect(static_cast<int>(left), static_cast<int>(top),
                    static_cast<int>(std::max(0L, right - left)),
                    static_cast<int>(std::max(0L, bottom - top)));
}

std::pair<cv::Mat, cv::Mat> apply_mask(const cv::Mat& image, const HsvBound& low,
                                       const HsvBound& high) {
    if (image.empty()) return {cv::Mat(), cv::Mat()};
    if (image.type() != CV_8UC3)
        throw std::invalid_argument("apply_mask: an 8-bit three-channel BGR image is required");
    cv::Mat hsv;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
    cv::Mat keep;
    // Hue does not wrap round here: a low hue above the high one matches nothing, so a range
    // running from 170 through 179 to 10 needs two calls.
    cv::inRange(hsv, cv::Scalar(low[0], low[1], low[2]), cv::Scalar(high[0], high[1], high[2]), keep);
    // Both outputs must start empty: OpenCV zeroes a masked output only when it allocates it, so a
    // reused matrix would keep old pixels where `keep` is 0.
    cv::Mat bgr_out, hsv_out;
    cv::bitwise_and(image, image, bgr_out, keep);
    cv::bitwise_and(hsv, hsv, hsv_out, keep);
    return {bgr_out, hsv_out};
}

std::pair<cv::Mat, cv::Mat> apply_mask(const cv::Mat& image) {
    return apply_mask(image, DEFAULT_SKIN_LOW, DEFAULT_SKIN_HIGH);
}

namespace {

// T must be the C++ type of the image's depth, as image_to_array() picks it, because the row
// pointers are read as T without conversion.
template <typename T>
cv::Mat kept_pixels(const cv::Mat& image) {
    const int channels = image.channels();
    const int depth = image.depth();
    cv::Mat out(static_cast<int>(image.total()), channels, depth);
    int n = 0;
    for (int r = 0; r < image.rows; ++r) {
        const T* row = image.ptr<T>(r);
        for (int c = 0; c < image.cols; ++c) {
            const T* px = row + static_cast<std::ptrdiff_t>(c) * channels;
            bool kept = false;
            for (int k = 0; k < channels && !kept; ++k) kept = px[k] != T(0);
            if (!kept) continue;
            std::copy(px, px + channels, out.ptr<T>(n));
            ++n;
        }
    }
    // The clone lets the buffer sized for all pixels go, so the result holds just the n rows
    // filled.
    return n == 0 ? cv::Mat(0, channels, depth) : out.rowRange(0, n).clone();
}

}  // namespace

cv::Mat image_to_array(const cv::Mat& image) {
    switch (image.depth()) {
        case CV_8U: return kept_pixels<unsigned char>(image);
        case CV_16U: return kept_pixels<unsigned short>(image);
        case CV_32F: return kept_pixels<float>(image);
        case CV_64F: return kept_pixels<double>(image);
        default: throw std::invalid_argument("image_to_array: unsupported pixel depth");
    }
}

Landmarks shape_to_array(const FaceShape& shape) {
    if (shape.parts.size() != LANDMARK_COUNT)
        throw std::invalid_argument("shape_to_array: " + std::to_string(shape.parts.size()) +
                                    " landmark points, 68 expected");
    Landmarks out;
    std::copy(shape.parts.begin(), shape.parts.end(), out.begin());
    return out;
}

namespace {

// The landmarks the skin region is drawn from: its outline (down the jaw,
// under the nose, up the other side, over the raised brow line) and the
// two eyes.
struct SkinOutline {
    std::vector<cv::Point> face, left_eye, right_eye;
};

SkinOutline skin_outline(const Landmarks& p) {
    SkinOutline o;
    const int forehead_height = p[30].y - p[27].y;
    // The order traces the outline: fillPoly() joins neighbours in the list and closes the last to
    // the first. Brow end 26 therefore follows 16, and 17 comes last, next to 0; swapping them
    // would make the outline cross itself.
    for (int i : {0, 1, 2, 3, 4, 5, 48, 31, 32, 33, 34, 35, 54, 11, 12, 13, 14, 15, 16}) o.face.push_back(p[i]);
    // y grows downwards, so subtracting raises the point: with p[27].y 200 and p[30].y 240, a brow
    // end at 180 goes up to 140.
    o.face.emplace_back(p[26].x, p[26].y - forehead_height);
    o.face.emplace_back(p[17].x, p[17].y - forehead_height);
    o.left_eye.assign(p.begin() + 36, p.begin() + 42);
    o.right_eye.assign(p.begin() + 42, p.begin() + 48);
    return o;
}

// Draws the region into `canvas`, whose pixel (0, 0) is the frame's pixel
// `origin`.
void draw_skin_region(cv::Mat& canvas, const SkinOutline& o, cv::Point origin) {
    // With origin (100, 50), the frame's point (120, 80) lands on canvas pixel (20, 30).
    const cv::Point offset = -origin;
    cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{o.face}, cv::Scalar(255, 255, 255), cv::LINE_8, 0, offset);
    // The eyes come after the face because they paint black over its white.
    cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{o.left_eye}, cv::Scalar(0, 0, 0), cv::LINE_8, 0, offset);
    cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{o.right_eye}, cv::Scalar(0, 0, 0), cv::LINE_8, 0, offset);
}

}  // namespace

cv::Mat skin_region(cv::Size size, const Landmarks& p) {
    cv::Mat background(size, CV_8UC3, cv::Scalar::all(0));
    draw_skin_region(background, skin_outline(p), cv::Point(0, 0));
    return background;
}

SkinRegionPart skin_region_part(cv::Size frame_size, const Landmarks& p) {
    const SkinOutline o = skin_outline(p);
    // Inside the bounding rectangle of every point drawn, the drawing is
    // cut only where the frame cuts it, so the pixels match the frame's.
    std::vector<cv::Point> all = o.face;
    all.insert(all.end(), o.left_eye.begin(), o.left_eye.end());
    all.insert(all.end(), o.right_eye.begin(), o.right_eye.end());
    SkinRegionPart part;
    part.area = cv::boundingRect(all) & cv::Rect(cv::Point(0, 0), frame_size);
    if (part.area.empty()) {
        part.area = cv::Rect();
        return part;
    }
    part.region.create(part.area.size(), CV_8UC3);
    // create() leaves the memory uninitialised, so it is cleared before drawing.
    part.region.setTo(cv::Scalar::all(0));
    draw_skin_region(part.region, o, part.area.tl());
    return part;
}

SkinMeasure measure_skin(const cv::Mat& frame, const Landmarks& landmarks, const HsvBound& low, const HsvBound& high,
                         bool pictures) {
    SkinMeasure m;
    const SkinRegionPart part = skin_region_part(frame.size(), landmarks);
    cv::Mat face, mask;
    if (!part.area.empty()) {
        // ANDing with 255 keeps a byte and with 0 clears it. The frame must be 8-bit three-channel
        // like the region, or OpenCV throws.
        cv::bitwise_and(frame(part.area), part.region, face);
        // If `low` is all zeros, the black surround passes the colour test too, but
        // image_to_array() still drops it.
        mask = apply_mask(face, low, high).first;
        // The area's pixels in the frame's row-major order: the same rows,
        // in the same order, as the whole frame's array.
        const cv::Mat skin_arr = image_to_array(mask);
        m.mask_pixels = skin_arr.rows;
        m.has_skin = skin_arr.rows > 0;
        // reduce() rejects an empty matrix, so without skin the means stay NaN. Rows (10, 20, 30)
        // and (20, 40, 50) average to (15, 30, 40).
        if (m.has_skin) {
            cv::Mat col_means;
            cv::reduce(skin_arr, col_means, 0, cv::REDUCE_AVG, CV_64F);
            m.means = cv::Vec3d(col_means.at<double>(0), col_means.at<double>(1), col_means.at<double>(2));
        }
    }
    if (pictures && !frame.empty()) {
        m.face = cv::Mat::zeros(frame.size(), frame.type());
        m.mask = cv::Mat::zeros(frame.size(), frame.type());
        if (!part.area.empty()) {
            // The target is a view into the full picture; equal size and type make copyTo() write
            // through it instead of allocating anew.
            face.copyTo(m.face(part.area));
            mask.copyTo(m.mask(part.area));
        }
    }
    return m;
}

namespace {

// Follows pointers into the nested lists, copying none: [[5, 7], 9] leads to [5, 7], then 5, and
// returns 5.0.
double unwrap_number(const host::Value& item) {
    const host::Value* v = &item;
    while (v->is_list() || v->is_tuple()) {
        const host::List& inner = v->items();
        if (inner.empty()) throw host::WrongKind("plus_minus: an empty list holds no value");
        v = &inner.front();
    }
    if (!v->is_number())
        throw host::WrongKind("plus_minus: a " + v->kind_name() + " is not a number");
    return v->to_real();
}

}  // namespace

host::List plus_minus(const host::List& values) {
    host::List out;
    out.reserve(values.size());
    for (const host::Value& item : values) out.emplace_back(unwrap_number(item));
    return out;
}

double detector_score_to_confidence(std::optional<double> score) {
    if (!score || !std::isfinite(*score)) return host::nan();
    const double s = *score;
    // Both branches are the same logistic, arranged so that exp() gets an argument of 0 or less
    // and stays within 0..1. For s = -800 the second gives 0 / 1 = 0, where exp(800) would
    // overflow; s = 0 gives 0.5.
    if (s >= 0) {
        const double exp_term = std::exp(-s);
        return 1.0 / (1.0 + exp_term);
    }
    const double exp_term = std::exp(s);
    return exp_term / (1.0 + exp_term);
}

}  // namespace face
