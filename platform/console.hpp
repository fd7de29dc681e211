// Standard-output progress lines and the process logger.
//
// The engine reports progress and most failures as plain lines on standard
// output; warnings and errors go through the process logger, which writes
// "LEVEL:root:message" lines to standard error and drops anything below
// WARNING (the layout of a default-configured root logger).
//
// Both sinks can be redirected so tests can read what was printed.
// Thread-safety: every function may be called from any thread; a line is
// written whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qvn::platform::console {

// Writes `text` followed by "\n" to standard output and flushes.
void line(std::string_view text);

// Writes `text` as it is (no line end added) to standard output and flushes.
void write(std::string_view text);

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Configures the process logger with its defaults (stderr, WARNING and up).
// Idempotent: a second call changes nothing. Until then a record is the
// bare message (the logger's last-resort handler).
void setup_logger();

// Test hook: sets whether the logger counts as configured and returns the
// previous state, so a test can pin the record layout and restore it.
bool set_logger_configured(bool configured);

// Logs through the process logger; dropped below the threshold.
void log(Level level, std::string_view message);
inline void warning(std::string_view m) { log(Level::Warning, m); }
inline void error(std::string_view m) { log(Level::Error, m); }

// Redirects standard-output lines (everything passed to line/write) and
// logger records (already formatted, without line end). An empty function
// restores the real stream. Each returns the sink it replaces.
using Sink = std::function<void(std::string_view)>;
Sink set_stdout_sink(Sink sink);
Sink set_log_sink(Sink sink);

}  // namespace qvn::platform::console
