/*
 * Holds the root under which canonical absolute paths are resolved, behind a shared mutex.
 * set_root locks it exclusively, while readers share it. With the root "/", resolve returns paths
 * unchanged.
 */
#include "platform/paths.hpp"

#include <mutex>
#include <shared_mutex>

namespace qvn::platform::paths {
namespace {
std::shared_mutex mu;
std::filesystem::path current_root = "/";
}  // namespace

void set_root(const std::filesystem::path& root) {
  std::filesystem::path absolute = root.empty()
                                       ? std::filesystem::path("/")
                                       : std::filesystem::absolute(root).lexically_normal();
  // "dir/" normalises to "dir/", whose trailing empty name would show in joins.
  if (!absolute.has_filename() && absolute != absolute.root_path())
    absolute = absolute.parent_path();
  // Normalisation happens before the lock is taken. For example, "/tmp/r/" becomes "/tmp/r", so
  // resolve("/usr/x") later gives "/tmp/r/usr/x".
  std::unique_lock lock(mu);
  current_root = std::move(absolute);
}

std::filesystem::path root() {
  std::shared_lock lock(mu);
  return current_root;
}

std::filesystem::path resolve(std::string_view canonical) {
  std::filesystem::path p(canonical);
  // A relative path is returned as given and is never joined to the root.
  if (!p.is_absolute()) return p;
  std::shared_lock lock(mu);
  if (current_root == "/") return p;
  return current_root / p.relative_path();
}

// True for a single component such as "a.txt". The names "", "." and "..", and any name holding a
// slash or a NUL, fail.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace qvn::platform::paths
