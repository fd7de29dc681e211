// The engine's own lines in /etc/fstab: the vod cloud NFS mounts.
//
// A cloud mount line is "<address>:/home/quorvane/vod
// /home/quorvane/vod-cloud-<digits> nfs ..." (blanks or tabs between the
// fields). Clean-up removes exactly those lines and keeps every other line
// byte for byte, comments and foreign lines that merely mention "cloud"
// included. Shared by the NFS module and the storage switch-over tool.
//
// The file is never rewritten in place: a new text is written beside it
// and renamed over it, so an interrupted or failed write leaves the old
// file whole.
//
// Thread-safety: the pure functions may be called from any thread;
// append_line() and remove_cloud_mount_lines() read and change the file,
// so callers serialise them with their other fstab changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qvn::platform::fstab {

inline constexpr const char* kFstab = "/etc/fstab";
inline constexpr const char* kBackup = "/etc/fstab.bkp";
// Where a new text is written before it replaces /etc/fstab.
inline constexpr const char* kNew = "/etc/fstab.new";

// True for one of the engine's cloud mount lines (without its line end).
bool is_cloud_mount_line(std::string_view line);

// `text` without its cloud mount lines; every other line is kept as it is.
std::string without_cloud_mount_lines(std::string_view text);

// What "tee -a" must append to a file holding `current` so that `line`
// starts a line of its own: a line end first when the last line has none.
std::string append_text(std::string_view current, std::string_view line);

// Runs one privileged command and waits for it; `input`, when given, is its
// standard input. Must throw when the command fails.
using RunCommand =
    std::function<void(const process::Argv& argv, const std::optional<std::string>& input)>;

// Appends `line` (ending in a line end) to /etc/fstab through
// "sudo tee -a /etc/fstab", on a line of its own. Throws what `run` throws
// and std::system_error when the file cannot be read.
void append_line(const RunCommand& run, const std::string& line);

// Copies /etc/fstab over /etc/fstab.bkp ("sudo cp"), reads /etc/fstab and,
// when it holds cloud mount lines, replaces it by its text without them:
// "sudo cp -p" to /etc/fstab.new (owner and mode kept), "sudo tee" of the
// text into it, "sudo sync" of it and "sudo mv -T" over /etc/fstab. Paths
// are resolved under the path root. Throws what `run` throws (nothing is
// removed when the backup fails; /etc/fstab.new is removed again when a
// later step fails) and std::system_error when the file cannot be read.
void remove_cloud_mount_lines(const RunCommand& run);

}  // namespace qvn::platform::fstab
