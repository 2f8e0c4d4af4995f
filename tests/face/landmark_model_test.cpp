// The compact landmark model against dlib's own predictor on the same model
// file: the same points, but for rounding. The built-in face detector
// against dlib's own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "face/built_in_detector.h"
#include "face/face_detector.h"
#include "tests/support/face_fixtures.h"

namespace {

// The sample face turned, scaled, darkened and moved about a picture of
// the analysis frame's sizes: the pictures the landmarks are placed on.
std::vector<cv::Mat> varied_pictures() {
    std::vector<cv::Mat> out;
    const cv::Mat face = face_test::sample_face();
    // The frame size, the shrink and turn of the face, the factor on its grey values, and the
    // frame position of the scaled face's top left corner.
    struct Variant {
        cv::Size frame;
        double scale, angle, gain;
        cv::Point at;
    };
    for (const Variant& v :
         {Variant{{213, 160}, 0.35, 0, 1.0, {60, 20}}, Variant{{426, 240}, 0.5, 12, 1.0, {100, 10}},
          Variant{{426, 240}, 0.45, -15, 0.5, {200, 20}}, Variant{{640, 360}, 0.8, 5, 1.3, {150, 0}},
          Variant{{640, 360}, 0.6, -6, 0.7, {300, 60}}, Variant{{213, 160}, 0.3, 20, 0.9, {90, 30}}}) {
        cv::Mat turned;
        const cv::Point2f centre(face.cols / 2.0f, face.rows / 2.0f);
        cv::warpAffine(face, turned, cv::getRotationMatrix2D(centre, v.angle, v.scale), face.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        // The scaled face sits in the middle of the turned picture.
        const cv::Size size(static_cast<int>(face.cols * v.scale), static_cast<int>(face.rows * v.scale));
        // The warp keeps the picture's full size and shrinks the face about its centre, so the
        // crop starts half the scaled size up and left of that centre. A face picture 400 wide at
        // scale 0.5 gives a crop 200 wide that starts at x = 100.
        const cv::Mat scaled = turned(cv::Rect(cv::Point(centre) - cv::Point(size.width / 2, size.height / 2), size));
        cv::Mat frame(v.frame, CV_8UC3, cv::Scalar(90, 100, 110));
        // A face that reaches past the frame is cut. The positions in the list are not negative,
        // so the cut falls at the right or bottom and the copy can start at the scaled picture's
        // own corner.
        const cv::Rect into = cv::Rect(v.at, size) & cv::Rect(cv::Point(), v.frame);
        scaled(cv::Rect(cv::Point(), into.size())).copyTo(frame(into));
        // The product saturates in 8-bit grey: with a gain of 1.3 a value of 220 becomes 255
        // instead of wrapping round.
        out.push_back(face_test::gray_of(frame) * v.gain);
    }
    return out;
}

TEST(FaceDetector, IsDlibsOwnByteForByteAndFindsTheSameFaces) {
    // dlib builds its own detector once here (half a second), for both checks.
    dlib::frontal_face_detector reference = dlib::get_frontal_face_detector();
    std::ostringstream dlibs;
    dlib::serialize(reference, dlibs);
    const std::string theirs = dlibs.str();
    const std::span<const unsigned char> ours = face::built_in_detector_bytes();
    // The sizes must agree before the comparison below, because std::equal takes the length from
    // our bytes and would read past the end of a shorter string.
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), reinterpret_cast<const unsigned char*>(theirs.data())));

    std::unique_ptr<face::FaceDetector> detector = face::make_frontal_face_detector();
    int faces = 0;
    for (const cv::Mat& gray : varied_pictures()) {
        const face::FaceDetections found = detector->run(gray, 0, 0.0);
        std::vector<dlib::rect_detection> want;
        reference(dlib::cv_image<unsigned char>(gray), want, 0.0);
        // A difference in the number of faces ends the test here, since the loop below indexes
        // both lists with one counter.
        ASSERT_EQ(found.rects.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            ++faces;
            // Faces are compared by position in the list, so the order has to match too. Corners
            // and scores must be exactly equal, with no tolerance.
            EXPECT_EQ(found.rects[i], (face::FaceRect{want[i].rect.left(), want[i].rect.top(), want[i].rect.right(),
                                                      want[i].rect.bottom()}));
            EXPECT_EQ(found.scores[i], want[i].detection_confidence);
        }
    }
    // Two empty lists also compare equal. This lower bound makes sure that some faces were really
    // compared over the six pictures.
    EXPECT_GE(faces, 3);
}

TEST(LandmarkModel, PlacesThePointsOfDlibsOwnPredictorButForRounding) {
    std::unique_ptr<face::FaceDetector> detector = face::make_frontal_face_detector();
    std::unique_ptr<face::LandmarkPredictor> compact = face::load_shape_predictor(face_test::model_path());
    dlib::shape_predictor reference;
    {
        // The block closes the file as soon as dlib has read its own copy of the model.
        std::ifstream in(face_test::model_path(), std::ios::binary);
        dlib::deserialize(reference, in);
    }
    int faces = 0, points = 0, moved = 0;
    for (const cv::Mat& gray : varied_pictures()) {
        const face::FaceDetections found = detector->run(gray, 1, 0.0);
        for (const face::FaceRect& r : found.rects) {
            ++faces;
            const face::FaceShape ours = compact->predict(gray, r);
            // The view wraps the pixels of the picture without copying them, so the picture has to
            // stay alive and unchanged while dlib reads it.
            const dlib::cv_image<unsigned char> view(gray);
            const dlib::full_object_detection theirs =
                reference(view, dlib::rectangle(r.left, r.top, r.right, r.bottom));
            ASSERT_EQ(ours.parts.size(), theirs.num_parts());
            EXPECT_EQ(ours.rect, r);
            for (std::size_t i = 0; i < ours.parts.size(); ++i) {
                const cv::Point d = ours.parts[i] - cv::Point(theirs.part(i).x(), theirs.part(i).y());
                ++points;
                // A point counts once as moved, whether x, y or both differ.
                if (d != cv::Point()) ++moved;
                EXPECT_LE(std::abs(d.x), 1) << "point " << i << " of a face at " << r.left << "," << r.top;
                EXPECT_LE(std::abs(d.y), 1) << "point " << i << " of a face at " << r.left << "," << r.top;
            }
        }
    }
    std::printf("%d faces, %d of %d points a pixel from dlib's\n", faces, moved, points);
    EXPECT_GE(faces, 5);
    // Rounding moves a point only where it lies within a few hundredths of a
    // pixel of a half.
    EXPECT_LE(moved, points / 10);
}

TEST(LandmarkModel, TheVectorLeafSumsPlaceThePointsOfThePlainOnes) {
    std::unique_ptr<face::FaceDetector> detector = face::make_frontal_face_detector();
    std::unique_ptr<face::LandmarkPredictor> model = face::load_shape_predictor(face_test::model_path());
    int faces = 0;
    for (const cv::Mat& gray : varied_pictures())
        for (const face::FaceRect& r : detector->run(gray, 1, 0.0).rects) {
            ++faces;
            // The switch is set outside the model and stays until the next call, so both ways run
            // on the same loaded model and the same rectangle. The second call also leaves the
            // vector sums switched on for whatever runs afterwards.
            face::use_plain_leaf_sums(true);
            const face::FaceShape plain = model->predict(gray, r);
            face::use_plain_leaf_sums(false);
            const face::FaceShape vector = model->predict(gray, r);
            // The two ways must agree to the pixel. Unlike the comparison with dlib, this one
            // leaves no room for rounding.
            EXPECT_EQ(vector.parts, plain.parts) << "a face at " << r.left << "," << r.top;
        }
    EXPECT_GE(faces, 5);
}

// A model file of one cascade of one tree whose second leaf holds `value`.
void write_one_tree_model(const std::string& path, float value) {
    std::ofstream out(path, std::ios::binary);
    // The format version, which dlib's reader checks before anything else. The parts after it have
    // to follow in dlib's order: initial shape, trees, anchors, offsets.
    dlib::serialize(1, out);
    // Two values make one landmark, its x and then its y, here in the middle of the face
    // rectangle.
    dlib::matrix<float, 0, 1> initial(2);
    initial = 0.5f, 0.5f;
    dlib::serialize(initial, out);
    dlib::serialize(1UL, out);  // cascades
    dlib::serialize(1UL, out);  // trees in it
    dlib::impl::regression_tree tree;
    // The split compares the difference of feature pixels 0 and 1 with the threshold 0. One split
    // leads to two leaves.
    tree.splits.push_back({0, 1, 0.0f});
    dlib::matrix<float, 0, 1> leaf(2);
    leaf = 0.1f, -0.1f;
    tree.leaf_values.push_back(leaf);
    // The first leaf was copied into the tree, so this changes the second one alone. With a bad
    // value here, a reader that checks just the first leaf would miss it.
    leaf(1) = value;
    tree.leaf_values.push_back(leaf);
    serialize(tree, out);  // found beside the tree type
    // One cascade with two feature pixels, both tied to landmark 0. The offsets on the next line
    // need the same shape, one for each feature pixel.
    dlib::serialize(std::vector<std::vector<unsigned long>>{{0, 0}}, out);
    dlib::serialize(std::vector<std::vector<dlib::vector<float, 2>>>{{{0, 0}, {0.1f, 0}}}, out);
}

// A 68-point model of one cascade whose numbers take the lengths dlib
// writes them in (feature indices of one byte and of two, thresholds of
// either sign from hundred-thousandths to near a hundred, leaf values of
// either sign and zero), some of its floats in dlib's older text form,
// which dlib still reads.
void write_varied_model(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    // In the text form the space ends the number. The threshold -20 is written as "-20 " and 97.25
    // as "97.25 ".
    const auto real = [&out](float value, bool text) {
        if (text) {
            out << value << ' ';
        } else {
            dlib::serialize(value, out);
        }
    };
    constexpr long kValues = 2 * 68;
    // More than 255 features, so that some of the indices need a second byte.
    constexpr unsigned long kFeatures = 300;
    dlib::serialize(1, out);
    dlib::matrix<float, 0, 1> initial(kValues);
    // 37 and 136 share no factor, so the values are all different and spread from 0.2 to just
    // under 0.8. For k = 1 the value is 0.2 + 0.6 * 37 / 136, about 0.363.
    for (long k = 0; k < kValues; ++k) initial(k) = 0.2f + 0.6f * static_cast<float>((k * 37) % kValues) / kValues;
    dlib::serialize(initial, out);
    dlib::serialize(1UL, out);  // cascades
    const float thresholds[] = {12.5f, -20.0f, 0.1f, 97.25f, -3.0e-5f};
    dlib::serialize(static_cast<unsigned long>(std::size(thresholds)), out);  // trees
    for (std::size_t t = 0; t < std::size(thresholds); ++t) {
        dlib::serialize(1UL, out);  // splits
        // The first index runs from 299 down to 295 and takes two bytes, the second runs 0, 3, 6,
        // 9, 12 and takes one.
        dlib::serialize(kFeatures - 1 - t, out);
        dlib::serialize(static_cast<unsigned long>(3 * t), out);
        // Trees 1 and 3 have their threshold in text, the others in binary.
        real(thresholds[t], t % 2 == 1);
        dlib::serialize(2UL, out);  // leaves, each a column of values, its sizes negated
        for (int leaf = 0; leaf < 2; ++leaf) {
            dlib::serialize(-kValues, out);
            dlib::serialize(-1L, out);
            // The second leaf mirrors the first, so a wrong turn at the split pushes the points
            // the opposite way and shows up in the comparison.
            const float sign = leaf == 0 ? 1.0f : -1.0f;
            for (long k = 0; k < kValues; ++k)
                real(sign * (k % 5 == 0 ? 0.0f : 0.03f * static_cast<float>((k + t) % 9) - 0.1f),
                     static_cast<std::size_t>(k % 7) == t);
        }
    }
    std::vector<dlib::vector<float, 2>> deltas;
    // Offsets from the anchor landmark, within a tenth of the face's size. Feature 299 gets (0.02,
    // -0.06).
    for (unsigned long f = 0; f < kFeatures; ++f)
        deltas.emplace_back(0.01f * static_cast<float>(f % 17) - 0.08f, 0.006f * static_cast<float>(f % 23) - 0.06f);
    std::vector<unsigned long> anchors;
    // An anchor has to be a landmark index below 68; feature 299 is tied to landmark 27.
    for (unsigned long f = 0; f < kFeatures; ++f) anchors.push_back(f % 68);
    dlib::serialize(std::vector<std::vector<unsigned long>>{anchors}, out);
    dlib::serialize(std::vector<std::vector<dlib::vector<float, 2>>>{deltas}, out);
}

TEST(LandmarkModel, ReadsNumbersOfEveryFormAsDlibReadsThem) {
    face_test::TempDir dir;
    const std::string path = (dir.path() / "model.dat").string();
    write_varied_model(path);
    std::unique_ptr<face::LandmarkPredictor> compact = face::load_shape_predictor(path);
    dlib::shape_predictor reference;
    {
        std::ifstream in(path, std::ios::binary);
        dlib::deserialize(reference, in);
    }
    cv::Mat gray(240, 320, CV_8UC1);
    // The fixed seed gives the same noise on each run. The upper bound 256 is exclusive, so the
    // values cover 0 to 255.
    cv::RNG rng(7);
    rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
    const dlib::cv_image<unsigned char> view(gray);
    int points = 0, far = 0;
    // Noise holds no face to detect, so the rectangles are given by hand. They lie inside the
    // picture and differ in size, with corners 80 to 200 pixels apart.
    for (const face::FaceRect& r : {face::FaceRect{40, 30, 140, 130}, face::FaceRect{150, 60, 290, 200},
                                    face::FaceRect{10, 100, 90, 180}, face::FaceRect{100, 20, 300, 220}}) {
        const face::FaceShape ours = compact->predict(gray, r);
        const dlib::full_object_detection theirs = reference(view, dlib::rectangle(r.left, r.top, r.right, r.bottom));
        ASSERT_EQ(ours.parts.size(), theirs.num_parts());
        for (std::size_t i = 0; i < ours.parts.size(); ++i) {
            const cv::Point d = ours.parts[i] - cv::Point(theirs.part(i).x(), theirs.part(i).y());
            ++points;
            // One pixel is left for rounding. A misread leaf value shows far beyond that: an error
            // of 0.1 moves a point by 20 pixels in the largest rectangle.
            if (std::abs(d.x) > 1 || std::abs(d.y) > 1) ++far;
        }
    }
    EXPECT_EQ(far, 0) << "of " << points << " points";
}

TEST(LandmarkModel, ALeafThatIsNotANumberIsRefused) {
    face_test::TempDir dir;
    for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const std::string path = (dir.path() / "model.dat").string();
        write_one_tree_model(path, value);
        // The exception is caught by hand because its message is checked as well: a file refused
        // for some other reason must not pass.
        try {
            face::load_shape_predictor(path);
            ADD_FAILURE() << "loaded a model with the leaf value " << value;
        } catch (const face::ModelLoadError& e) {
            EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
