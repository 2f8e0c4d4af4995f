// dlib's frontal face detector and landmark model behind face::FaceDetector
// and face::LandmarkPredictor. This is the only file of the library that
// includes dlib.
#include "face/face_detector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The model file, read a megabyte at a time. dlib's deserialisation takes
// each number through the stream a few bytes per call, and the model holds
// sixteen million of them: read that way, with a vector allocated for every
// leaf, it took most of a second at every start of the face stage. Its small
// parts are still read by dlib, through this buffer; the trees by
// ModelReader, straight from the bytes ahead.
class ModelBytes final : public std::streambuf {
public:
    explicit ModelBytes(std::istream& file) : file_(file), buffer_(kBufferBytes) {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }

    // The bytes ahead, at least `n` of them (n at most 16) unless the file
    // ends first; `have` tells how many there are.
    const unsigned char* ahead(std::size_t n, std::size_t& have) {
        if (static_cast<std::size_t>(egptr() - gptr()) < n) refill();
        have = static_cast<std::size_t>(egptr() - gptr());
        return reinterpret_cast<const unsigned char*>(gptr());
    }

    // Passes over `n` of the bytes ahead.
    void skip(std::size_t n) { gbump(static_cast<int>(n)); }

protected:
    int_type underflow() override {
        if (gptr() == egptr()) refill();
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    std::streamsize xsgetn(char* to, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            if (gptr() == egptr()) {
                refill();
                if (gptr() == egptr()) break;
            }
            const std::streamsize part = std::min<std::streamsize>(egptr() - gptr(), n - done);
            std::memcpy(to + done, gptr(), static_cast<std::size_t>(part));
            gbump(static_cast<int>(part));
            done += part;
        }
        return done;
    }

private:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // The bytes not yet read moved to the front, the rest of the buffer
    // filled from the file.
    void refill() {
        const std::size_t left = static_cast<std::size_t>(egptr() - gptr());
        std::memmove(buffer_.data(), gptr(), left);
        std::size_t end = left;
        if (file_) {
            file_.read(buffer_.data() + end, static_cast<std::streamsize>(buffer_.size() - end));
            end += static_cast<std::size_t>(file_.gcount());
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + end);
    }

    std::istream& file_;
    std::vector<char> buffer_;
};

// Numbers in dlib's binary form, read as dlib::deserialize reads them: an
// integer is a byte of its length (and, for a signed type, its sign in the
// top bit) followed by that many bytes, lowest first; a float is its
// mantissa and its power of two, two such integers. A float in dlib's older
// text form goes to dlib itself.
class ModelReader {
public:
    ModelReader(ModelBytes& bytes, std::istream& in) : bytes_(bytes), in_(in) {}

    template <typename T>
    T integer() {
        std::size_t have = 0;
        const unsigned char* at = bytes_.ahead(1 + sizeof(T), have);
        if (have == 0) throw dlib::serialization_error("the model ends early");
        const unsigned char head = at[0];
        const bool negative = std::numeric_limits<T>::is_signed && (head & 0x80) != 0;
        const std::size_t size = head & (std::numeric_limits<T>::is_signed ? 0x0F : 0x8F);
        if (size == 0 || size > sizeof(T)) throw dlib::serialization_error("a number of the model is damaged");
        if (have < 1 + size) throw dlib::serialization_error("the model ends early");
        std::uint64_t bits = 0;
        for (std::size_t i = size; i >= 1; --i) bits = (bits << 8) | at[i];
        bytes_.skip(1 + size);
        T value = static_cast<T>(bits);
        if (negative) value = static_cast<T>(value * -1);
        return value;
    }

    float real() {
        std::size_t have = 0;
        const unsigned char* at = bytes_.ahead(1, have);
        if (have == 0 || (at[0] & 0x70) != 0) {
            float value = 0.0f;
            dlib::deserialize(value, in_);
            return value;
        }
        dlib::float_details details;
        details.mantissa = integer<dlib::int64>();
        details.exponent = integer<dlib::int16>();
        return details;
    }

private:
    ModelBytes& bytes_;
    std::istream& in_;
};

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
    // Reads the model as dlib writes it, from `in`, which reads `bytes`.
    // Throws dlib::serialization_error or std::runtime_error when it is not
    // one.
    CompactLandmarkPredictor(std::istream& in, ModelBytes& bytes) {
        ModelReader reader(bytes, in);
        int version = 0;
        dlib::deserialize(version, in);
        if (version != 1) throw std::runtime_error("unknown model version " + std::to_string(version));
        dlib::deserialize(initial_, in);
        if (initial_.size() == 0 || initial_.size() % 2 != 0) throw std::runtime_error("no initial shape");
        unsigned long cascades = 0;
        dlib::deserialize(cascades, in);
        // One tree at a time: the model's leaves are never all held as floats.
        TreeParts tree;
        for (unsigned long c = 0; c < cascades; ++c) {
            unsigned long trees = 0;
            dlib::deserialize(trees, in);
            cascades_.push_back({trees_.size(), trees, {}, {}});
            for (unsigned long t = 0; t < trees; ++t) {
                read_tree(reader, tree);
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

    // One tree as read from the model: its splits, and its leaves' values
    // one leaf after the other. Kept from tree to tree, with its memory.
    struct TreeParts {
        std::vector<Split> splits;
        std::size_t leaves = 0;
        std::vector<float> values;
    };

    // A tree as dlib writes it: the count of its splits, each split's two
    // features and threshold, the count of its leaves, and each leaf as a
    // column of values (its rows and columns, the columns 1, then the
    // values).
    void read_tree(ModelReader& reader, TreeParts& tree) const {
        const std::size_t values = static_cast<std::size_t>(initial_.size());
        tree.splits.clear();
        tree.values.clear();
        // A count read from a damaged file may be absurd: the splits are
        // taken one by one, and the file ends before any memory runs out.
        for (unsigned long n = reader.integer<unsigned long>(); n > 0; --n) {
            const unsigned long idx1 = reader.integer<unsigned long>();
            const unsigned long idx2 = reader.integer<unsigned long>();
            const float thresh = reader.real();
            if (idx1 > 0xFFFF || idx2 > 0xFFFF) throw std::runtime_error("a split's feature is out of range");
            tree.splits.push_back({static_cast<std::uint16_t>(idx1), static_cast<std::uint16_t>(idx2), thresh});
        }
        tree.leaves = reader.integer<unsigned long>();
        if (tree.leaves != tree.splits.size() + 1) throw std::runtime_error("a tree's leaves do not match its splits");
        for (std::size_t leaf = 0; leaf < tree.leaves; ++leaf) {
            // dlib writes the sizes of a matrix negated.
            long rows = reader.integer<long>();
            long cols = reader.integer<long>();
            if (rows < 0 || cols < 0) {
                rows = -rows;
                cols = -cols;
            }
            if (cols != 1 || static_cast<std::size_t>(rows) != values)
                throw std::runtime_error("a leaf does not match the shape");
            for (std::size_t k = 0; k < values; ++k) tree.values.push_back(reader.real());
        }
    }

    void reserve_like(const TreeParts& tree, unsigned long cascades, unsigned long trees) {
        // A count read from a damaged file may be absurd: no more than a
        // landmark model plausibly holds.
        constexpr unsigned long kMostTrees = 1UL << 16;
        const unsigned long all = std::min(std::min(cascades, kMostTrees) * std::min(trees, kMostTrees), kMostTrees);
        trees_.reserve(all);
        splits_.reserve(all * std::min<std::size_t>(tree.splits.size(), 1024));
        leaves_.reserve(all * std::min<std::size_t>(tree.leaves, 1024) * static_cast<std::size_t>(initial_.size()));
    }

    void add_tree(const TreeParts& tree) {
        const std::size_t values = static_cast<std::size_t>(initial_.size());
        float largest = 0.0f;
        for (const float v : tree.values) {
            // Tested one by one: a NaN would pass through std::max unseen.
            if (!std::isfinite(v)) throw std::runtime_error("a leaf is not finite");
            largest = std::max(largest, std::abs(v));
        }
        const float scale = largest / 32767.0f;
        trees_.push_back({splits_.size(), tree.splits.size(), leaves_.size() / values, scale});
        splits_.insert(splits_.end(), tree.splits.begin(), tree.splits.end());
        for (const float v : tree.values)
            leaves_.push_back(scale > 0 ? static_cast<std::int16_t>(std::lround(v / scale)) : 0);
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
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ModelLoadError(path, "the file cannot be opened");
    ModelBytes bytes(file);
    std::istream in(&bytes);
    std::unique_ptr<CompactLandmarkPredictor> predictor;
    try {
        predictor = std::make_unique<CompactLandmarkPredictor>(in, bytes);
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
