#include "host/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace host {

namespace {

std::mutex write_mutex;

// Writes the line and its line end in one write() call; a partial write or
// an interrupted call carries on with the rest. A reader that went away or
// any other failure drops the line: output never ends the process.
void write_line(int fd, std::FILE* stream, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    std::lock_guard<std::mutex> lock(write_mutex);
    // Anything still buffered in stdio goes first, so lines keep their order.
    std::fflush(stream);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        } else {
            return;
        }
    }
}

}  // namespace

void print_line(std::string_view line) { write_line(STDOUT_FILENO, stdout, line); }

void print_err_line(std::string_view line) { write_line(STDERR_FILENO, stderr, line); }

void init_process_streams() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            // Left inheritable: worker processes share the same streams.
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
        ::signal(SIGPIPE, SIG_IGN);
    });
}

}  // namespace host
