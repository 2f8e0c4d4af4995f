// CSV files as the session writes them (one row per frame's measurement
// record, a header of the field names first) and as the application, the
// tests and the benchmarks read them back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.h"

namespace host {

// Appends one row for `data_dict` to the CSV file `file_name` (a relative
// name is taken from the working directory). When the file is new or empty,
// a header row of the field names, in the record's order, comes first. Each
// value is written in its plain text form (host::str: 0.1, nan, True, False,
// None, a state by its name, a text as it is); a value holding a comma, a
// double quote or a line break is put in double quotes with its quotes
// doubled. Rows end with "\n".
//
// The file is never reached through a symbolic link; a file that does not
// exist yet is created exclusively, readable and writable by its owner only
// (0600). The row is written through to the file before the call returns
// (opened for appending, written, closed), so a process that is killed later
// loses nothing handed over. A failure to open or write throws
// std::runtime_error naming the file and the reason; a row that could be
// written only in part is taken back out, so the file never holds half a
// row. An empty record writes nothing.
void append_dict_to_csv(const std::string& file_name, const Dict& data_dict);

// One CSV field: `text`, quoted when it needs to be.
std::string csv_field(const std::string& text);

// One line of a CSV file split into its fields, as csv_field writes them:
// a field in double quotes may hold commas, line breaks and doubled quotes.
std::vector<std::string> csv_fields(std::string_view line);

// A CSV file read whole: its header and its rows, each a list of fields.
// Lines may end in "\n" or "\r\n". Blank lines are skipped; a row with
// another number of fields than the header is kept as it is (column()
// readers check its length).
struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // The place of a column by its header name; none when there is none.
    std::optional<std::size_t> column(std::string_view name) const;
};

// The file at `path`; none when it cannot be read or holds no header.
std::optional<CsvTable> read_csv(const std::string& path);

// Creates the file for a new session: `file_name` itself when that name is
// free, else the first free one of "<stem>_2<ext>", "<stem>_3<ext>", ...
// The file is created exclusively (an existing file, or a symbolic link
// planted under the name, counts as taken and is left untouched), empty and
// with mode 0600. Returns the name created; throws std::runtime_error naming
// the file and the reason when none can be created.
std::string create_session_csv(const std::string& file_name);

// The session's CSV file held open: it is opened once, and every row goes to
// that same file however the name is changed afterwards. Opening refuses a
// symbolic link, anything but a regular file, a file of another owner and a
// file with more than one name (a hard link); a file that does not exist is
// created as append_dict_to_csv does. Rows are written as append_dict_to_csv
// writes them. Failures throw std::runtime_error naming the file and the
// reason.
class CsvAppender {
public:
    explicit CsvAppender(const std::string& file_name);
    ~CsvAppender();
    CsvAppender(const CsvAppender&) = delete;
    CsvAppender& operator=(const CsvAppender&) = delete;

    void append(const Dict& data_dict);
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
    int fd_ = -1;
};

}  // namespace host
