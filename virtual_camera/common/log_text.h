// Text of the filter's log: message formatting and the time-stamped file line.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace corvane::vcam {

inline constexpr char kInfoPrefix[] = "[Corvane] ";
inline constexpr char kErrorPrefix[] = "[Corvane ERROR] ";

inline constexpr std::size_t kLogMessageBytes = 1024;  // a message is cut to 1023 characters
inline constexpr std::size_t kLogLineBytes = 1400;     // room for a cut message, prefix and time stamp

struct LogTime {
    int year, month, day, hour, minute, second, millisecond;
};

// Formats a message by the printf rules into `out`, cut to 1023 characters.
void FormatLogMessage(char (&out)[kLogMessageBytes], const char* format, std::va_list args);

// "YYYY-MM-DD hh:mm:ss.mmm <prefix><message>\r\n"; returns its length.
std::size_t FormatLogLine(char (&out)[kLogLineBytes], const LogTime& time, const char* prefix,
                          const char* message);

}  // namespace corvane::vcam
