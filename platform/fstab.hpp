// The engine's own lines in /etc/fstab: the vod cloud NFS mounts.
//
// A cloud mount line is "<address>:/home/quorvane/vod
// /home/quorvane/vod-cloud-<digits> nfs ..." (blanks or tabs between the
// fields). Clean-up removes exactly those lines and keeps every other line
// byte for byte, comments and foreign lines that merely mention "cloud"
// included. Shared by the NFS module and the storage switch-over tool.
//
// Thread-safety: the pure functions may be called from any thread;
// remove_cloud_mount_lines() reads and rewrites the file, so callers
// serialise it with their other fstab changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qvn::platform::fstab {

inline constexpr const char* kFstab = "/etc/fstab";
inline constexpr const char* kBackup = "/etc/fstab.bkp";

// True for one of the engine's cloud mount lines (without its line end).
bool is_cloud_mount_line(std::string_view line);

// `text` without its cloud mount lines; every other line is kept as it is.
std::string without_cloud_mount_lines(std::string_view text);

// Runs one privileged command and waits for it; `input`, when given, is its
// standard input. Must throw when the command fails.
using RunCommand =
    std::function<void(const process::Argv& argv, const std::optional<std::string>& input)>;

// Copies /etc/fstab over /etc/fstab.bkp ("sudo cp"), reads /etc/fstab and,
// when it holds cloud mount lines, writes it back without them through
// "sudo tee /etc/fstab" with the text on standard input. Paths are resolved
// under the path root. Throws what `run` throws (nothing is removed when
// the copy fails) and std::system_error when the file cannot be read.
void remove_cloud_mount_lines(const RunCommand& run);

}  // namespace qvn::platform::fstab
