/*
 * Builds one CSV record in memory and appends it to a file opened for that call alone. The file's
 * size at opening decides whether a header line goes in front, and it is also the length the file
 * is cut back to if a write fails midway. Header names and values both pass through csv_field, so
 * they are quoted alike.
 */
#include "processes/csv_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/textforms.h"

namespace app {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& file_name, int err) {
    throw std::runtime_error("append_dict_to_csv: cannot " + what + " " + host::quote(file_name) +
                             ": " + std::strerror(err));
}

}  // namespace

// Text without a comma, quote or line break comes back unchanged, and so does empty text.
// Otherwise a"b becomes "a""b".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void append_dict_to_csv(const std::string& file_name, const host::Dict& data_dict) {
    if (data_dict.empty()) return;
    const int fd = ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", file_name, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("inspect", file_name, err);
    }

    std::string text;
    // Header and first row share one buffer, so cutting back a failed first write leaves an empty
    // file and the next call writes the header again.
    if (st.st_size == 0) {
        bool first = true;
        for (const host::DictEntry& e : data_dict.entries()) {
            if (!first) text += ',';
            text += csv_field(e.key);
            first = false;
        }
        text += '\n';
    }
    bool first = true;
    for (const host::DictEntry& e : data_dict.entries()) {
        if (!first) text += ',';
        text += csv_field(host::str(e.value));
        first = false;
    }
    text += '\n';

    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported for it. The value is kept
            // here because ftruncate and close may change errno.
            const int err = n < 0 ? errno : EIO;
            // Take a partial row back out: the file keeps whole rows only.
            if (done > 0 && ::ftruncate(fd, st.st_size) != 0) {
                // Nothing more can be done; the failure below is reported.
            }
            ::close(fd);
            fail("write to", file_name, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail("close", file_name, errno);
}

}  // namespace app
