// Sample pictures and the landmark model shared by the face tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace face_test {

inline const std::string SAMPLE_FACE = "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg";

// The 68-point model: FACE_LANDMARK_MODEL when set, else Debian's copy.
inline std::string model_path() {
    const char* env = std::getenv("FACE_LANDMARK_MODEL");
    if (env != nullptr && *env != '\0') return env;
    return "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
}

inline cv::Mat sample_face() {
    cv::Mat face = cv::imread(SAMPLE_FACE, cv::IMREAD_COLOR);
    if (face.empty()) ADD_FAILURE() << "cannot read the sample face " << SAMPLE_FACE;
    return face;
}

// The analysis copy of a camera frame, as the capture stage makes it: a
// third of the size, linear interpolation.
inline cv::Mat analysis_copy(const cv::Mat& camera_frame, int factor = 3) {
    cv::Mat out;
    cv::resize(camera_frame, out, cv::Size(camera_frame.cols / factor, camera_frame.rows / factor), 0, 0,
               cv::INTER_LINEAR);
    return out;
}

inline cv::Mat gray_of(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// A plausible 68-point face centred in a 213 x 160 analysis frame.
inline std::vector<cv::Point> synthetic_landmarks() {
    std::vector<cv::Point> p;
    const double cx = 106, cy = 70;
    auto at = [&](double x, double y) { p.emplace_back(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))); };
    for (int i = 0; i <= 16; ++i) {  // jaw, from the left ear down round the chin to the right
        const double t = M_PI * i / 16.0;
        at(cx - 40 * std::cos(t), cy + 50 * std::sin(t));
    }
    for (int i = 0; i < 5; ++i) at(72 + 6.5 * i, 50);    // left brow
    for (int i = 0; i < 5; ++i) at(114 + 6.5 * i, 50);   // right brow
    for (int i = 0; i < 4; ++i) at(cx, 55 + 7 * i);      // nose bridge down to the tip (27..30)
    for (int i = 0; i < 5; ++i) at(96 + 5 * i, 82);      // lower edge of the nose
    for (double ex : {85.0, 127.0})                      // eyes: six points round each
        for (int i = 0; i < 6; ++i) {
            const double t = M_PI * i / 3.0;
            at(ex - 7 * std::cos(t), 60 - 3 * std::sin(t));
        }
    for (int i = 0; i < 12; ++i) {  // outer lip (48 and 54 are the corners)
        const double t = M_PI * i / 6.0;
        at(cx - 16 * std::cos(t), 96 - 6 * std::sin(t));
    }
    for (int i = 0; i < 8; ++i) {  // inner lip
        const double t = M_PI * i / 4.0;
        at(cx - 10 * std::cos(t), 96 - 3 * std::sin(t));
    }
    return p;
}

// Pearson correlation of two equally long series.
inline double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n;
    const double mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-face-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace face_test
