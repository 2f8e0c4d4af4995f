/*
 * Formats log text into fixed-size arrays, cutting what does not fit and keeping the result
 * terminated even when formatting fails.
 */
#include "virtual_camera/common/log_text.h"

#include <algorithm>
#include <cstdio>

namespace corvane::vcam {

void FormatLogMessage(char (&out)[kLogMessageBytes], const char* format, std::va_list args) {
    if (std::vsnprintf(out, sizeof out, format, args) < 0) out[0] = '\0';
}

std::size_t FormatLogLine(char (&out)[kLogLineBytes], const LogTime& time, const char* prefix,
                          const char* message) {
    const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s%s\r\n", time.year,
                                time.month, time.day, time.hour, time.minute, time.second, time.millisecond,
                                prefix, message);
    if (n < 0) return 0;
    // snprintf returns the length the uncut line would have had, so the result is capped at the
    // 1399 characters actually stored.
    return std::min(static_cast<std::size_t>(n), sizeof out - 1);
}

}  // namespace corvane::vcam
