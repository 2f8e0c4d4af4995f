/*
 * Writes dictionaries as CSV rows and reads such files back as lists of text fields. Appending
 * opens the file without following a symbolic link, measures it, builds the row (and the header,
 * if the file is empty) as one string and writes that out. A one-off append closes its descriptor
 * after the row, while CsvAppender keeps one for its lifetime; both share the same open and write
 * helpers, so they create files and format rows alike.
 */
#include "host/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "host/textforms.h"

namespace host {
namespace {

// The most names create_session_csv tries before it gives up.
constexpr int kMaxSessionNames = 1000;

constexpr const char* kAppend = "append_dict_to_csv";
constexpr const char* kCreate = "create_session_csv";

[[noreturn]] void fail_because(const char* who, const std::string& what, const std::string& file_name,
                               const std::string& reason) {
    throw std::runtime_error(std::string(who) + ": cannot " + what + " " + quote(file_name) + ": " + reason);
}

[[noreturn]] void fail(const std::string& what, const std::string& file_name, int err, const char* who = kAppend) {
    // O_NOFOLLOW answers a symbolic link with ELOOP; say what it means here.
    fail_because(who, what, file_name,
                 err == ELOOP ? "it is a symbolic link, which is never followed" : std::strerror(err));
}

// Opens `file_name` for appending, never through a symbolic link; a file
// that does not exist is created exclusively with mode 0600.
int open_for_append(const std::string& file_name) {
    for (;;) {
        int fd = ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        // ENOENT can also mean a missing directory; the create below then fails with ENOENT as
        // well and is reported, so the loop does not spin.
        if (errno != ENOENT) fail("open", file_name, errno);
        fd = ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Someone else created it in between: open what is there now.
        if (errno != EEXIST && errno != EINTR) fail("open", file_name, errno);
    }
}

// Writes one row (after the header when the file is empty) to `fd`; a
// partly written row is taken back out.
void write_row(int fd, const std::string& file_name, const host::Dict& data_dict) {
    // The size before the write decides whether a header is due and is the length to cut back to:
    // if 15 of 40 bytes reach a 120-byte file before an error, it is truncated to 120 again.
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("inspect", file_name, errno);

    std::string text;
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
        text += csv_field(str(e.value));
        first = false;
    }
    text += '\n';

    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before ftruncate can overwrite errno; a write that returns 0 sets no errno, so
            // EIO stands in.
            const int err = n < 0 ? errno : EIO;
            // Take a partial row back out: the file keeps whole rows only.
            if (done > 0 && ::ftruncate(fd, st.st_size) != 0) {
                // Nothing more can be done; the failure below is reported.
            }
            fail("write to", file_name, err);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Doubling an inner quote lets csv_fields tell it from the closing one: 5" x becomes "5"" x".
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

// One character of look-ahead tells a doubled quote from a closing one: a,"b,""c" gives the two
// fields a and b,"c. The result starts with one field, so an empty line gives one empty field, and
// a trailing comma adds an empty last one.
std::vector<std::string> csv_fields(std::string_view line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                out.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::optional<std::size_t> CsvTable::column(std::string_view name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) return std::nullopt;
    return static_cast<std::size_t>(it - header.begin());
}

std::optional<CsvTable> read_csv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // One line, without the "\r" of a "\r\n" ending.
    const auto next_line = [&] {
        if (!std::getline(in, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    if (!in || !next_line()) return std::nullopt;
    CsvTable table;
    table.header = csv_fields(line);
    while (next_line())
        if (!line.empty()) table.rows.push_back(csv_fields(line));
    return table;
}

void append_dict_to_csv(const std::string& file_name, const host::Dict& data_dict) {
    if (data_dict.empty()) return;
    const int fd = open_for_append(file_name);
    // No object owns the descriptor here, so it is closed by hand before the exception goes on; a
    // failure of that close is ignored in favour of the first error.
    try {
        write_row(fd, file_name, data_dict);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) fail("close", file_name, errno);
}

std::string create_session_csv(const std::string& file_name) {
    // "<stem>_<n><ext>": the extension is what follows the last dot of the
    // last path component.
    const std::size_t slash = file_name.rfind('/');
    const std::size_t dot = file_name.rfind('.');
    // Where there is a slash, a dot counts only beyond the first character after it: a.b/run and
    // dir/.csv have no extension, while dir/run.csv splits into dir/run and .csv.
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = has_ext ? file_name.substr(0, dot) : file_name;
    const std::string ext = has_ext ? file_name.substr(dot) : std::string();

    for (int n = 1; n <= kMaxSessionNames; ++n) {
        const std::string name = n == 1 ? file_name : stem + "_" + std::to_string(n) + ext;
        int fd;
        do {
            // O_EXCL makes the test for a free name and its creation one step, so two processes
            // cannot both get the same name.
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (::close(fd) != 0) fail("close", name, errno, kCreate);
            return name;
        }
        // Only a taken name moves on to the next number; another error, such as a missing
        // directory, ends the search at once.
        if (errno != EEXIST) fail("create", name, errno, kCreate);
    }
    fail_because(kCreate, "create", file_name,
                 "it and the next " + std::to_string(kMaxSessionNames - 1) + " names are taken");
}

CsvAppender::CsvAppender(const std::string& file_name) : file_name_(file_name) {
    fd_ = open_for_append(file_name_);
    struct stat st {};
    std::string refusal;
    // The checks look at the open descriptor, not the name, so they hold for the very file the
    // rows will go to.
    if (::fstat(fd_, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        refusal = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        refusal = "it has " + std::to_string(st.st_nlink) + " names (hard links)";
    }
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    if (!refusal.empty()) {
        ::close(fd_);
        fd_ = -1;
        fail_because(kAppend, "open", file_name_, refusal);
    }
}

CsvAppender::~CsvAppender() {
    if (fd_ >= 0) ::close(fd_);
}

void CsvAppender::append(const host::Dict& data_dict) {
    if (data_dict.empty()) return;
    write_row(fd_, file_name_, data_dict);
}

}  // namespace host
