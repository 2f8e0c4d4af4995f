// A named shared-memory object mapped for writing (see
// vcam_writer_mapping.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::vcam {

#if !defined(_WIN32)
// A number no other local user can guess (64 bits from the system's random
// source) as decimal digits, for the part of a shared-memory name that keeps
// another user from creating the object first. Throws std::runtime_error
// when the random source cannot be read. (The Windows mapping's name is
// fixed by the camera filter's protocol.)
std::string unpredictable_digits();
#endif

class SharedMapping {
public:
    // Creates the object `name` of `bytes` bytes, all zero, and maps it.
    // On Windows an object of that name that exists already (a video program
    // holds it open) is mapped whole instead: existed() tells so, and size()
    // is what that mapping holds, which may be less than `bytes`. Elsewhere
    // the name must be new. Throws std::runtime_error when the object exists
    // (not on Windows) or cannot be created or mapped; nothing is left
    // behind then.
    SharedMapping(const std::string& name, std::size_t bytes);
    ~SharedMapping();
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool existed() const { return existed_; }
    // Unmaps and removes the object; later calls do nothing.
    void close();

private:
    struct Native;
    std::unique_ptr<Native> native_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool existed_ = false;
};

}  // namespace corvane::vcam
