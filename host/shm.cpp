/*
 * Creates, maps and hands over memfd regions, and supplies the deadlines and futex calls for
 * waiting on words inside them. create() makes a region and attach() checks a received one; both
 * pass a descriptor to the constructor, which owns it from then on and maps it. describe() and
 * from_description() carry a region to another process as a descriptor plus its two sizes, which
 * must match the file exactly.
 */
#include "host/shm.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace host {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::size_t round_to_pages(std::size_t n) {
    const std::size_t page = SharedMemory::page_size();
    // Keeps the sum below from wrapping round to a small size. With 4096-byte pages, 1 becomes
    // 4096, 4097 becomes 8192 and 0 stays 0.
    if (n > std::numeric_limits<std::size_t>::max() - page) throw std::length_error("shared memory too large");
    return (n + page - 1) / page * page;
}

std::size_t size_field(const Dict& desc, const char* key) {
    const std::int64_t v = desc.at(key).as_int();
    // A negative number would turn into a huge size in the cast.
    if (v < 0) throw std::invalid_argument(std::string("negative '") + key + "' in a description");
    return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t SharedMemory::page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

std::shared_ptr<SharedMemory> SharedMemory::create(const char* name, std::size_t bytes, std::size_t ring) {
    bytes = round_to_pages(bytes);
    ring = round_to_pages(ring);
    if (bytes + ring == 0) throw std::invalid_argument("shared memory of no size");
    if (bytes > std::numeric_limits<off_t>::max() - ring) throw std::length_error("shared memory too large");
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    if (::ftruncate(fd, static_cast<off_t>(bytes + ring)) != 0) {
        // close() may overwrite errno, and fail() reports whatever errno holds, so the first error
        // is saved across it.
        const int err = errno;
        ::close(fd);
        errno = err;
        fail("ftruncate of shared memory");
    }
    return std::shared_ptr<SharedMemory>(new SharedMemory(fd, bytes, ring));
}

std::shared_ptr<SharedMemory> SharedMemory::attach(int fd, std::size_t bytes, std::size_t ring) {
    const std::size_t page = page_size();
    if (bytes % page || ring % page || bytes + ring == 0)
        throw std::invalid_argument("shared memory description with a bad size");
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("received shared memory descriptor");
    // The file must be as long as the sizes claim, because touching a mapped page beyond the end
    // of a file raises SIGBUS.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes + ring)
        throw std::invalid_argument("received shared memory descriptor does not match its description");
    // The duplicate gets a number of 3 or above, clear of the standard streams, and the region
    // closes only this one.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) fail("dup of a shared memory descriptor");
    return std::shared_ptr<SharedMemory>(new SharedMemory(own, bytes, ring));
}

SharedMemory::SharedMemory(int fd, std::size_t bytes, std::size_t ring) : fd_(fd), bytes_(bytes), ring_(ring) {
    // A ring needs address space for itself twice. With bytes 4096 and ring 8192, 20480 bytes are
    // reserved, the 12288-byte file is mapped at 0 and the ring again at 12288, so the byte after
    // the ring's last one is its first. Reserving the whole range first lets MAP_FIXED replace
    // only addresses this object already holds.
    mapped_ = bytes + 2 * ring;
    void* base = ::mmap(nullptr, mapped_, ring ? PROT_NONE : PROT_READ | PROT_WRITE,
                        ring ? MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE : MAP_SHARED,
                        ring ? -1 : fd, 0);
    if (base == MAP_FAILED) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        const int err = errno;
        ::close(fd);
        errno = err;
        fail("mmap of shared memory");
    }
    base_ = static_cast<unsigned char*>(base);
    if (ring) {
        // The whole file, then the ring once more right behind it.
        const bool ok =
            ::mmap(base_, bytes + ring, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
            ::mmap(base_ + bytes + ring, ring, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                   static_cast<off_t>(bytes)) != MAP_FAILED;
        if (!ok) {
            const int err = errno;
            ::munmap(base_, mapped_);
            ::close(fd);
            errno = err;
            fail("mmap of a shared ring");
        }
    }
}

SharedMemory::~SharedMemory() {
    if (base_) ::munmap(base_, mapped_);
    if (fd_ >= 0) ::close(fd_);
}

void SharedMemory::discard(std::size_t offset, std::size_t length) {
    if (offset >= bytes_ || length == 0) return;
    const std::size_t page = page_size();
    // The end is rounded up and the start, below, is rounded up too. With 4096-byte pages, offset
    // 5000 and length 6000 free just 8192 to 12288: the partly covered first page stays, while
    // bytes that share the last page with the range are zeroed too. Clamping length to what is
    // left after offset keeps the sum from overflowing.
    const std::size_t end = std::min(bytes_, round_to_pages(offset + std::min(length, bytes_ - offset)));
    offset = (offset + page - 1) / page * page;
    // A short range that starts inside a page and ends in the same one covers no page start, so
    // nothing is freed.
    if (offset >= end) return;
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(end - offset));
}

void SharedMemory::describe(ArgWriter& w, Dict& desc) const {
    desc.set("fd", w.add_fd(fd_));
    desc.set("bytes", static_cast<long long>(bytes_));
    desc.set("ring", static_cast<long long>(ring_));
}

std::shared_ptr<SharedMemory> SharedMemory::from_description(ArgReader& r, const Dict& desc) {
    return attach(r.fd(desc.at("fd").as_int()), size_field(desc, "bytes"), size_field(desc, "ring"));
}

const Dict& expect_kind(const Value& desc, std::string_view kind) {
    if (!desc.is_dict()) throw std::invalid_argument("a description must be a map, got " + desc.kind_name());
    const Dict& d = desc.as_dict();
    const Value* k = d.find("kind");
    if (!k || !k->is_text() || k->as_text() != kind)
        throw std::invalid_argument("not the description of a " + std::string(kind));
    return d;
}

double monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Deadline::Deadline(std::optional<double> timeout) {
    if (!timeout) return;
    // std::max(0.0, NaN) gives 0.0, so without this test NaN would pass as a deadline that has
    // already expired.
    if (std::isnan(*timeout)) throw std::invalid_argument("time-out is not a number");
    at_ = monotonic_seconds() + std::max(0.0, *timeout);
}

bool Deadline::expired() const { return at_ && monotonic_seconds() >= *at_; }

std::optional<double> Deadline::remaining() const {
    if (!at_) return std::nullopt;
    return std::max(0.0, *at_ - monotonic_seconds());
}

// The kernel compares the word with `expected` as it puts the caller to sleep, so a change made
// after the caller read the word ends the call at once and its wake-up is not missed.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::optional<double> timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    timespec ts{};
    if (timeout) {
        // One call waits at most a day; callers loop on their condition.
        const double t = std::min(std::max(0.0, *timeout), 86400.0);
        ts.tv_sec = static_cast<time_t>(t);
        // Only the fraction goes here, as the kernel refuses a tv_nsec of a full second or more:
        // 1.25 becomes 1 s and 250000000 ns.
        ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    }
    // Shared (not process-private) futex: the word lives in a shared mapping.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected,
              timeout ? &ts : nullptr, nullptr, 0);
}

// Change the word before calling this; a waiter about to sleep would otherwise still find its
// expected value and miss the wake-up.
void futex_wake_all(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE,
              std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

}  // namespace host
