// dlib's frontal face detector and landmark model behind face::FaceDetector
// and face::LandmarkPredictor. This is the only file of the library that
// includes dlib.
#include "face/face_detector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CORVANE_LEAVES_AVX2 1
#include <immintrin.h>
#endif

#include <dlib/image_processing.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>

#include "face/built_in_detector.h"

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
    DlibFaceDetector() {
        // Read from its serialised form (built_in_detector.h): dlib's own
        // construction from a compressed text costs half a second at each
        // start of the stage.
        const std::span<const unsigned char> bytes = built_in_detector_bytes();
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        dlib::deserialize(detector_, in);
    }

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
    // dlib's frontal_face_detector type, named without its header (which
    // holds the compressed text).
    dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>> detector_;
    dlib::pyramid_down<2> pyramid_;
};

// shape[k] += scale * leaf[k] for k below n: one tree's leaf added to the
// shape. A product and a sum per value, in this order, in either version,
// so that both give the same shape to the last bit.
void add_leaf_plain(float* shape, const std::int16_t* leaf, float scale, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) shape[k] += scale * static_cast<float>(leaf[k]);
}

#if defined(CORVANE_LEAVES_AVX2)
[[gnu::target("avx2")]] void add_leaf_avx2(float* shape, const std::int16_t* leaf, float scale, std::size_t n) {
    const __m256 times = _mm256_set1_ps(scale);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf + k));
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(eight));
        _mm256_storeu_ps(shape + k, _mm256_add_ps(_mm256_loadu_ps(shape + k), _mm256_mul_ps(times, values)));
    }
    add_leaf_plain(shape + k, leaf + k, scale, n - k);
}
#endif

using AddLeaf = void (*)(float*, const std::int16_t*, float, std::size_t);

std::atomic<bool> plain_leaf_sums{false};

// The leaves are nearly all of a prediction's arithmetic (7,500 of 136
// values each): eight at a time where the processor can.
AddLeaf leaf_adder() {
#if defined(CORVANE_LEAVES_AVX2)
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (has_avx2 && !plain_leaf_sums.load(std::memory_order_relaxed)) return add_leaf_avx2;
#endif
    return add_leaf_plain;
}

// dlib's landmark model, evaluated as dlib evaluates it: a cascade of
// forests of regression trees, each tree choosing a leaf by differences of
// pixels placed relative to the current shape, the chosen leaves added to
// the shape. The model is held compactly: the leaves are nearly all of it
// (15 cascades of 500 trees of 16 leaves of 136 values), about 70 MB as
// dlib's own float vectors, one allocation each. Here each tree's leaves are
// 16-bit integers with one scale per tree, in one array, and the splits sit
// in another: half the memory, and half as much to read per prediction (a
// leaf of every tree, from all over the model). The shapes differ from
// dlib's by rounding alone (a small fraction of a pixel).
class CompactLandmarkPredictor final : public LandmarkPredictor {
public:
    // Reads the model as dlib writes it. Throws dlib::serialization_error or
    // std::runtime_error when it is not one.
    explicit CompactLandmarkPredictor(std::istream& in) {
        int version = 0;
        dlib::deserialize(version, in);
        if (version != 1) throw std::runtime_error("unknown model version " + std::to_string(version));
        dlib::deserialize(initial_, in);
        if (initial_.size() == 0 || initial_.size() % 2 != 0) throw std::runtime_error("no initial shape");
        unsigned long cascades = 0;
        dlib::deserialize(cascades, in);
        // One tree at a time: the model's leaves are never all held as floats.
        for (unsigned long c = 0; c < cascades; ++c) {
            unsigned long trees = 0;
            dlib::deserialize(trees, in);
            cascades_.push_back({trees_.size(), trees, {}, {}});
            for (unsigned long t = 0; t < trees; ++t) {
                dlib::impl::regression_tree tree;
                deserialize(tree, in);  // found beside the tree type
                // Room for a model of trees like the first, made at once: a
                // growing array would leave its outgrown copies on the heap.
                if (c == 0 && t == 0) reserve_like(tree, cascades, trees);
                add_tree(tree);
            }
        }
        std::vector<std::vector<unsigned long>> anchors;
        std::vector<std::vector<dlib::vector<float, 2>>> deltas;
        dlib::deserialize(anchors, in);
        dlib::deserialize(deltas, in);
        if (anchors.size() != cascades || deltas.size() != cascades)
            throw std::runtime_error("the pixel features do not match the cascades");
        for (unsigned long c = 0; c < cascades; ++c) {
            Cascade& cascade = cascades_[c];
            cascade.anchors = std::move(anchors[c]);
            cascade.deltas = std::move(deltas[c]);
            check_cascade(cascade);
        }
    }

    FaceShape predict(const cv::Mat& gray, const FaceRect& rect) override {
        require_gray(gray, "LandmarkPredictor::predict");
        const dlib::rectangle box = to_dlib(rect);
        const dlib::point_transform_affine to_image = dlib::impl::unnormalizing_tform(box);
        const dlib::rectangle area(0, 0, gray.cols - 1, gray.rows - 1);
        const std::size_t values = static_cast<std::size_t>(initial_.size());
        dlib::matrix<float, 0, 1> shape = initial_;
        std::vector<float> pixels;
        std::vector<const std::int16_t*> chosen;
        const AddLeaf add_leaf = leaf_adder();
        for (const Cascade& cascade : cascades_) {
            // The features: pixels placed relative to the current shape.
            const dlib::matrix<float, 2, 2> tform =
                dlib::matrix_cast<float>(dlib::impl::find_tform_between_shapes(initial_, shape).get_m());
            pixels.resize(cascade.deltas.size());
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const dlib::point p =
                    to_image(tform * cascade.deltas[i] + dlib::impl::location(shape, cascade.anchors[i]));
                pixels[i] =
                    area.contains(p)
                        ? static_cast<float>(gray.at<unsigned char>(static_cast<int>(p.y()), static_cast<int>(p.x())))
                        : 0.0f;
            }
            // Every tree's leaf first, each asked of memory as soon as it is
            // known: the leaves lie all over the model, and reading them one
            // after the other would wait on memory for each.
            chosen.clear();
            for (std::size_t t = cascade.first_tree; t < cascade.first_tree + cascade.trees; ++t) {
                const Tree& tree = trees_[t];
                const Split* splits = splits_.data() + tree.first_split;
                std::size_t node = 0;
                while (node < tree.splits) {
                    const Split& sp = splits[node];
                    node = pixels[sp.idx1] - pixels[sp.idx2] > sp.thresh ? 2 * node + 1 : 2 * node + 2;
                }
                const std::int16_t* leaf = leaves_.data() + (tree.first_leaf + node - tree.splits) * values;
                for (std::size_t b = 0; b < values * sizeof(std::int16_t); b += kCacheLine)
                    __builtin_prefetch(reinterpret_cast<const char*>(leaf) + b);
                chosen.push_back(leaf);
            }
            float* s = &shape(0);
            for (std::size_t t = 0; t < chosen.size(); ++t)
                add_leaf(s, chosen[t], trees_[cascade.first_tree + t].scale, values);
        }
        FaceShape out;
        out.rect = rect;
        out.parts.reserve(values / 2);
        for (unsigned long i = 0; i < values / 2; ++i) {
            const dlib::point p = to_image(dlib::impl::location(shape, i));
            out.parts.emplace_back(static_cast<int>(p.x()), static_cast<int>(p.y()));
        }
        return out;
    }

    unsigned long num_parts() const override { return static_cast<unsigned long>(initial_.size() / 2); }

private:
    static constexpr std::size_t kCacheLine = 64;
    struct Split {
        std::uint16_t idx1, idx2;
        float thresh;
    };
    struct Tree {
        std::size_t first_split, splits, first_leaf;
        float scale;
    };
    struct Cascade {
        std::size_t first_tree, trees;
        std::vector<unsigned long> anchors;
        std::vector<dlib::vector<float, 2>> deltas;
    };

    void reserve_like(const dlib::impl::regression_tree& tree, unsigned long cascades, unsigned long trees) {
        // A count read from a damaged file may be absurd: no more than a
        // landmark model plausibly holds.
        constexpr unsigned long kMostTrees = 1UL << 16;
        const unsigned long all = std::min(std::min(cascades, kMostTrees) * std::min(trees, kMostTrees), kMostTrees);
        trees_.reserve(all);
        splits_.reserve(all * std::min<std::size_t>(tree.splits.size(), 1024));
        leaves_.reserve(all * std::min<std::size_t>(tree.leaf_values.size(), 1024) *
                        static_cast<std::size_t>(initial_.size()));
    }

    void add_tree(const dlib::impl::regression_tree& tree) {
        const std::size_t values = static_cast<std::size_t>(initial_.size());
        if (tree.leaf_values.size() != tree.splits.size() + 1)
            throw std::runtime_error("a tree's leaves do not match its splits");
        float largest = 0.0f;
        for (const auto& leaf : tree.leaf_values) {
            if (static_cast<std::size_t>(leaf.size()) != values)
                throw std::runtime_error("a leaf does not match the shape");
            for (long k = 0; k < leaf.size(); ++k) {
                // Tested one by one: a NaN would pass through std::max unseen.
                if (!std::isfinite(leaf(k))) throw std::runtime_error("a leaf is not finite");
                largest = std::max(largest, std::abs(leaf(k)));
            }
        }
        const float scale = largest / 32767.0f;
        trees_.push_back({splits_.size(), tree.splits.size(), leaves_.size() / values, scale});
        for (const auto& sp : tree.splits) {
            if (sp.idx1 > 0xFFFF || sp.idx2 > 0xFFFF) throw std::runtime_error("a split's feature is out of range");
            splits_.push_back({static_cast<std::uint16_t>(sp.idx1), static_cast<std::uint16_t>(sp.idx2), sp.thresh});
        }
        for (const auto& leaf : tree.leaf_values)
            for (long k = 0; k < leaf.size(); ++k)
                leaves_.push_back(scale > 0 ? static_cast<std::int16_t>(std::lround(leaf(k) / scale)) : 0);
    }

    // Every split reads a feature of its cascade; every feature hangs on a
    // point of the shape.
    void check_cascade(const Cascade& cascade) const {
        const std::size_t features = cascade.deltas.size();
        if (cascade.anchors.size() != features) throw std::runtime_error("the pixel features do not match");
        for (unsigned long a : cascade.anchors)
            if (a >= num_parts()) throw std::runtime_error("a pixel feature hangs on no point");
        for (std::size_t t = cascade.first_tree; t < cascade.first_tree + cascade.trees; ++t)
            for (std::size_t k = 0; k < trees_[t].splits; ++k) {
                const Split& sp = splits_[trees_[t].first_split + k];
                if (sp.idx1 >= features || sp.idx2 >= features)
                    throw std::runtime_error("a split reads a feature the cascade lacks");
            }
    }

    dlib::matrix<float, 0, 1> initial_;
    std::vector<Cascade> cascades_;
    std::vector<Tree> trees_;
    std::vector<Split> splits_;
    std::vector<std::int16_t> leaves_;
};

}  // namespace

std::unique_ptr<FaceDetector> make_frontal_face_detector() {
    return std::make_unique<DlibFaceDetector>();
}

void use_plain_leaf_sums(bool plain) { plain_leaf_sums = plain; }

std::unique_ptr<LandmarkPredictor> load_shape_predictor(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelLoadError(path, "the file cannot be opened");
    std::unique_ptr<CompactLandmarkPredictor> predictor;
    try {
        predictor = std::make_unique<CompactLandmarkPredictor>(in);
    } catch (const std::exception& e) {
        throw ModelLoadError(path, std::string("not a valid landmark model (") + e.what() + ")");
    }
    if (predictor->num_parts() != 68)
        throw ModelLoadError(path,
                             "the model places " + std::to_string(predictor->num_parts()) + " points, 68 are required");
    return predictor;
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
