// The filter's log: every line goes to the debugger output and, time-stamped,
// to "corvane_vcam.log" in the folder "Corvane" under the user's local
// application data folder (opened once per process, kept open, appended to).
#pragma once

#if defined(__GNUC__)
#define CORVANE_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define CORVANE_PRINTF(fmt, args)
#endif

void LogInfo(const char* format, ...) CORVANE_PRINTF(1, 2);
void LogError(const char* format, ...) CORVANE_PRINTF(1, 2);
// Appends one time-stamped line to the log file (no-op without a file).
void WriteLogLine(const char* prefix, const char* message);
