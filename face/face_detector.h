// The face detector and the 68-point landmark model.
//
// Both sit behind small interfaces so that the face and skin stage, its
// tests and the benchmarks share one implementation, and so that tests can
// put a scripted detector in its place. The real ones (dlib's frontal face
// detector and shape predictor) live in face_detector.cpp alone: dlib's
// headers are slow to compile and stay out of every other file.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace face {

// A face rectangle as the detector gives it: corners in pixels of the image
// that was searched, right and bottom included. A face near the border can
// reach beyond the image (negative left or top, right or bottom past the
// last column or row).
struct FaceRect {
    long left = 0;
    long top = 0;
    long right = -1;
    long bottom = -1;

    long width() const { return right - left + 1; }
    long height() const { return bottom - top + 1; }
    bool operator==(const FaceRect&) const = default;
};

// One detector run: the rectangles, their detection scores and the index of
// the sub-detector that found each, all in the detector's own order.
struct FaceDetections {
    std::vector<FaceRect> rects;
    std::vector<double> scores;
    std::vector<unsigned long> idx;
};

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    // Searches an 8-bit grey image. `upsample_num_times` doubles the image
    // that often before the search (smaller faces are found, rectangles are
    // given back in the coordinates of `gray`); only detections whose score
    // reaches `adjust_threshold` are reported.
    virtual FaceDetections run(const cv::Mat& gray, int upsample_num_times,
                               double adjust_threshold) = 0;
};

// The landmark points that a predictor places in one face rectangle, in the
// model's numbering.
struct FaceShape {
    FaceRect rect;
    std::vector<cv::Point> parts;
};

class LandmarkPredictor {
public:
    virtual ~LandmarkPredictor() = default;
    // Places the model's points in `rect` of the 8-bit grey image `gray`.
    virtual FaceShape predict(const cv::Mat& gray, const FaceRect& rect) = 0;
    virtual unsigned long num_parts() const = 0;
};

// The landmark model could not be loaded: its file is missing, unreadable,
// not a landmark model, or not the 68-point one. The text names the path.
struct ModelLoadError : std::runtime_error {
    ModelLoadError(const std::string& path, const std::string& why);
    std::string path;
};

// dlib's frontal face detector (HOG features, sliding window).
std::unique_ptr<FaceDetector> make_frontal_face_detector();

// dlib's landmark model read from the model file at `path` (held compactly,
// its leaves as 16-bit integers: the points differ from dlib's own
// predictor's by rounding alone). Throws
// ModelLoadError when the file cannot be read as a model, and when the model
// does not place exactly 68 points.
std::unique_ptr<LandmarkPredictor> load_shape_predictor(const std::string& path);

// The landmark model adds its leaves to the shape on wider vectors where the
// processor has AVX2 (x86); `plain` true makes it use the loop for any
// processor, so that a test can compare the shapes of both.
void use_plain_leaf_sums(bool plain);

// Where the face and skin stage gets its detector and landmark model: dlib's
// unless a test has put scripted ones in place.
class FaceModels {
public:
    virtual ~FaceModels() = default;
    virtual std::unique_ptr<FaceDetector> make_detector() = 0;
    virtual std::unique_ptr<LandmarkPredictor> load_predictor(const std::string& path) = 0;
};

// The models in force in this process.
FaceModels& face_models();
// Replaces them; nullptr restores dlib's. Not owned.
void set_face_models(FaceModels* models);

}  // namespace face
