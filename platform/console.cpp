/*
 * Sends progress text to standard output and logger records to standard error, each through a sink
 * that can be replaced. One mutex guards both sinks and the configured flag, so a write or sink
 * call runs whole under the lock. Records below Warning are dropped, and whether setup_logger has
 * run decides the record layout.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace qvn::platform::console {
namespace {
std::mutex mu;
Sink out_sink;
Sink log_sink;
bool logger_ready = false;

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  // Reached only for a value outside the named enumerators, such as a Level cast from some other
  // integer.
  return "NOTSET";
}

void emit_stdout(std::string_view text) {
  std::lock_guard lock(mu);
  if (out_sink) {
    out_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void line(std::string_view text) {
  // The line end is added before emit_stdout, so the text and its newline go out in one locked
  // write and cannot be split by another thread's output.
  std::string s(text);
  s += '\n';
  emit_stdout(s);
}

void write(std::string_view text) { emit_stdout(text); }

void setup_logger() {
  std::lock_guard lock(mu);
  logger_ready = true;
}

bool set_logger_configured(bool configured) {
  std::lock_guard lock(mu);
  return std::exchange(logger_ready, configured);
}

void log(Level level, std::string_view message) {
  // Compares the enumerators' numbers: Debug 10 and Info 20 are below Warning 30, so only Warning,
  // Error and Critical pass. They are dropped before the lock is taken.
  if (static_cast<int>(level) < static_cast<int>(Level::Warning)) return;
  std::lock_guard lock(mu);
  // Before set-up the logger's last-resort handler prints the bare message.
  std::string record = logger_ready
                           ? std::string(level_name(level)) + ":root:" + std::string(message)
                           : std::string(message);
  if (log_sink) {
    log_sink(record);
    return;
  }
  record += '\n';
  std::fwrite(record.data(), 1, record.size(), stderr);
  std::fflush(stderr);
}

Sink set_stdout_sink(Sink sink) {
  std::lock_guard lock(mu);
  return std::exchange(out_sink, std::move(sink));
}

Sink set_log_sink(Sink sink) {
  std::lock_guard lock(mu);
  return std::exchange(log_sink, std::move(sink));
}

}  // namespace qvn::platform::console
