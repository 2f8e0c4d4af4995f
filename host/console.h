// Console output shared by every process of a session.
//
// Each line goes out in one write() of the whole line and its line end, so
// lines from several processes never interleave inside a line.
#pragma once

#include <string_view>

namespace host {

void print_line(std::string_view line);      // standard output
void print_err_line(std::string_view line);  // standard error

// Process start-up: a standard stream that is closed is replaced by the
// null device (so later lines are discarded, not failures), and a closed
// pipe on the other end no longer kills the process (SIGPIPE ignored).
// Safe to call more than once; only the first call acts.
void init_process_streams();

}  // namespace host
