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

#include <cstddef>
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

// An exclusive lock on a directory, shared by every process that takes one
// on it (flock on the directory itself, so no lock file is left behind):
// for read-modify-replace sequences on the files in it. The constructor
// blocks until the lock is taken; the destructor releases it, and so does
// the end of the process, however it ends. A directory that cannot be
// opened is not locked (held() is false): nothing can be replaced in it
// either. The descriptor is close-on-exec, so a child never keeps it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes the temporary files of write_file_atomically for `path`
// ("<path>.tmp" and six letters or digits) that a writer killed before its
// rename left behind. Only for a caller that holds the lock every writer of
// `path` takes (a DirectoryLock): a temporary file then belongs to a writer
// that is gone. Returns how many were removed; one that cannot be removed
// is left.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace qvn::platform::files
