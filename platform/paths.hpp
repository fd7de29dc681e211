// The root prefix under which every absolute path of the engine is resolved.
//
// Databases, settings, broker and gateway files, web roots and backups all
// live at fixed absolute locations; `--root DIR` (or VOD_ROOT) moves them
// under DIR so a node can be run and tested in a scratch directory. Only file
// locations move: generated file contents keep the canonical paths.
//
// Thread-safety: set_root() is meant for start-up and tests; resolve() may be
// called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace qvn::platform::paths {

// Sets the root prefix ("/" by default; an empty path means "/"). A relative
// root is made absolute against the current working directory now, so paths
// keep pointing at the same place for children started in another directory.
// Throws std::filesystem::filesystem_error when the working directory cannot
// be read.
void set_root(const std::filesystem::path& root);

// The current root prefix.
std::filesystem::path root();

// Maps a canonical absolute path ("/var/db/vod/media.db") to its location
// under the root. A relative path is returned unchanged.
std::filesystem::path resolve(std::string_view canonical);

// True when `name` names exactly one entry below a directory: not empty,
// not "." or "..", no "/" and no NUL. Names from requests, the database or
// upstream become paths only when this holds.
bool is_single_component(std::string_view name);

}  // namespace qvn::platform::paths
