// Publishes frames to the virtual camera through the session's queue writer,
// as a session would, for a video program that reads the camera:
//   vcam_publish.exe FPS SECONDS LEFT RIGHT [STOP_FILE]
// LEFT and RIGHT are "R,G,B" colours of the 1280x720 picture's two halves.
// Frames go out at FPS for SECONDS, or until STOP_FILE exists, then the
// writer closes. Exit 0 then, 1 when the queue cannot be opened (the reason
// on stderr), 2 for bad arguments.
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

}  // namespace

int main(int argc, char** argv) {
    std::uint8_t left[3], right[3];
    const double fps = argc > 1 ? std::atof(argv[1]) : 0.0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
    const char* stop_file = argc > 5 ? argv[5] : nullptr;
    constexpr int width = 1280;
    constexpr int height = 720;
    if ((argc != 5 && argc != 6) || !(fps > 0.0) || !(seconds > 0.0) || !ParseColour(argv[3], left) ||
        !ParseColour(argv[4], right)) {
        std::fprintf(stderr, "usage: vcam_publish FPS SECONDS R,G,B R,G,B [STOP_FILE]\n");
        return 2;
    }
    try {
        app::QueueWriter writer(width, height, fps, "OBSVirtualCamVideo");
        std::printf("publishing %dx%d at %g fps%s\n", width, height, fps, writer.reused() ? " (queue taken over)" : "");
        std::fflush(stdout);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], x < width / 2 ? left : right, 3);
        const double start = NowSeconds();
        const long frames = static_cast<long>(seconds * fps + 0.5);
        for (long n = 0; n < frames; ++n) {
            if (stop_file != nullptr && GetFileAttributesA(stop_file) != INVALID_FILE_ATTRIBUTES) break;
            const double due = start + static_cast<double>(n) / fps;
            const double wait = due - NowSeconds();
            if (wait > 0) Sleep(static_cast<DWORD>(wait * 1000.0));
            app::rgb_to_nv12_exact(rgb.data(), static_cast<std::size_t>(width) * 3, width, height,
                                   writer.next_picture());
            writer.publish();
        }
        writer.close();
        std::printf("published %lu frames\n", static_cast<unsigned long>(writer.frames_sent()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vcam_publish: %s\n", e.what());
        return 1;
    }
    return 0;
}
