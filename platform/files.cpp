/*
 * Reads whole files and replaces them atomically through POSIX calls, reporting failures as
 * std::system_error. write_file_atomically writes a uniquely named temporary beside the target. A
 * TempFile closes and unlinks that temporary on any exit until keep() follows the rename.
 * DirectoryLock serialises writers across processes with flock on the directory.
 * remove_stale_temporaries, run under that lock, deletes temporaries left by writers that died
 * before renaming.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qvn::platform::files {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// errno is taken before the message is built: building it may change errno.
[[noreturn]] void throw_last_error(std::string_view what, const std::string& path) {
  int error = errno;
  throw_errno(error, std::string(what) + path);
}

// Owns a descriptor and, until kept, the temporary file it was made for.
class TempFile {
 public:
  TempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(name_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the descriptor; returns the errno of a failed close, or 0.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string name_;
  bool kept_ = false;
};

}  // namespace

std::string read_file(const std::filesystem::path& path, std::string_view shown) {
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_last_error("cannot read ", name);
  std::string content;
  char buf[65536];
  while (true) {
    // Reads 64 KiB at a time until read returns 0. An interrupted read is retried; any other
    // failure closes the descriptor before throwing.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw_errno(error, "cannot read " + name);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode) {
  const std::string target = path.string();
  std::string tmpl = target + ".tmpXXXXXX";
  // mkostemp replaces the six X in tmpl itself, so tmpl then holds the real name that TempFile
  // unlinks or rename moves.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw_last_error("cannot create ", target);
  TempFile tmp(fd, tmpl);

  struct stat existing {};
  // A target that already exists lends its owner and group. Without root, fchown fails with EPERM
  // and the file stays the caller's. A missing target skips this step.
  if (::stat(target.c_str(), &existing) == 0 &&
      ::fchown(tmp.fd(), existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
    throw_last_error("cannot set the owner of ", target);
  }
  // After fchown, which may clear set-id bits.
  if (::fchmod(tmp.fd(), mode) != 0) throw_last_error("cannot set the mode of ", target);

  const char* p = content.data();
  std::size_t left = content.size();
  // write may take only part of the buffer, so the loop advances by what was written until nothing
  // is left.
  while (left > 0) {
    ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_error("cannot write ", target);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the target name never points at data not yet on disk. The
  // close result is checked as well.
  if (::fsync(tmp.fd()) != 0) throw_last_error("cannot write ", target);
  if (int error = tmp.close(); error != 0) throw_errno(error, "cannot write " + target);
  if (::rename(tmp.name().c_str(), target.c_str()) != 0) {
    throw_last_error("cannot replace ", target);
  }
  // This runs only after a successful rename, so every earlier throw leaves the destructor to
  // remove the temporary.
  tmp.keep();
}

DirectoryLock::DirectoryLock(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Blocks until the exclusive lock is granted. Any failure but an interrupt closes the directory
  // and leaves fd_ at -1, so held() is false.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp";
  // mkostemp's six characters.
  auto is_temporary = [&](std::string_view name) {
    // For "/etc/app.conf" the prefix is "app.conf.tmp": "app.conf.tmpAb12Cd" matches, while
    // "app.conf.tmp1", "." and ".." fail on length.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        return false;
      }
    }
    return true;
  };
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary(entry->d_name)) continue;
    // Regular files only; unlink never follows a link.
    struct stat st {};
    const std::filesystem::path file = dir / entry->d_name;
    // Only successful unlinks are counted; an entry failing any check stays.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(listing);
  return removed;
}

}  // namespace qvn::platform::files
