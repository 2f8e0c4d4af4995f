// The session CSV file: one row per frame's measurement record.
#pragma once

#include <string>

#include "host/value.h"

namespace app {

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
void append_dict_to_csv(const std::string& file_name, const host::Dict& data_dict);

// One CSV field: `text`, quoted when it needs to be.
std::string csv_field(const std::string& text);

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

    void append(const host::Dict& data_dict);
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
    int fd_ = -1;
};

}  // namespace app
