// Face box, skin mask, pixel and landmark arrays, the held sample, and the
// face detector and landmark model on real pictures.
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "face/face_detector.h"
#include "face/face_tracker.h"
#include "face/face_util.h"
#include "tests/support/face_fixtures.h"

namespace {

using face::FaceRect;
using face_test::analysis_copy;
using face_test::gray_of;
using face_test::model_path;
using face_test::sample_face;

// ---------------------------------------------------------------- rect_to_bb

TEST(RectToBb, BoxIsClampedToTheFrame) {
    // All rectangles are judged against a frame 200 wide and 100 high, so the last valid column is
    // 199 and the last valid row 99.
    const cv::Size frame(200, 100);
    // FaceRect counts its right and bottom edges as part of the face, while cv::Rect holds a size:
    // columns 10 to 59 make a width of 50, not 49. Clamping moves an edge and shrinks the size
    // with it, so left -5 and right 44 become x 0 and width 45, and 180 to 229 keeps columns 180
    // to 199, a width of 20.
    struct Case {
        const char* what;
        FaceRect rect;
        // A rectangle wholly outside comes back with zero extent in the direction it missed and
        // its full extent in the other. One at columns 250 to 299 gives x 200 and width 0 but
        // still height 50, so callers must test for an empty box rather than for a zero height.
        cv::Rect box;
    } cases[] = {
        {"inside", {10, 20, 59, 79}, {10, 20, 50, 60}},
        {"beyond left and top", {-5, -8, 44, 41}, {0, 0, 45, 42}},
        {"beyond right and bottom", {180, 90, 229, 139}, {180, 90, 20, 10}},
        {"larger than the frame", {-10, -10, 300, 300}, {0, 0, 200, 100}},
        {"wholly right of the frame", {250, 10, 299, 59}, {200, 10, 0, 50}},
        {"wholly above the frame", {10, -80, 59, -31}, {10, 0, 50, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(face::rect_to_bb(c.rect, frame), c.box) << c.what;
        // x may equal the frame's width when the width is 0. OpenCV accepts such a cut and returns
        // an empty picture, which is why the check uses <= for the far edges.
        const cv::Rect b = face::rect_to_bb(c.rect, frame);
        // Whatever the rectangle, cutting the frame with the box is safe.
        EXPECT_TRUE(b.x >= 0 && b.y >= 0 && b.width >= 0 && b.height >= 0 && b.x + b.width <= frame.width &&
                    b.y + b.height <= frame.height)
            << c.what;
    }
}

// ---------------------------------------------------------------- apply_mask

TEST(ApplyMask, KeepsOnlyPixelsInsideTheHsvRangeInclusive) {
    // Row of pixels whose HSV values are known exactly.
    cv::Mat hsv(1, 4, CV_8UC3);
    hsv.at<cv::Vec3b>(0, 0) = {10, 100, 200};  // inside
    hsv.at<cv::Vec3b>(0, 1) = {5, 50, 60};     // exactly on the low bound
    hsv.at<cv::Vec3b>(0, 2) = {4, 100, 200};   // hue just below
    hsv.at<cv::Vec3b>(0, 3) = {10, 100, 251};  // value just above
    cv::Mat bgr;
    // The mask takes BGR and works in HSV, and the 8-bit conversions round. The round trip gives
    // the HSV values the mask will really compare, so the bounds below come from hsv_back and not
    // from the numbers written above.
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    cv::Mat hsv_back;
    cv::cvtColor(bgr, hsv_back, cv::COLOR_BGR2HSV);  // what the mask sees

    // The low bound is the second pixel itself and the high value limit is the first pixel's
    // value. Each of the two thus sits exactly on a limit, and both surviving shows that the ends
    // of the range belong to it.
    const auto [masked_bgr, masked_hsv] =
        face::apply_mask(bgr, hsv_back.at<cv::Vec3b>(0, 1), face::HsvBound{20, 255, hsv_back.at<cv::Vec3b>(0, 0)[2]});
    ASSERT_EQ(masked_bgr.size(), bgr.size());
    ASSERT_EQ(masked_bgr.type(), CV_8UC3);
    EXPECT_EQ(masked_bgr.at<cv::Vec3b>(0, 0), bgr.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(masked_bgr.at<cv::Vec3b>(0, 1), bgr.at<cv::Vec3b>(0, 1));
    // Rejected pixels turn black in place; the picture keeps its size, so a position in the mask
    // still matches the same position in the frame.
    EXPECT_EQ(masked_bgr.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(masked_bgr.at<cv::Vec3b>(0, 3), cv::Vec3b(0, 0, 0));
    // The second image is the same selection in HSV.
    EXPECT_EQ(masked_hsv.at<cv::Vec3b>(0, 0), hsv_back.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(masked_hsv.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 0, 0));
}

TEST(ApplyMask, DefaultRangeFindsSkinOnTheSampleFaceAndNotOnTheShirt) {
    // Without bounds as arguments, apply_mask uses its own default skin range. The real picture
    // shows that this range separates skin from a bright cloth.
    const cv::Mat face = sample_face();
    const auto [bgr, hsv] = face::apply_mask(face);
    // Cheek (skin) and shirt (white) of face_swapped.jpg.
    const cv::Rect cheek(125, 130, 20, 20), shirt(20, 290, 40, 20);
    // The cheek patch has 400 pixels, so at least three quarters must pass; shadows and highlights
    // may drop out. For the shirt the demand is strict: none of its 800 pixels may pass, as they
    // would pull the skin's mean colour.
    EXPECT_GT(cv::countNonZero(gray_of(bgr(cheek))), 300);
    EXPECT_EQ(cv::countNonZero(gray_of(bgr(shirt))), 0);
    // A single-channel picture has no colour to test and is refused with an exception before any
    // masking.
    EXPECT_THROW(face::apply_mask(gray_of(face)), std::invalid_argument);
}

// ---------------------------------------------------------------- image_to_array

TEST(ImageToArray, ListsKeptPixelsInRowOrderAndIsEmptyWithoutAny) {
    cv::Mat img(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    img.at<cv::Vec3b>(0, 2) = {0, 0, 7};  // one non-zero channel is enough
    img.at<cv::Vec3b>(1, 0) = {1, 2, 3};
    // The result has one row for each pixel that is not wholly black and one column per channel,
    // in the picture's channel order. Here (0, 2) becomes row 0 with 0, 0, 7 and (1, 0) becomes
    // row 1 with 1, 2, 3.
    const cv::Mat arr = face::image_to_array(img);
    ASSERT_EQ(arr.rows, 2);
    ASSERT_EQ(arr.cols, 3);
    EXPECT_EQ(arr.type(), CV_8UC1);
    EXPECT_EQ(arr.at<unsigned char>(0, 2), 7);
    EXPECT_EQ(arr.at<unsigned char>(1, 0), 1);
    EXPECT_EQ(arr.at<unsigned char>(1, 2), 3);

    // An all-black picture is a valid input, not an error: the result has no rows but still three
    // columns. Code that averages the columns has to check the row count first.
    const cv::Mat none = face::image_to_array(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)));
    EXPECT_EQ(none.total(), 0u);
    EXPECT_EQ(none.cols, 3);

    // A region of interest (not continuous in memory) is read correctly.
    cv::Mat big(10, 10, CV_8UC3, cv::Scalar::all(0));
    // The region covers rows and columns 4 to 6 of the larger picture. Reading nine pixels
    // straight on from (4, 4) would end at row 5, column 2 and miss the marked pixel at (5, 5), so
    // each row must be found through the picture's step.
    big.at<cv::Vec3b>(5, 5) = {9, 9, 9};
    EXPECT_EQ(face::image_to_array(big(cv::Rect(4, 4, 3, 3))).rows, 1);
}

// ---------------------------------------------------------------- shape_to_array

TEST(ShapeToArray, Needs68Points) {
    face::FaceShape shape;
    // x and y differ by 100 at each point and both grow with the index, so swapped axes or points
    // out of order would show in the two checks below.
    for (int i = 0; i < 68; ++i) shape.parts.emplace_back(i, 100 + i);
    const face::Landmarks pts = face::shape_to_array(shape);
    EXPECT_EQ(pts[0], cv::Point(0, 100));
    EXPECT_EQ(pts[67], cv::Point(67, 167));
    // A shape with too few points is refused as a whole; padding it would put the missing
    // landmarks at a false place.
    shape.parts.resize(5);
    EXPECT_THROW(face::shape_to_array(shape), std::invalid_argument);
}

// ---------------------------------------------------------------- skin_region

face::Landmarks landmarks_moved(int dx, int dy) {
    face::Landmarks p;
    const auto pts = face_test::synthetic_landmarks();
    // The shift is in whole pixels, so the shape stays exact with no rounding. Points may land
    // outside the frame, negative coordinates included, and the tests of cut faces depend on that.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = pts[i] + cv::Point(dx, dy);
    return p;
}

TEST(SkinRegion, CoversCheeksNoseAndForeheadButNotEyesMouthOrChin) {
    const cv::Size size(213, 160);
    const face::Landmarks p = landmarks_moved(0, 0);
    const cv::Mat region = face::skin_region(size, p);
    ASSERT_EQ(region.type(), CV_8UC3);
    // Takes x first, as cv::Point does, whereas Mat::at wants the row first.
    auto at = [&](int x, int y) { return region.at<cv::Vec3b>(y, x); };
    const cv::Vec3b in(255, 255, 255), out(0, 0, 0);
    // The length of the nose from point 27 down to 30 serves as the measure for the forehead: the
    // region reaches that far above the brows. The cases probe 2 pixels below the raised line,
    // which is marked, and 3 pixels above it, which is not.
    const int forehead = p[30].y - p[27].y;
    struct Case {
        const char* what;
        cv::Point where;
        cv::Vec3b value;
    } cases[] = {
        {"left cheek", {80, 75}, in},
        {"right cheek", {132, 75}, in},
        {"nose bridge", {p[28].x, p[28].y}, in},
        {"left eye", {85, 60}, out},
        {"right eye", {127, 60}, out},
        {"forehead above the brows", {106, p[17].y - forehead + 2}, in},
        {"above the raised brow line", {106, p[17].y - forehead - 3}, out},
        {"upper lip below the nose", {106, 88}, out},
        {"mouth", {106, 96}, out},
        {"chin", {106, 115}, out},
        {"beside the face", {20, 70}, out},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.where.x, c.where.y), c.value) << c.what;

    // A face partly beyond the left edge: only the part inside is drawn.
    cv::Mat full, cut;
    // countNonZero accepts one channel only. The region is written as white or black in all three
    // channels alike, so the first one stands for the others.
    cv::extractChannel(region, full, 0);
    cv::extractChannel(face::skin_region(size, landmarks_moved(-80, 0)), cut, 0);
    EXPECT_GT(cv::countNonZero(cut), 0);
    EXPECT_LT(cv::countNonZero(cut), cv::countNonZero(full));
}

// The skin measure as made over the whole frame: the region's picture, the
// frame masked with it, the skin range, the kept pixels and their column
// means.
face::SkinMeasure whole_frame_measure(const cv::Mat& frame, const face::Landmarks& p, const face::HsvBound& low,
                                     const face::HsvBound& high) {
    // This is the plain reference that measure_skin is compared with. It goes step by step through
    // the public helpers over the full frame, so a change in any of them alters the expected
    // values too.
    face::SkinMeasure m;
    // The region holds 255 or 0 in each byte, so the bitwise and either keeps a frame byte as it
    // is or clears it. Cleared pixels have HSV value 0 and fall out of the skin range as long as
    // its low value bound is above 0; the callers here pass 80.
    cv::bitwise_and(frame, face::skin_region(frame.size(), p), m.face);
    m.mask = face::apply_mask(m.face, low, high).first;
    const cv::Mat arr = face::image_to_array(m.mask);
    m.mask_pixels = arr.rows;
    m.has_skin = arr.rows > 0;
    // Averaging an array without rows is an error in OpenCV, so a face without skin keeps the
    // means that SkinMeasure starts with.
    if (m.has_skin) {
        cv::Mat means;
        // Reducing along dimension 0 folds the rows together and leaves one row of three means,
        // one for each colour channel. The CV_64F output keeps the fraction that the byte input
        // could not hold.
        cv::reduce(arr, means, 0, cv::REDUCE_AVG, CV_64F);
        m.means = cv::Vec3d(means.at<double>(0), means.at<double>(1), means.at<double>(2));
    }
    return m;
}

// Size and type are compared first because cv::norm throws when they differ. Two empty pictures of
// one type count as equal without calling it. The infinity norm is the largest difference of any
// channel value, so 0 means equal throughout.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// Faces placed about a 213 x 160 frame: whole, cut by each edge (slanted
// outlines crossing the edges), larger than the frame, and wholly outside.
struct PlacedFace {
    const char* what;
    face::Landmarks landmarks;
};

// The first entry must stay the face in the middle: MeasureSkin takes it through front() to check
// that its frames have or lack skin.
std::vector<PlacedFace> placed_faces() {
    face::Landmarks jittered = landmarks_moved(-45, -35);
    cv::RNG rng(7);
    // The upper limit of uniform is exclusive, so each coordinate moves by -7 to 7. The fixed seed
    // gives the same uneven outline on each run.
    for (cv::Point& pt : jittered) pt += cv::Point(rng.uniform(-7, 8), rng.uniform(-7, 8));
    face::Landmarks large;
    const auto pts = face_test::synthetic_landmarks();
    // Enlarges three times about (106, 70), near the frame's middle: a point at (86, 70) goes to
    // (46, 70). The outline then passes beyond the frame's edges while the face still covers its
    // middle.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = (pts[i] - cv::Point(106, 70)) * 3 + cv::Point(106, 70);
    return {
        {"in the middle", landmarks_moved(0, 0)},
        {"partly beyond the left edge", landmarks_moved(-80, 0)},
        {"partly above the top", landmarks_moved(0, -55)},
        {"partly beyond the right and bottom", landmarks_moved(85, 65)},
        {"uneven outline over the top left corner", jittered},
        {"larger than the frame", large},
        {"wholly outside", landmarks_moved(400, 0)},
    };
}

// skin_region_part draws just the piece of the frame that a face touches. This test ties it to
// skin_region: the same pixels inside the area, and nothing lost outside it.
TEST(SkinRegion, PartHoldsEveryMarkedPixelOfTheWholeFramePicture) {
    const cv::Size size(213, 160);
    for (const auto& f : placed_faces()) {
        const cv::Mat whole = face::skin_region(size, f.landmarks);
        const face::SkinRegionPart part = face::skin_region_part(size, f.landmarks);
        // Cutting the area with the frame must leave it unchanged, which shows that it can be used
        // directly to cut the frame.
        ASSERT_TRUE((part.area & cv::Rect(cv::Point(0, 0), size)) == part.area) << f.what;
        if (part.area.empty()) {
            EXPECT_TRUE(part.region.empty()) << f.what;
        } else {
            EXPECT_TRUE(same_pixels(part.region, whole(part.area))) << f.what;
        }
        // Nothing is marked outside the area.
        cv::Mat outside = whole.clone();
        // Works on a clone because setTo through the sub-picture writes into the shared pixels and
        // would wipe the picture being compared. Whatever is still set afterwards was missed by
        // the part; reshape(1) lays the channels side by side so that countNonZero accepts them.
        if (!part.area.empty()) outside(part.area).setTo(cv::Scalar::all(0));
        EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0) << f.what;
    }
}

TEST(MeasureSkin, EqualsTheWholeFrameMeasureToTheBit) {
    const cv::Size size(213, 160);
    // Skin-coloured noise: some pixels inside the skin range, some not.
    cv::Mat skin_like(size, CV_8UC3);
    cv::RNG rng(11);
    // Blue runs from 80 to 169, green from 110 to 199 and red from 150 to 254. Green decides most:
    // (100, 130, 200) has hue 9 and is kept, while (100, 190, 200) has hue 27, above the limit of
    // 20, and drops out.
    rng.fill(skin_like, cv::RNG::UNIFORM, cv::Scalar(80, 110, 150), cv::Scalar(170, 200, 255));
    // This blue has a hue of about 115 in OpenCV's half degrees, far above 20, so the frame yields
    // no skin wherever the face lies.
    const cv::Mat blue(size, CV_8UC3, cv::Scalar(200, 60, 30));
    const face::HsvBound low{0, 48, 80}, high{20, 255, 255};
    // Compares doubles by their bit patterns: even a difference in the last place counts, which
    // EXPECT_DOUBLE_EQ would let through.
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };

    struct Frame {
        const char* what;
        cv::Mat frame;
        bool skin;  // whether the face in the middle has skin
    } frames[] = {{"skin-coloured", skin_like, true}, {"no skin", blue, false}};
    const std::vector<PlacedFace> faces = placed_faces();
    for (const auto& fr : frames) {
        // Checks the inputs before the comparison. If neither frame gave any skin, both ways of
        // measuring would agree on nothing and the test would pass without proving anything.
        const face::SkinMeasure middle = whole_frame_measure(fr.frame, faces.front().landmarks, low, high);
        ASSERT_EQ(middle.has_skin, fr.skin) << fr.what;
        if (fr.skin) {
            ASSERT_GT(middle.mask_pixels, 1000) << fr.what;
        }
        for (const auto& f : faces) {
            const std::string what = std::string(fr.what) + ", " + f.what;
            const face::SkinMeasure want = whole_frame_measure(fr.frame, f.landmarks, low, high);
            // The flag asks for the full-size pictures as well as the numbers. The numbers must be
            // the same either way; without the flag both pictures stay empty, so callers must not
            // read them.
            for (bool pictures : {false, true}) {
                const face::SkinMeasure got = face::measure_skin(fr.frame, f.landmarks, low, high, pictures);
                EXPECT_EQ(got.mask_pixels, want.mask_pixels) << what;
                EXPECT_EQ(got.has_skin, want.has_skin) << what;
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(bits(got.means[c]), bits(want.means[c])) << what << " channel " << c;
                if (pictures) {
                    EXPECT_TRUE(same_pixels(got.face, want.face)) << what;
                    EXPECT_TRUE(same_pixels(got.mask, want.mask)) << what;
                } else {
                    EXPECT_TRUE(got.face.empty() && got.mask.empty()) << what;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- plus_minus

TEST(PlusMinus, HoldsEachValueUnwrappedToANumber) {
    using host::List;
    using host::Value;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lists and tuples are opened through their first item until a number is reached, and the
    // items behind it are ignored: ((1.25, 3.0)) gives 1.25 and (2.5, 7) gives 2.5. The outer list
    // keeps its length, so four inputs give four outputs.
    struct Case {
        const char* what;
        List in;
        List out;
    } cases[] = {
        {"newest pulse sample", {Value(0.98765)}, {Value(0.98765)}},
        {"nested lists", {Value(List{Value(List{Value(1.25), Value(3.0)})})}, {Value(1.25)}},
        {"tuple", {host::tuple(2.5, 7)}, {Value(2.5)}},
        {"integer becomes a real", {Value(3)}, {Value(3.0)}},
        {"four held measurements", {Value(750.0), Value(80.0), Value(0.0), Value(0.0)},
         {Value(750.0), Value(80.0), Value(0.0), Value(0.0)}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        const List got = face::plus_minus(c.in);
        // Has to stop the test on a mismatch, since the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(got.size(), c.out.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].is_real()) << c.what;
            EXPECT_TRUE(host::identical(got[i], c.out[i])) << c.what << " item " << i;
        }
    }
    // Nothing measured is invented: a NaN stays NaN.
    EXPECT_TRUE(std::isnan(face::plus_minus({Value(nan)})[0].as_real()));
}

// An empty list inside the input has no first item to unwrap to, so it is refused like None-like
// values and text, whereas an empty outer list is fine and gives an empty result.
TEST(PlusMinus, RefusesItemsThatHoldNoNumber) {
    using host::List;
    using host::Value;
    // The last list starts with a good number and still throws: one bad item fails the whole call,
    // and no partial result comes back.
    for (const List& in : {List{Value()}, List{Value("x")}, List{Value(List{})}, List{Value(1.0), Value()}})
        EXPECT_THROW(face::plus_minus(in), host::WrongKind);
}

// ---------------------------------------------------------------- following a face

face::Landmarks landmarks_moved(cv::Point2d shift, double scale = 1.0) {
    // This overload takes real-valued shifts and a scale. The braces in calls such as
    // landmarks_moved({3, -2}) select it; two plain integers select the one above.
    const auto pts = face_test::synthetic_landmarks();
    const face::LandmarkFrame f = [&] {
        face::Landmarks l;
        std::copy(pts.begin(), pts.end(), l.begin());
        return face::landmark_frame(l);
    }();
    face::Landmarks out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Scaling is about the landmarks' own centre, so a change of size alone does not also move
        // the face; the shift is added afterwards and is not scaled.
        const cv::Point2d p = f.centre + (cv::Point2d(pts[i].x, pts[i].y) - f.centre) * scale + shift;
        // Each coordinate is rounded to the nearest pixel, so a placed point can be half a pixel
        // off in x and in y. Tests that scale or shift by fractions need a tolerance for this.
        out[i] = cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    }
    return out;
}

TEST(FaceAnchor, LaysTheRectangleRoundTheLandmarksWhereverTheyGo) {
    const FaceRect rect{70, 40, 141, 111};
    // The anchor holds where the rectangle lies in relation to the landmarks. rect_from then
    // rebuilds it from new landmarks alone, so the rectangle follows the face without another
    // detection.
    const face::FaceAnchor anchor = face::anchor_of(rect, landmarks_moved({0, 0}));
    EXPECT_EQ(face::rect_from(anchor, landmarks_moved({0, 0})), rect);
    // A pure shift must come out exactly: 70 + 12 = 82 and 40 - 7 = 33, with the size unchanged.
    EXPECT_EQ(face::rect_from(anchor, landmarks_moved({12, -7})), (FaceRect{82, 33, 153, 104}));
    const FaceRect grown = face::rect_from(anchor, landmarks_moved({0, 0}, 1.5));
    // The rectangle is 72 wide, so 1.5 times the size means 108, give or take 2 for the rounded
    // landmarks. The sum of left and right below is twice the centre, so its tolerance of 2 lets
    // the centre move by one pixel.
    EXPECT_NEAR(grown.width(), 1.5 * rect.width(), 2.0);
    EXPECT_NEAR(grown.left + grown.right, rect.left + rect.right, 2.0);
}

// A grey picture of the face whose landmarks are `points`: a light face on a
// darker ground, dark eyes, brows, nose and mouth where the points put them.
cv::Mat drawn_face(cv::Size size, const face::Landmarks& points) {
    cv::Mat gray(size, CV_8UC1, cv::Scalar(90));
    // The range is half open: run(36, 42) gives points 36 to 41.
    const auto run = [&](int from, int to) {
        return std::vector<cv::Point>(points.begin() + from, points.begin() + to);
    };
    std::vector<cv::Point> outline = run(0, 27), hull;
    // fillConvexPoly needs a convex outline, and the jaw and brow points in index order do not
    // promise one. Their hull does.
    cv::convexHull(outline, hull);
    cv::fillConvexPoly(gray, hull, cv::Scalar(180), cv::LINE_AA);
    for (const auto& [from, to] : {std::pair{36, 42}, std::pair{42, 48}, std::pair{48, 60}})
        cv::fillConvexPoly(gray, run(from, to), cv::Scalar(40), cv::LINE_AA);
    // Brows, nose bridge and nose base are open lines, so they are drawn unclosed. They give the
    // picture contrast inside the face, which the follower's comparison of patches relies on.
    cv::polylines(gray, std::vector<std::vector<cv::Point>>{run(17, 22), run(22, 27), run(27, 31), run(31, 36)}, false,
                  cv::Scalar(60), 2, cv::LINE_AA);
    return gray;
}

TEST(FaceFollower, FollowsSmallMovesAndLetsGoOfJumpsSizeChangesAndTheFrameEdge) {
    const cv::Size frame(213, 160);
    // Jumps are measured in the face's own spread and not in pixels, so the limit grows with a
    // face nearer to the camera.
    const double spread = face::landmark_frame(landmarks_moved({0, 0})).spread;
    // The cases stand on both sides of each limit: shifts of 0.45 and 0.6 spreads, growth to 1.2
    // and 1.33. In the case at the edge the frame is 100 wide while the rectangle runs from 70 to
    // 141, so just 30 of its 72 columns are inside.
    struct Case {
        const char* what;
        face::Landmarks next;
        cv::Size frame;
        bool followed;
    } cases[] = {
        {"still", landmarks_moved({0, 0}), frame, true},
        {"a few pixels", landmarks_moved({3, -2}), frame, true},
        {"just under half a spread", landmarks_moved({0.45 * spread, 0}), frame, true},
        {"jump of more than half a spread", landmarks_moved({0.6 * spread, 0}), frame, false},
        {"grown a fifth", landmarks_moved({0, 0}, 1.2), frame, true},
        {"grown a third", landmarks_moved({0, 0}, 1.33), frame, false},
        {"shrunk to 0.7", landmarks_moved({0, 0}, 0.7), frame, false},
        {"face box mostly beyond the right edge", landmarks_moved({0, 0}), cv::Size(100, 160), false},
        {"all points in one", landmarks_moved({0, 0}, 0.01), frame, false},
    };
    for (const auto& c : cases) {
        face::FaceFollower f(10);
        EXPECT_TRUE(f.must_detect()) << c.what;
        // Arguments are the detected rectangle, its score, the landmarks, the number of skin
        // pixels and the grey picture they were found in. Until start is called there is nothing
        // to follow and must_detect is true.
        f.start({70, 40, 141, 111}, 1.5, landmarks_moved({0, 0}), 100, drawn_face(frame, landmarks_moved({0, 0})));
        EXPECT_FALSE(f.must_detect()) << c.what;
        // The new picture is drawn from the new landmarks, so the face still looks right where
        // they say it is and the decision rests on place and size.
        EXPECT_EQ(f.follow(c.next, drawn_face(c.frame, c.next)), c.followed) << c.what;
        EXPECT_EQ(f.must_detect(), !c.followed) << c.what;
        // The score is that of the last detection. Following does not change it, and neither does
        // letting go.
        EXPECT_EQ(f.score(), 1.5) << c.what;
    }
}

TEST(FaceFollower, DetectsEveryIntervalAndWhenTheSkinFades) {
    const cv::Size frame(213, 160);
    const cv::Mat still = drawn_face(frame, landmarks_moved({0, 0}));
    // The detection itself counts as the first frame of an interval: with 4, three frames are
    // followed and the next must detect. With 1, must_detect is true straight after start and the
    // loop does not run.
    for (const std::int64_t interval : {1, 2, 4}) {
        face::FaceFollower f(interval);
        f.start({70, 40, 141, 111}, 1.5, landmarks_moved({0, 0}), 100, still);
        int followed = 0;
        while (!f.must_detect()) {
            // The face drifts one pixel per frame, so the count is tested on a moving face and not
            // just on a still one.
            const face::Landmarks next = landmarks_moved({1.0 * followed, 0});
            ASSERT_TRUE(f.follow(next, drawn_face(frame, next)));
            ++followed;
        }
        EXPECT_EQ(followed, interval - 1) << interval;
        // A new detection starts the count again.
        f.start({70, 40, 141, 111}, 1.0, landmarks_moved({0, 0}), 100, still);
        EXPECT_EQ(f.must_detect(), interval == 1) << interval;
    }
    face::FaceFollower f(10);
    // Starts with 100 skin pixels. Half of that, 50, still holds and 49 does not, so the limit is
    // inclusive and relative to the count at the last detection.
    f.start({70, 40, 141, 111}, 1.5, landmarks_moved({0, 0}), 100, still);
    EXPECT_TRUE(f.skin_holds(50));
    EXPECT_FALSE(f.skin_holds(49));
    // Lets a caller drop the face on its own judgement, with the interval of 10 far from used up.
    f.lose();
    EXPECT_TRUE(f.must_detect());
}

TEST(SteadyShape, FollowsAMovingFaceAtOnceAndAveragesTheJitterOfItsPoints) {
    const face::Landmarks at_rest = landmarks_moved({0, 0});
    // A face gliding right and growing: its shape does not change, so the
    // steadied landmarks are the placed ones on every frame (to the pixel
    // either way that rounding the placed ones moves them).
    face::SteadyShape moving(0.33);
    for (int k = 0; k < 30; ++k) {
        // By the last frame the face has moved 58 pixels right and grown by 14.5 percent.
        // Smoothing the raw positions would trail behind such a glide; smoothing the shape apart
        // from place and size does not.
        const face::Landmarks here = landmarks_moved({2.0 * k, 0.5 * k}, 1.0 + 0.005 * k);
        const face::Landmarks steady = moving.steady(here, k / 30.0);
        for (std::size_t i = 0; i < here.size(); ++i)
            ASSERT_LE(cv::norm(steady[i] - here[i]), 1.5) << "frame " << k << " point " << i;
    }
    // A still face whose points jitter by one pixel about their places: the
    // steadied points move far less from frame to frame.
    cv::RNG rng(7);
    face::SteadyShape still(0.33);
    double raw_moves = 0, steady_moves = 0;
    face::Landmarks last_raw{}, last_steady{};
    for (int k = 0; k < 90; ++k) {
        face::Landmarks here = at_rest;
        // Each coordinate moves by -1, 0 or 1, since the upper limit 2 is exclusive.
        for (cv::Point& p : here) p += cv::Point(rng.uniform(-1, 2), rng.uniform(-1, 2));
        const face::Landmarks steady = still.steady(here, k / 30.0);
        // Leaves out the first second, about three time constants of 0.33 s, so that the average
        // has settled. It also keeps the zeroed last_raw and last_steady of the first frame out of
        // the sums.
        if (k >= 30)
            for (std::size_t i = 0; i < here.size(); ++i) {
                raw_moves += cv::norm(here[i] - last_raw[i]);
                steady_moves += cv::norm(steady[i] - last_steady[i]);
            }
        last_raw = here;
        last_steady = steady;
    }
    EXPECT_LT(steady_moves, 0.4 * raw_moves);
    // A new shape (the mouth opened, the head turned) is reached with the
    // time constant; after a reset, a pause of over a second or a clock that
    // went back, the landmarks are taken as they are.
    face::Landmarks open_mouth = at_rest;
    // Points 48 to 67 go down by 12 pixels while the jaw stays. This changes the shape itself,
    // which a mere shift or change of size would not.
    for (std::size_t i = 48; i < 68; ++i) open_mouth[i].y += 12;
    struct Case {
        const char* what;
        double t;
        bool reset;
        // An exponential average covers 1 - exp(-t / 0.33) of the way after t seconds: about 0.63
        // after 0.33 s and about 0.10 after one frame of 1/30 s. A share of 1 means that the old
        // shape was dropped.
        double share;  // of the way to the new shape
    } cases[] = {
        {"one time constant later", 0.33, false, 1 - std::exp(-1.0)},
        {"a frame later", 1 / 30.0, false, 1 - std::exp(-1 / 30.0 / 0.33)},
        {"after a reset", 1 / 30.0, true, 1.0},
        {"after a pause of 1.5 s", 1.5, false, 1.0},
        {"on a clock that went back", -0.1, false, 1.0},
    };
    for (const auto& c : cases) {
        face::SteadyShape f(0.33);
        // The first call has no earlier shape to blend with and sets the starting point at time 0,
        // from which the times in the cases count.
        f.steady(at_rest, 0.0);
        if (c.reset) f.reset();
        const face::Landmarks steady = f.steady(open_mouth, c.t);
        // The mouth's points' centre moved; the others' place follows it,
        // so the way is read from a mouth point's distance to the chin.
        const double before = at_rest[57].y - at_rest[8].y, after = open_mouth[57].y - open_mouth[8].y;
        // Gives the share of the 12 pixels covered. Landmarks are whole pixels, and one pixel of
        // error in the distance is 1/12, about 0.083, which is why the tolerance is 0.1.
        const double reached = (steady[57].y - steady[8].y - before) / (after - before);
        EXPECT_NEAR(reached, c.share, 0.1) << c.what;
    }
}

TEST(FaceFollower, LetsGoWhenWhatLiesOverTheLandmarksNoLongerLooksLikeTheFace) {
    const cv::Size frame(213, 160);
    const face::Landmarks at_rest = landmarks_moved({0, 0});
    const cv::Mat face = drawn_face(frame, at_rest);
    const FaceRect rect{70, 40, 141, 111};
    const cv::Rect box(rect.left, rect.top, rect.width(), rect.height());
    // Pastes a cover over the face's box in a copy of the picture. The clone matters because the
    // other cases and start share the same original pixels.
    const auto covered = [&](const cv::Mat& cover) {
        cv::Mat g = face.clone();
        cover.copyTo(g(box));
        return g;
    };
    cv::Mat noise(box.size(), CV_8UC1);
    cv::randn(noise, cv::Scalar(160), cv::Scalar(25));
    cv::Mat stripes(box.size(), CV_8UC1, cv::Scalar(150));
    // Darkens 6 of every 12 columns. The cover thus has clear contrast of its own, so contrast
    // alone must not be taken for a face.
    for (int x = 0; x < stripes.cols; x += 12)
        stripes.colRange(x, std::min(x + 6, stripes.cols)).setTo(cv::Scalar(120));
    cv::Mat inverted, brighter, dimmer, noisy;
    cv::bitwise_not(face, inverted);
    // Maps the face's 180 to 254 and the ground's 90 to 137, which stays just below saturation, so
    // the pattern survives. The dimmer picture halves both and keeps the pattern as well.
    face.convertTo(brighter, -1, 1.3, 20);
    face.convertTo(dimmer, -1, 0.5, 0);
    // The noise is drawn in signed 16-bit values because about half of it is negative and a byte
    // would cut that off. Adding two unlike types needs the output type spelled out, and CV_8U
    // brings the sum back to bytes.
    cv::Mat grain(frame, CV_16SC1);
    cv::randn(grain, cv::Scalar(0), cv::Scalar(4));
    cv::add(face, grain, noisy, cv::noArray(), CV_8U);
    struct Case {
        const char* what;
        cv::Mat gray;
        bool followed;
    } cases[] = {
        {"the same face", face, true},
        {"lit brighter", brighter, true},
        {"lit dimmer", dimmer, true},
        {"with camera noise", noisy, true},
        {"flat cover", covered(cv::Mat(box.size(), CV_8UC1, cv::Scalar(170))), false},
        {"textured cover", covered(noise), false},
        {"striped cover", covered(stripes), false},
        {"background only", cv::Mat(frame, CV_8UC1, cv::Scalar(90)), false},
        {"negative of the face", inverted, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh follower, as one refusal would leave it waiting for a detection.
        // The landmarks stay where they were, so place and size fit and the look of the picture
        // alone decides.
        face::FaceFollower f(10);
        f.start(rect, 1.5, at_rest, 100, face);
        EXPECT_EQ(f.follow(at_rest, c.gray), c.followed) << c.what;
        EXPECT_EQ(f.must_detect(), !c.followed) << c.what;
    }
    // A face without contrast gives nothing to compare: only place, size and
    // skin are held then.
    const cv::Mat flat(frame, CV_8UC1, cv::Scalar(170));
    face::FaceFollower f(10);
    f.start(rect, 1.5, at_rest, 100, flat);
    EXPECT_TRUE(f.follow(at_rest, flat));
}

TEST(FacePatch, LikenessIgnoresLightAndHasNoAnswerForFlatOrMissingPatches) {
    const cv::Mat face = drawn_face({213, 160}, landmarks_moved({0, 0}));
    const FaceRect rect{70, 40, 141, 111};
    const cv::Mat patch = face::face_patch(face, rect);
    ASSERT_FALSE(patch.empty());
    // A patch against itself gives 1, the top of the scale, which runs down to -1 for the exact
    // opposite.
    EXPECT_NEAR(face::patch_likeness(patch, patch), 1.0, 1e-9);
    cv::Mat lit;
    // Gain and offset together turn 180 into 138 and 40 into 54. Likeness compares the pattern
    // after such changes are taken out; the small tolerance is for rounding to bytes.
    face.convertTo(lit, -1, 0.6, 30);
    EXPECT_NEAR(face::patch_likeness(face::face_patch(lit, rect), patch), 1.0, 0.02);
    cv::Mat negative;
    cv::bitwise_not(face, negative);
    EXPECT_NEAR(face::patch_likeness(face::face_patch(negative, rect), patch), -1.0, 0.02);
    const cv::Mat flat = face::face_patch(cv::Mat(160, 213, CV_8UC1, cv::Scalar(128)), rect);
    // A flat patch has no pattern to correlate. It gets -1, the worst score, instead of a division
    // by zero, so a caller that asks for a minimum likeness refuses it without a special case.
    EXPECT_EQ(face::patch_likeness(flat, patch), -1.0);
    EXPECT_EQ(face::patch_likeness(patch, flat), -1.0);
    // Wholly outside the picture: no patch; partly outside: the part inside.
    EXPECT_TRUE(face::face_patch(face, {300, 10, 350, 60}).empty());
    // Right edge -1 is the nearest rectangle that misses the picture, because the edge is
    // inclusive: at 0 it would still hold one column.
    EXPECT_TRUE(face::face_patch(face, {-80, 10, -1, 60}).empty());
    // An empty patch scores like a flat one, so the result of face_patch can be handed on
    // unchecked.
    EXPECT_EQ(face::patch_likeness(face::face_patch(face, {300, 10, 350, 60}), patch), -1.0);
    // Here 33 by 61 pixels lie inside the picture, yet the patch has the size of the other one.
    // Patches share one size whatever the rectangle, which lets two of them be compared pixel by
    // pixel.
    EXPECT_EQ(face::face_patch(face, {180, -20, 260, 60}).size(), patch.size());
}

// What a detector was asked to search, and a fixed answer in its pixels.
class RecordingDetector final : public face::FaceDetector {
public:
    std::vector<cv::Size> searched;
    // Ignores the upsampling and threshold arguments and gives the same rectangle for any picture,
    // in the coordinates of the picture it was handed. Any difference in the final result must
    // therefore come from detect_faces.
    face::FaceDetections run(const cv::Mat& gray, int, double) override {
        searched.push_back(gray.size());
        face::FaceDetections d;
        d.rects.push_back({10, 20, 109, 119});
        d.scores.push_back(1.25);
        d.idx.push_back(2);
        return d;
    }
};

TEST(DetectFaces, SearchesAReducedCopyOfLargeFramesAndMapsTheRectanglesBack) {
    // A limit of 0 rows switches the reduction off, and a picture of exactly 240 rows is not
    // reduced. Above that the width follows the height: 640 * 240 / 360 is 426.7, rounded to 427.
    // Right edges are inclusive, so 109 maps back as (109 + 1) * 1.5 - 1 = 164 and not as 163.5.
    struct Case {
        cv::Size gray;
        int max_rows;
        cv::Size searched;
        FaceRect rect;
    } cases[] = {
        {{213, 160}, 240, {213, 160}, {10, 20, 109, 119}},  // small enough: searched as it is
        {{426, 240}, 240, {426, 240}, {10, 20, 109, 119}},
        {{640, 360}, 0, {640, 360}, {10, 20, 109, 119}},    // no reduction asked
        // 427 x 240: reduced pixels 10..109 are full pixels 15..164, 20..119 are 30..179.
        {{640, 360}, 240, {427, 240}, {15, 30, 164, 179}},
    };
    for (const auto& c : cases) {
        RecordingDetector det;
        // Only the rectangles are mapped; scores and idx do not depend on the scale and must pass
        // through unchanged.
        const face::FaceDetections d = face::detect_faces(det, cv::Mat(c.gray, CV_8UC1, cv::Scalar(0)), c.max_rows, 1, 0.8);
        ASSERT_EQ(det.searched.size(), 1u);
        EXPECT_EQ(det.searched[0], c.searched) << c.gray << " " << c.max_rows;
        ASSERT_EQ(d.rects.size(), 1u);
        EXPECT_EQ(d.rects[0], c.rect) << c.gray << " " << c.max_rows;
        EXPECT_EQ(d.scores, std::vector<double>{1.25});
        EXPECT_EQ(d.idx, std::vector<unsigned long>{2});
    }
}

// ---------------------------------------------------------------- detector and landmarks

class RealModels : public ::testing::Test {
protected:
    // Both models are loaded once for the whole suite and shared by its tests, since loading them
    // for each test would be slow. release() hands ownership to the raw static pointers, so
    // TearDownTestSuite has to delete them.
    static void SetUpTestSuite() {
        detector_ = face::make_frontal_face_detector().release();
        predictor_ = face::load_shape_predictor(model_path()).release();
    }
    static void TearDownTestSuite() {
        delete detector_;
        delete predictor_;
    }
    static face::FaceDetector* detector_;
    static face::LandmarkPredictor* predictor_;
};
// The null start makes the deletes harmless if loading throws during the set-up.
face::FaceDetector* RealModels::detector_ = nullptr;
face::LandmarkPredictor* RealModels::predictor_ = nullptr;

TEST_F(RealModels, FindsOneFaceWithScoreAndLandmarksInPlace) {
    // The sample face at the analysis size of a 640x480 camera picture.
    cv::Mat camera;
    cv::resize(sample_face(), camera, cv::Size(480, 480));
    // Adds 80 columns on each side to reach 640 x 480. Repeating the edge pixels avoids a hard
    // vertical border that could disturb the detector.
    cv::copyMakeBorder(camera, camera, 0, 0, 80, 80, cv::BORDER_REPLICATE);
    const cv::Mat gray = gray_of(analysis_copy(camera));
    ASSERT_EQ(gray.size(), cv::Size(213, 160));

    // Upsamples once and sets the threshold to 0.8. Rectangles, scores and idx are parallel lists
    // in which one index means one face, hence the three size checks before item 0 is read.
    const face::FaceDetections d = detector_->run(gray, 1, 0.8);
    ASSERT_EQ(d.rects.size(), 1u);
    ASSERT_EQ(d.scores.size(), 1u);
    ASSERT_EQ(d.idx.size(), 1u);
    EXPECT_GE(d.scores[0], 0.8);  // the adjust threshold
    const FaceRect r = d.rects[0];
    // In the coordinates of the searched image, around the face's centre.
    EXPECT_GT(r.width(), 40);
    EXPECT_LT(r.width(), 100);
    // The picture is 213 wide and the face was centred in it, so the box's middle should be near
    // 106.
    EXPECT_NEAR((r.left + r.right) / 2.0, 106, 15);
    EXPECT_NEAR((r.top + r.bottom) / 2.0, 70, 20);

    const face::Landmarks pts = face::shape_to_array(predictor_->predict(gray, r));
    // Landmarks are not bound to the detector's box; the chin or jaw can lie a little outside it.
    // A margin of 10 pixels on each side allows that and still catches points that ran away.
    const cv::Rect near_box(r.left - 10, r.top - 10, r.width() + 20, r.height() + 20);
    for (const cv::Point& p : pts) EXPECT_TRUE(near_box.contains(p)) << p;
    EXPECT_LT(pts[0].x, pts[16].x);    // jaw runs left to right
    EXPECT_LT(pts[37].y, pts[30].y);   // eyes above the nose tip
    EXPECT_LT(pts[30].y, pts[57].y);   // nose tip above the lower lip
    EXPECT_LT(pts[27].y, pts[30].y);   // bridge top above the tip
}

TEST_F(RealModels, CountsEveryFaceAndNoneOnABlankPicture) {
    const cv::Mat face = sample_face();
    cv::Mat two;
    cv::hconcat(face, face, two);
    EXPECT_EQ(detector_->run(gray_of(two), 1, 0.8).rects.size(), 2u);
    // A uniform grey picture has no edges, so it must give an empty result and not an error.
    EXPECT_EQ(detector_->run(cv::Mat(160, 213, CV_8UC1, cv::Scalar(128)), 1, 0.8).rects.size(), 0u);
    // Without upsampling a face of this size is still found, in the same place.
    const auto once = detector_->run(gray_of(face), 1, 0.8);
    const auto plain = detector_->run(gray_of(face), 0, 0.8);
    ASSERT_EQ(once.rects.size(), 1u);
    ASSERT_EQ(plain.rects.size(), 1u);
    const auto centre = [](const FaceRect& r) { return cv::Point2d((r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0); };
    // The detector scans in steps whose size depends on the scale, so boxes with and without
    // upsampling do not match to the pixel. A quarter of the box's width allows for that and still
    // demands the same face.
    const double tolerance = 0.25 * plain.rects[0].width();
    EXPECT_NEAR(centre(once.rects[0]).x, centre(plain.rects[0]).x, tolerance);
    EXPECT_NEAR(centre(once.rects[0]).y, centre(plain.rects[0]).y, tolerance);
    EXPECT_NEAR(once.rects[0].width(), plain.rects[0].width(), tolerance);
    // The detector takes grey pictures; a three-channel one is refused, not converted.
    EXPECT_THROW(detector_->run(face, 1, 0.8), std::invalid_argument);
}

TEST_F(RealModels, ReducedCopyFindsTheFaceWhereTheAnalysisFrameDoes) {
    // The analysis frame of a 1920 x 1080 camera, the face a third of its height.
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(120, 120, 120));
    cv::Mat face;
    cv::resize(sample_face(), face, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    // Copies the face into the middle of the grey frame. The sub-picture has exactly the face's
    // size, so copyTo writes into the frame and does not allocate a new picture.
    face.copyTo(frame(cv::Rect((frame.cols - face.cols) / 2, (frame.rows - face.rows) / 2, face.cols, face.rows)));
    const cv::Mat gray = gray_of(frame);
    const auto full = face::detect_faces(*detector_, gray, 0, 1, 0.8);
    // Searches at 240 rows instead of 360, but the rectangle comes back in the coordinates of the
    // 360-row picture, so both results can be compared and used on the same gray.
    const auto reduced = face::detect_faces(*detector_, gray, 240, 1, 0.8);
    ASSERT_EQ(full.rects.size(), 1u);
    ASSERT_EQ(reduced.rects.size(), 1u);
    // The boxes differ by the detector's own step at each scale; the
    // landmarks placed in them, which decide the skin region, agree closely.
    const FaceRect a = full.rects[0], b = reduced.rects[0];
    const cv::Rect ra(a.left, a.top, a.width(), a.height()), rb(b.left, b.top, b.width(), b.height());
    // For cv::Rect the | operator gives the smallest rectangle round both, not the area they cover
    // together. Two 10 x 10 boxes shifted by (5, 5) score 25 / 225 = 0.11 here, against 25 / 175 =
    // 0.14 by true union, so this measure is the stricter one.
    const double box_overlap = static_cast<double>((ra & rb).area()) / (ra | rb).area();
    const face::Landmarks pa = face::shape_to_array(predictor_->predict(gray, a));
    const face::Landmarks pb = face::shape_to_array(predictor_->predict(gray, b));
    double moved = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) moved += cv::norm(cv::Point2d(pa[i] - pb[i]));
    moved /= static_cast<double>(pa.size());
    std::printf("box overlap %.3f, landmarks %.2f px apart on average (box width %ld)\n", box_overlap, moved, a.width());
    EXPECT_GE(box_overlap, 0.6);
    // The limit scales with the face: for a box 100 pixels wide the landmarks may differ by 4
    // pixels on average.
    EXPECT_LE(moved, 0.04 * a.width());
}

TEST(LandmarkModel, MissingOrCorruptFileIsAClearErrorNamingThePath) {
    face_test::TempDir dir;
    const std::string missing = (dir.path() / "nowhere" / "model.dat").string();
    const std::string garbage = (dir.path() / "garbage.dat").string();
    const std::string truncated = (dir.path() / "truncated.dat").string();
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(garbage, std::ios::binary) << "this is not a landmark model at all";
        std::ifstream real(model_path(), std::ios::binary);
        // Takes the first 65536 bytes of the real model, so the file begins correctly and breaks
        // off later. That reaches a failure deeper in the reading than the garbage file does.
        // gcount limits the write to the bytes really read.
        std::string head(1 << 16, '\0');
        real.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(truncated, std::ios::binary).write(head.data(), real.gcount());
    }
    // The directory itself is the fourth case: the path exists, but it holds no model data.
    for (const std::string& path : {missing, garbage, truncated, dir.path().string()}) {
        try {
            face::load_shape_predictor(path);
            // Reached when loading did not throw. An exception of another type is not caught here
            // and fails the test as well, so callers can rely on ModelLoadError for all four
            // cases.
            ADD_FAILURE() << "loaded " << path;
        } catch (const face::ModelLoadError& e) {
            EXPECT_EQ(e.path, path);
            EXPECT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
