// The diagnostic report on the vod cloud mount of a node: the NFS client
// package, the mounted share, its /etc/fstab entry, whether the serving
// peer answers a ping and whether the peer metric prefers another peer that
// answers an export-list query.
//
// The report only reads: it mounts nothing, writes no file and changes no
// setting. Every line goes to standard output with the prefix
// "[MOUNT-DOCTOR] - ". Each check prints its own failure and answers its
// negative result; only failures of get_mountpoint and get_best_peer end
// the report and reach the caller. Child processes run as argument vectors
// through the process runner, one after another.
#pragma once

#include <optional>
#include <string>

namespace qvn::vod::mount_doctor {

// True when "dpkg -l nfs-common" exits 0 and its output holds both
// "nfs-common" and "ii".
bool check_nfs_common_installed();

// The first field of the first /proc/mounts line containing "vod-cloud",
// or nullopt.
std::optional<std::string> check_mount_point();

// True when "ping -c 1 <ip>" reports "1 received". An `ip` that is no IP
// address or host name is reported as a failure and never run.
bool check_ip_accessibility(const std::string& ip);

// True when a line of /etc/fstab contains `point` (comments count too).
bool check_etc_fstab_entry(const std::string& point);

// True when "timeout -k <kill_after_sec> <timeout_sec> showmount -e <ip>"
// exits 0.
bool check_nfs_server_connection(const std::string& ip, int timeout_sec = 1,
                                 int kill_after_sec = 4);

// Prints the report. A best peer that is null ends it with "Nenhum peer do
// peer-metric consta na lista de peers."; a best-peer record that
// nfs::check_peer refuses ends it with that NFSPeerError before its address
// reaches a command. Throws the errors of get_mountpoint and get_best_peer.
void mount_doctor();

}  // namespace qvn::vod::mount_doctor
