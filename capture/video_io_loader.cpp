// The provider of video input and image writing for the processes that
// seldom or never use them (the workers, the application): it loads
// corvane-videoio.so from beside the executable on first use, so that a
// process that neither reads video nor writes an image never maps the image
// library's video and codec libraries.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "capture/video_io.h"

namespace capture {
namespace {

constexpr const char* kModule = "corvane-videoio.so";

class ModuleVideoIo final : public VideoIo {
public:
    std::unique_ptr<VideoSource> make_source() override { return real().make_source(); }
    bool write_image(const std::string& path, const cv::Mat& image) override {
        return real().write_image(path, image);
    }

private:
    // The module's provider, loaded at the first call. A module that cannot
    // be loaded is tried again at the next call, which throws in turn.
    VideoIo& real() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (real_ == nullptr) real_ = load();
        return *real_;
    }

    static VideoIo* load() {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) throw std::runtime_error(unavailable("the executable's own path is unknown: " + ec.message()));
        const std::filesystem::path module = exe.parent_path() / kModule;
        // The module stays loaded for the rest of the process: the sources
        // it made live on and run its code.
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(unavailable(last_error()));
        using Entry = VideoIo* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvane_video_io"));
        if (entry == nullptr) throw std::runtime_error(unavailable(last_error()));
        VideoIo* io = entry();
        if (io == nullptr) throw std::runtime_error(unavailable(module.string() + " gave no provider"));
        return io;
    }

    static std::string last_error() {
        const char* e = ::dlerror();
        return e != nullptr ? e : "unknown failure";
    }

    static std::string unavailable(const std::string& why) {
        return "video input and image writing are unavailable (" + std::string(kModule) +
               " could not be loaded): " + why;
    }

    std::mutex mutex_;
    VideoIo* real_ = nullptr;
};

}  // namespace

VideoIo& video_io() {
    static ModuleVideoIo io;
    return io;
}

}  // namespace capture
