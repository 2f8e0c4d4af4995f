/*
 * Turns a camera choice and profile numbers into display text.
 */
#include "capture/camera_profile.h"

#include <cmath>

#include "host/textforms.h"

namespace capture {

std::string CameraSource::text() const { return index ? std::to_string(*index) : identifier; }

std::string CameraSource::quoted() const { return index ? std::to_string(*index) : host::quote(identifier); }

std::string profile_number_text(const std::optional<double>& number) {
    if (!number || std::isnan(*number)) return "None";
    // The bound keeps the cast within the integer's range and sends infinity on to real_repr();
    // 230.0 gives "230".
    if (std::floor(*number) == *number && std::fabs(*number) < 1e15)
        return std::to_string(static_cast<std::int64_t>(*number));
    return host::real_repr(*number);
}

}  // namespace capture
