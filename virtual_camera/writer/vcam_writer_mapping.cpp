// The writer's shared memory: a named object that other processes (the
// camera filter inside each video program) map for reading.
//
// Windows: the named file mapping, backed by the paging file. It lives as
// long as any process holds it: the filter in a video program keeps it open
// after the writer closed it, and the next writer maps that same object.
// Elsewhere: a
// POSIX shared-memory object under a name that holds unpredictable digits,
// created exclusively with owner-only access,
// its pages reserved up front (so that a full /dev/shm is an error at open,
// not a crash at the first frame), and unlinked again when the writer closes
// or fails to open.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "virtual_camera/writer/vcam_writer_mapping.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane::vcam {

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
    throw std::runtime_error("virtual camera queue " + what + " (error " + std::to_string(code) + ")");
}

}  // namespace

#if defined(_WIN32)

struct SharedMapping::Native {
    HANDLE handle = nullptr;
};

SharedMapping::SharedMapping(const std::string& name, std::size_t bytes) : native_(new Native) {
    if (bytes == 0) throw std::invalid_argument("virtual camera queue: empty mapping");
    const std::wstring wide(name.begin(), name.end());
    const auto size = static_cast<unsigned long long>(bytes);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size & 0xFFFFFFFFu),
                                  wide.c_str());
    if (h == nullptr) fail("cannot be created: CreateFileMappingW failed", static_cast<int>(GetLastError()));
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // An existing object keeps its own size: map all of it and measure it.
    void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, existed ? 0 : bytes);
    if (view == nullptr) {
        const auto code = static_cast<int>(GetLastError());
        CloseHandle(h);
        fail("cannot be mapped: MapViewOfFile failed", code);
    }
    std::size_t mapped = bytes;
    if (existed) {
        MEMORY_BASIC_INFORMATION info{};
        mapped = VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
    }
    native_->handle = h;
    data_ = static_cast<std::uint8_t*>(view);
    size_ = mapped;
    existed_ = existed;
}

void SharedMapping::close() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (native_ && native_->handle != nullptr) CloseHandle(native_->handle);
    data_ = nullptr;
    size_ = 0;
    if (native_) native_->handle = nullptr;
}

#else

std::string unpredictable_digits() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("name cannot be chosen: getrandom failed", n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return std::to_string(value);
}

struct SharedMapping::Native {
    std::string name;
    int fd = -1;
};

SharedMapping::SharedMapping(const std::string& name, std::size_t bytes) : native_(new Native) {
    if (bytes == 0) throw std::invalid_argument("virtual camera queue: empty mapping");
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int code = errno;
        if (code == EEXIST) {
            throw std::runtime_error("virtual camera queue " + name + " exists already");
        }
        fail(name + " cannot be created: " + std::strerror(code), code);
    }
    // From here on the object is ours: every failure removes it again.
    auto undo = [&](const std::string& what, int code) {
        ::close(fd);
        ::shm_unlink(name.c_str());
        fail(name + " " + what + ": " + std::strerror(code), code);
    };
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) undo("cannot be sized", errno);
    if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)); rc != 0) {
        undo("has no room in shared memory", rc);
    }
    void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) undo("cannot be mapped", errno);
    native_->name = name;
    native_->fd = fd;
    data_ = static_cast<std::uint8_t*>(view);
    size_ = bytes;
}

void SharedMapping::close() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (native_ && native_->fd >= 0) {
        ::close(native_->fd);
        ::shm_unlink(native_->name.c_str());
        native_->fd = -1;
    }
    data_ = nullptr;
    size_ = 0;
}

#endif

SharedMapping::~SharedMapping() { close(); }

}  // namespace corvane::vcam
