// Version of the virtual camera, shown by the fallback image and printed by
// the installer.
#pragma once

namespace corvane::vcam {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 0;
inline constexpr int kVersionBuild = 13;

}  // namespace corvane::vcam
