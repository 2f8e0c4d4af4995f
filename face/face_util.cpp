#include "face/face_util.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace app {

cv::Rect rect_to_bb(const FaceRect& rect, cv::Size frame_size) {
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
    cv::inRange(hsv, cv::Scalar(low[0], low[1], low[2]), cv::Scalar(high[0], high[1], high[2]), keep);
    cv::Mat bgr_out, hsv_out;
    cv::bitwise_and(image, image, bgr_out, keep);
    cv::bitwise_and(hsv, hsv, hsv_out, keep);
    return {bgr_out, hsv_out};
}

std::pair<cv::Mat, cv::Mat> apply_mask(const cv::Mat& image) {
    return apply_mask(image, DEFAULT_SKIN_LOW, DEFAULT_SKIN_HIGH);
}

namespace {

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

cv::Mat skin_region(cv::Size size, const Landmarks& p) {
    cv::Mat background(size, CV_8UC3, cv::Scalar::all(0));
    const int forehead_height = p[30].y - p[27].y;
    std::vector<cv::Point> face_poly;
    for (int i : {0, 1, 2, 3, 4, 5, 48, 31, 32, 33, 34, 35, 54, 11, 12, 13, 14, 15, 16}) face_poly.push_back(p[i]);
    face_poly.emplace_back(p[26].x, p[26].y - forehead_height);
    face_poly.emplace_back(p[17].x, p[17].y - forehead_height);
    const std::vector<cv::Point> left_eye(p.begin() + 36, p.begin() + 42);
    const std::vector<cv::Point> right_eye(p.begin() + 42, p.begin() + 48);
    cv::fillPoly(background, std::vector<std::vector<cv::Point>>{face_poly}, cv::Scalar(255, 255, 255));
    cv::fillPoly(background, std::vector<std::vector<cv::Point>>{left_eye}, cv::Scalar(0, 0, 0));
    cv::fillPoly(background, std::vector<std::vector<cv::Point>>{right_eye}, cv::Scalar(0, 0, 0));
    return background;
}

namespace {

double unwrap_number(const host::Value& item) {
    const host::Value* v = &item;
    while (v->is_list() || v->is_tuple()) {
        const host::List& inner = v->items();
        if (inner.empty()) throw host::TypeError("plus_minus: an empty list holds no value");
        v = &inner.front();
    }
    if (!v->is_number())
        throw host::TypeError("plus_minus: a " + v->kind_name() + " is not a number");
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
    if (s >= 0) {
        const double exp_term = std::exp(-s);
        return 1.0 / (1.0 + exp_term);
    }
    const double exp_term = std::exp(s);
    return exp_term / (1.0 + exp_term);
}

}  // namespace app
