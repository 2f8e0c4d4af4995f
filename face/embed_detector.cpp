// Run at build time: writes dlib's frontal face detector, serialised by the
// dlib the project builds with, into a C++ source file that holds its bytes
// (face::built_in_detector_bytes, built_in_detector.h).
//
// dlib builds that detector from a compressed text at every start, which
// costs about half a second of CPU; read back from its serialised form it
// loads in a few milliseconds.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/serialize.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    std::ostringstream serialised;
    dlib::serialize(dlib::get_frontal_face_detector(), serialised);
    const std::string bytes = serialised.str();

    std::ostringstream out;
    out << "// Written at build time by embed_detector: dlib's frontal face detector,\n"
           "// serialised.\n"
           "#include \"face/built_in_detector.h\"\n\n"
           "namespace face {\nnamespace {\nconst unsigned char kBytes[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n}  // namespace\n\n"
           "std::span<const unsigned char> built_in_detector_bytes() { return kBytes; }\n\n"
           "}  // namespace face\n";

    // Written whole or not at all: a build that stops half-way leaves no
    // half-written source behind.
    const std::string path = argv[1], part = path + ".part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            std::fprintf(stderr, "embed_detector: cannot write %s\n", part.c_str());
            return 1;
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "embed_detector: cannot rename %s to %s\n", part.c_str(), path.c_str());
        return 1;
    }
    return 0;
}
