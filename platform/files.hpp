// Whole-file reads and atomic file replacement.
//
// A replaced file is written to a temporary file in the same directory and
// renamed over the target, so a reader sees the old or the new content,
// never a part, and a failure leaves the old file as it was.
//
// Thread-safety: every function may be called from any thread. Two writers
// of one path at the same time each replace the file whole; the last rename
// wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qvn::platform::files {

// The whole content of the file at `path` (a resolved path), as bytes.
// Throws std::system_error (missing, unreadable, a directory); its message
// names `shown` when given, else `path`, so callers can keep the path root
// out of messages.
std::string read_file(const std::filesystem::path& path, std::string_view shown = {});

// Replaces the file at `path` with `content`, which gets `mode` (whatever
// the umask). A file replaced keeps its owner and group where the process
// may set them (as root); otherwise the new file is the caller's. The
// temporary file is close-on-exec, so a child started meanwhile never
// holds it. Throws std::system_error (directory missing, no right to
// write, disk full...); the temporary file never stays behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode);

}  // namespace qvn::platform::files
