// corvane-worker: the executable that runs the stages of a session, each in
// its own process, started by the application with a worker role.
#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "settings/constants.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/process.h"
#include "processes/debug_views.h"
#include "processes/debug_views_highgui.h"
#include "processes/module.h"

namespace processes {
namespace {

// Forwards to the image library's windows, loading their module on first use.
class LazyHighguiWindows final : public DebugWindows {
public:
    void show(const std::string& name, const cv::Mat& image) override { real().show(name, image); }
    int wait_key(int ms) override { return real().wait_key(ms); }

private:
    DebugWindows& real() {
        std::call_once(loaded_, [this] {
            // Without a display the image library would end the process at
            // its first window: go on without the views and say why once.
            std::string why;
            if (!highgui_display_usable(why)) {
                host::print_line("Debug views are not shown: " + why + "; going on without them.");
                set_debug_windows(nullptr);
                windows_ = &debug_windows();
                return;
            }
            const std::filesystem::path module =
                std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvane-debugview.so";
            void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) throw std::runtime_error(std::string("debug windows unavailable: ") + ::dlerror());
            using Entry = DebugWindows* (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvane_highgui_debug_windows"));
            if (entry == nullptr) throw std::runtime_error(std::string("debug windows unavailable: ") + ::dlerror());
            windows_ = entry();
        });
        return *windows_;
    }

    std::once_flag loaded_;
    DebugWindows* windows_ = nullptr;
};

}  // namespace

void install_highgui_debug_windows() {
    static LazyHighguiWindows windows;
    set_debug_windows(&windows);
}

}  // namespace processes

int main(int argc, char** argv) {
    host::use_picture_allocator();
    try {
        settings::init_constants();
        processes::init_processes_module();
        processes::install_highgui_debug_windows();
        if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    } catch (const std::exception& e) {
        host::print_err_line(std::string("corvane-worker: ") + e.what());
        return 1;
    }
    host::print_err_line(
        "usage: corvane-worker --corvane-worker ROLE (started by the Corvane application, "
        "not by hand)");
    return 2;
}
