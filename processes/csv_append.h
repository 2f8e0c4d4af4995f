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
// The row is written through to the file before the call returns (opened
// for appending, written, closed), so a process that is killed later loses
// nothing handed over. A failure to open or write throws std::runtime_error
// naming the file and the reason; a row that could be written only in part
// is taken back out, so the file never holds half a row. An empty record
// writes nothing.
void append_dict_to_csv(const std::string& file_name, const host::Dict& data_dict);

// One CSV field: `text`, quoted when it needs to be.
std::string csv_field(const std::string& text);

}  // namespace app
