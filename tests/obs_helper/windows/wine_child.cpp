// Stands in for an installer in the Windows tests: notes that it ran in the
// file named by OBS_CHILD_MARKER and ends with the code in OBS_CHILD_EXIT.
#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* marker = std::getenv("OBS_CHILD_MARKER")) {
        if (std::FILE* f = std::fopen(marker, "w")) {
            std::fputs("ran\n", f);
            std::fclose(f);
        }
    }
    const char* code = std::getenv("OBS_CHILD_EXIT");
    return code ? std::atoi(code) : 0;
}
