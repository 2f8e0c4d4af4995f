/*
 * Runs the face stage in the test's own process with scripted or real face models. Constructing a
 * StageRun resets the settings and registers its models, so a test must make its own settings
 * after that and before run(). Settings and registered models are shared by the whole process, so
 * the lifetimes of two StageRun objects must not overlap.
 */
#include "tests/processes/face_stage_harness.h"

namespace face_test {

namespace {

// dlib's landmark model, loaded once per test binary.
face::LandmarkPredictor& shared_real_landmarks() {
    static std::unique_ptr<face::LandmarkPredictor> model = face::load_shape_predictor(model_path());
    return *model;
}

// Does not own its target: the stage can destroy this wrapper while the model in the function's
// static lives on for later runs.
class Forward final : public face::LandmarkPredictor {
public:
    explicit Forward(face::LandmarkPredictor& to) : to_(to) {}
    face::FaceShape predict(const cv::Mat& gray, const face::FaceRect& rect) override { return to_.predict(gray, rect); }
    unsigned long num_parts() const override { return to_.num_parts(); }

private:
    face::LandmarkPredictor& to_;
};

// Shares ownership, so the test can still read the detector's call count after the stage has
// dropped its copy.
class SharedDetector final : public face::FaceDetector {
public:
    explicit SharedDetector(std::shared_ptr<ScriptedDetector> d) : d_(std::move(d)) {}
    face::FaceDetections run(const cv::Mat& gray, int up, double thr) override { return d_->run(gray, up, thr); }

private:
    std::shared_ptr<ScriptedDetector> d_;
};

}  // namespace

std::unique_ptr<face::FaceDetector> TestModels::make_detector() {
    if (real_detector) return face::make_frontal_face_detector();
    return std::make_unique<SharedDetector>(detector);
}

std::unique_ptr<face::LandmarkPredictor> TestModels::load_predictor(const std::string& path) {
    loaded_paths.push_back(path);
    if (real_landmarks) return std::make_unique<Forward>(shared_real_landmarks());
    return std::make_unique<FixedLandmarks>(landmark_script);
}

StageRun::StageRun(double step) {
    settings::Constants::reset_defaults();
    settings::Constants::set("CAMERA_SETTLE_TIME_SEC", 0.0);
    settings::Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", 1);
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 1e9);
    // Must be read after the reset and before the next line overwrites it with 1;
    // follow_faces_as_configured() puts this value back.
    configured_detect_interval_ = settings::Constants::get("FACE_DETECT_INTERVAL_FRAMES");
    settings::Constants::set("FACE_DETECT_INTERVAL_FRAMES", 1);
    feed = std::make_shared<FeedQueue>(clock, step);
    output = std::make_shared<Collector>(feed.get());
    telemetry = std::make_shared<Collector>();
    face::set_face_models(&models);
}

StageRun::~StageRun() {
    // The models member is destroyed only after this body, so the registered pointer is cleared
    // while it is still valid.
    face::set_face_models(nullptr);
    settings::Constants::reset_defaults();
}

void StageRun::follow_faces_as_configured() {
    settings::Constants::set("FACE_DETECT_INTERVAL_FRAMES", configured_detect_interval_);
}

std::string StageRun::run() {
    // The harness turns the statistics off with an interval beyond the rules.
    processes::FaceStage worker(feed, output, pause_event, stop_event, telemetry, camera_profile, debug_pictures,
                                settings::read_face_options(settings::Rules::as_set));
    running = &worker;
    // text() puts standard output back before reading; on an early exit the destructor does.
    FdCapture out(1);
    failure.clear();
    try {
        worker.run();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    running = nullptr;
    return out.text();
}

}  // namespace face_test
