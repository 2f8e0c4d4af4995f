// Where the application's shipped resources (images, the landmark model) are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// Full path of a shipped file or folder. `relative` is written with forward
// slashes from the resource root, for example "gui/4.png".
//
// The roots are searched in this order, and the first one that holds the
// path wins:
//   1. the folder named by the environment variable CORVANE_RESOURCE_DIR,
//      when it is set and not empty;
//   2. the source tree this program was built from;
//   3. the folder of the running executable.
// A few resources are also installed by the system; when such a resource is
// in none of the roots, its system copy is used (the 68-point landmark model
// "corvane/shape_predictor_68_face_landmarks.dat" is Debian's
// /usr/share/dlib/shape_predictor_68_face_landmarks.dat).
//
// When the path exists nowhere, the path under the first root is returned
// all the same, so that whoever opens it reports a sensible place. The result
// is never empty.
std::string get_bundled_path(std::string_view relative);

// The roots above, in search order (for messages and tests).
std::vector<std::filesystem::path> resource_roots();

}  // namespace settings
