// dlib's frontal face detector and shape predictor behind face::FaceDetector
// and face::LandmarkPredictor. This is the only file that includes dlib.
#include "face/face_detector.h"

#include <fstream>
#include <utility>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>

namespace face {

ModelLoadError::ModelLoadError(const std::string& p, const std::string& why)
    : std::runtime_error("cannot load the face landmark model '" + p + "': " + why), path(p) {}

namespace {

void require_gray(const cv::Mat& gray, const char* who) {
    if (gray.empty() || gray.type() != CV_8UC1)
        throw std::invalid_argument(std::string(who) + ": an 8-bit single-channel image is required");
}

dlib::rectangle to_dlib(const FaceRect& r) { return dlib::rectangle(r.left, r.top, r.right, r.bottom); }

FaceRect from_dlib(const dlib::rectangle& r) { return FaceRect{r.left(), r.top(), r.right(), r.bottom()}; }

class DlibFaceDetector final : public FaceDetector {
public:
    DlibFaceDetector() : detector_(dlib::get_frontal_face_detector()) {}

    FaceDetections run(const cv::Mat& gray, int upsample_num_times, double adjust_threshold) override {
        require_gray(gray, "FaceDetector::run");
        if (upsample_num_times < 0) throw std::invalid_argument("FaceDetector::run: negative upsampling");
        dlib::cv_image<unsigned char> view(gray);
        std::vector<dlib::rect_detection> found;
        if (upsample_num_times == 0) {
            detector_(view, found, adjust_threshold);
        } else {
            // Each step doubles the image; the rectangles are mapped back down
            // by the same pyramid so they refer to `gray`.
            dlib::array2d<unsigned char> up;
            dlib::assign_image(up, view);
            for (int i = 0; i < upsample_num_times; ++i) dlib::pyramid_up(up, pyramid_);
            detector_(up, found, adjust_threshold);
            for (auto& d : found) d.rect = pyramid_.rect_down(d.rect, upsample_num_times);
        }
        FaceDetections out;
        out.rects.reserve(found.size());
        for (const auto& d : found) {
            out.rects.push_back(from_dlib(d.rect));
            out.scores.push_back(d.detection_confidence);
            out.idx.push_back(d.weight_index);
        }
        return out;
    }

private:
    dlib::frontal_face_detector detector_;
    dlib::pyramid_down<2> pyramid_;
};

class DlibLandmarkPredictor final : public LandmarkPredictor {
public:
    explicit DlibLandmarkPredictor(dlib::shape_predictor sp) : sp_(std::move(sp)) {}

    FaceShape predict(const cv::Mat& gray, const FaceRect& rect) override {
        require_gray(gray, "LandmarkPredictor::predict");
        dlib::cv_image<unsigned char> view(gray);
        const dlib::full_object_detection det = sp_(view, to_dlib(rect));
        FaceShape shape;
        shape.rect = from_dlib(det.get_rect());
        shape.parts.reserve(det.num_parts());
        for (unsigned long i = 0; i < det.num_parts(); ++i) {
            const dlib::point& p = det.part(i);
            shape.parts.emplace_back(static_cast<int>(p.x()), static_cast<int>(p.y()));
        }
        return shape;
    }

    unsigned long num_parts() const override { return sp_.num_parts(); }

private:
    dlib::shape_predictor sp_;
};

}  // namespace

std::unique_ptr<FaceDetector> make_frontal_face_detector() {
    return std::make_unique<DlibFaceDetector>();
}

std::unique_ptr<LandmarkPredictor> load_shape_predictor(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelLoadError(path, "the file cannot be opened");
    dlib::shape_predictor sp;
    try {
        dlib::deserialize(sp, in);
    } catch (const std::exception& e) {
        throw ModelLoadError(path, std::string("not a valid landmark model (") + e.what() + ")");
    }
    if (sp.num_parts() != 68)
        throw ModelLoadError(path, "the model places " + std::to_string(sp.num_parts()) +
                                       " points, 68 are required");
    return std::make_unique<DlibLandmarkPredictor>(std::move(sp));
}

namespace {

class DlibModels final : public FaceModels {
public:
    std::unique_ptr<FaceDetector> make_detector() override { return make_frontal_face_detector(); }
    std::unique_ptr<LandmarkPredictor> load_predictor(const std::string& path) override {
        return load_shape_predictor(path);
    }
};

DlibModels dlib_models;
FaceModels* models_in_force = &dlib_models;

}  // namespace

FaceModels& face_models() { return *models_in_force; }

void set_face_models(FaceModels* models) { models_in_force = models ? models : &dlib_models; }

}  // namespace face
