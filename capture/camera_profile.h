// The camera a session uses and the profile of its model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace capture {

// The camera as the user chose it: a device index, or a device identifier
// (a text: a unique id on macOS, or a number written as text, which the
// capture stage reads as an index).
struct CameraSource {
    static constexpr const char* kind = "CameraSource";

    std::optional<std::int64_t> index;  // set for an index
    std::string identifier;             // otherwise

    CameraSource() : index(0) {}
    CameraSource(std::int64_t device_index) : index(device_index) {}
    CameraSource(int device_index) : index(device_index) {}
    CameraSource(std::string device_identifier) : identifier(std::move(device_identifier)) {}
    CameraSource(const char* device_identifier) : identifier(device_identifier) {}

    bool is_index() const { return index.has_value(); }
    // As the console shows it: "2", or the identifier as it is.
    std::string text() const;
    // In quotes for an identifier ('C920'), as the error lines show it.
    std::string quoted() const;
    // "int" or "str": the kind of choice, as the start-up lines name it.
    const char* kind_name() const { return is_index() ? "int" : "str"; }
    bool operator==(const CameraSource&) const = default;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("index", s.index);
        visit("identifier", s.identifier);
    }
};

// The settings of one camera model (from CAMERA_PROFILES): a cap on its
// gain and the band of skin red levels its picture gives a well-lit face.
// An entry the profile does not name is none (the defaults apply); one it
// names as null is NaN (no band is known for this camera).
struct CameraProfile {
    static constexpr const char* kind = "CameraProfile";

    std::string matched = {};  // the model name that matched the camera's name
    std::optional<double> gain_cap = {}, face_red_low = {}, face_red_high = {};

    template <typename Self, typename Visit>
    static void fields(Self& p, Visit&& visit) {
        visit("matched", p.matched);
        visit("gain_cap", p.gain_cap);
        visit("face_red_low", p.face_red_low);
        visit("face_red_high", p.face_red_high);
    }
};

// A profile number as the console shows it: a whole number without
// decimals ("230"), another in its shortest form ("12.5"), "None" for an
// entry that is absent or null.
std::string profile_number_text(const std::optional<double>& number);

}  // namespace capture
