// Publishes frames to the virtual camera through the session's queue writer,
// as a session would, for a video program that reads the camera:
//   vcam_publish.exe FPS SECONDS LEFT RIGHT [STOP_FILE]
//   vcam_publish.exe FPS SECONDS numbered [STOP_FILE]
// LEFT and RIGHT are "R,G,B" colours of the 1280x720 picture's two halves.
// "numbered" frames carry their own number instead (see NumberedPicture),
// so that a client can tell every frame it receives apart and see whether a
// frame it received is made of two. Frames go out at FPS for SECONDS, or
// until STOP_FILE exists, then the writer closes. Exit 0 then, 1 when the
// queue cannot be opened (the reason on stderr), 2 for bad arguments.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "virtual_camera/writer/queue_writer.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kNumberBits = 16;

bool ParseColour(const char* text, std::uint8_t rgb[3]) {
    int r, g, b;
    char end;
    if (std::sscanf(text, "%d,%d,%d%c", &r, &g, &b, &end) != 3) return false;
    for (int v : {r, g, b})
        if (v < 0 || v > 255) return false;
    rgb[0] = static_cast<std::uint8_t>(r);
    rgb[1] = static_cast<std::uint8_t>(g);
    rgb[2] = static_cast<std::uint8_t>(b);
    return true;
}

double NowSeconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Frame `number` as an NV12 picture: 16 columns of 80 pixels, column k white
// (luma 235) where bit k of the number is set and black (16) where not, the
// lowest bit on the left; the top half carries the number and the bottom half
// its complement, so that every column changes between a frame's top and
// bottom and a picture made of two frames shows a top and a bottom that do
// not belong together. Written top to bottom, as a writer fills a slot.
void NumberedPicture(std::uint32_t number, std::uint8_t* picture) {
    constexpr int kColumn = kWidth / kNumberBits;
    for (int y = 0; y < kHeight; ++y) {
        const std::uint32_t bits = y < kHeight / 2 ? number : ~number;
        std::uint8_t* row = picture + static_cast<std::size_t>(y) * kWidth;
        for (int k = 0; k < kNumberBits; ++k) std::memset(row + k * kColumn, (bits >> k) & 1 ? 235 : 16, kColumn);
    }
    std::memset(picture + static_cast<std::size_t>(kWidth) * kHeight, 128,
                static_cast<std::size_t>(kWidth) * kHeight / 2);
}

// What the command line asks for.
struct Arguments {
    double fps = 0.0;
    double seconds = 0.0;
    bool numbered = false;
    const char* stop_file = nullptr;
    std::uint8_t left[3] = {}, right[3] = {};
};

// False for arguments that do not fit either form.
bool ParseArguments(int argc, char** argv, Arguments& a) {
    a.fps = argc > 1 ? std::atof(argv[1]) : 0.0;
    a.seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
    a.numbered = argc > 3 && std::strcmp(argv[3], "numbered") == 0;
    const int stop_arg = a.numbered ? 4 : 5;
    a.stop_file = argc > stop_arg ? argv[stop_arg] : nullptr;
    const bool arguments_ok =
        a.numbered ? (argc == 4 || argc == 5)
                   : ((argc == 5 || argc == 6) && ParseColour(argv[3], a.left) && ParseColour(argv[4], a.right));
    return arguments_ok && a.fps > 0.0 && a.seconds > 0.0;
}

// The RGB picture of two halves, LEFT and RIGHT.
std::vector<std::uint8_t> HalvesPicture(const std::uint8_t left[3], const std::uint8_t right[3]) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            std::memcpy(&rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3], x < kWidth / 2 ? left : right, 3);
    return rgb;
}

bool StopAsked(const char* stop_file) {
    return stop_file != nullptr && GetFileAttributesA(stop_file) != INVALID_FILE_ATTRIBUTES;
}

// Sends the frames at their due times until they are all out or a stop is
// asked for, then closes the writer.
void Publish(const Arguments& a) {
    corvane::vcam::QueueWriter writer(kWidth, kHeight, a.fps, "OBSVirtualCamVideo");
    std::printf("publishing %dx%d at %g fps%s\n", kWidth, kHeight, a.fps, writer.reused() ? " (queue taken over)" : "");
    std::fflush(stdout);
    const std::vector<std::uint8_t> rgb = a.numbered ? std::vector<std::uint8_t>{} : HalvesPicture(a.left, a.right);
    const double start = NowSeconds();
    const long frames = static_cast<long>(a.seconds * a.fps + 0.5);
    for (long n = 0; n < frames; ++n) {
        if (StopAsked(a.stop_file)) break;
        const double due = start + static_cast<double>(n) / a.fps;
        const double wait = due - NowSeconds();
        if (wait > 0) Sleep(static_cast<DWORD>(wait * 1000.0));
        if (a.numbered) {
            NumberedPicture(static_cast<std::uint32_t>(n), writer.next_picture());
        } else {
            corvane::vcam::rgb_to_nv12_exact(rgb.data(), static_cast<std::size_t>(kWidth) * 3, kWidth, kHeight,
                                             writer.next_picture());
        }
        writer.publish();
    }
    writer.close();
    std::printf("published %lu frames\n", static_cast<unsigned long>(writer.frames_sent()));
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!ParseArguments(argc, argv, arguments)) {
        std::fprintf(stderr,
                     "usage: vcam_publish FPS SECONDS R,G,B R,G,B [STOP_FILE]\n"
                     "       vcam_publish FPS SECONDS numbered [STOP_FILE]\n");
        return 2;
    }
    try {
        Publish(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vcam_publish: %s\n", e.what());
        return 1;
    }
    return 0;
}
