// The vod cloud mode of a node: choosing the CDN peer whose NFS share the
// node mounts, mounting and unmounting that share read-only, keeping
// /etc/fstab and the cloud link in step, the interactive peer choice, and
// the cloud flags recorded through the node's own settings route.
//
// Peer record: one object of the CDN peer list, {"id": integer, "ip":
// text, "name": text, ...}, handed on unchanged. Before a record reaches a
// command, path or fstab line it is checked (check_peer): the id must be a
// non-negative integer and the ip an IPv4 address.
//
// Every child process goes through platform::process::runner() as an
// argument vector, never a shell. Paths in commands are resolved under the
// path root; printed lines and fstab lines keep the canonical paths.
//
// Thread-safety: mount_nfs_client, umount_nfs_client and set_nfs_peer's
// mount are serialised within the process by one lock; the peer choice and
// the settings updates take none. HTTP requests wait up to 1800 seconds.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "qvn/vod/exceptions.hpp"

namespace qvn::vod::nfs {

using Json = nlohmann::ordered_json;

using exceptions::CommandExecutionError;
using exceptions::NFSMountError;
using exceptions::NFSPeerError;

inline constexpr const char* REMOTE_VOD_PATH = "/home/quorvane/vod";
inline constexpr const char* COMMON_VOD_PATH = "/home/quorvane/vod-cloud";
inline constexpr const char* ENGINE_YML = "/usr/local/etc/vod/engine.yml";

// Where the CDN peer-list service and the peer metric service are reached.
struct Settings {
  std::string peer_list_host;             // "host" or "host:port"; empty: not configured
  std::string peer_metric_port = "5050";  // on the origin node
};
Settings settings();
void set_settings(const Settings& settings);

// The node's own API, "http://127.0.0.1:6000" unless the host moved it.
std::string API_BASE_URL();
std::string PEER_METRIC_PORT();
// "http://" + the peer-list host + "/vod-cdns".
std::string PEER_LIST_URL();

// ---- peer selection and settings updates ----

// The "origin" of engine.yml, read anew at every call. On failure (file
// missing or unreadable, bad YAML, not a mapping, no "origin", or an origin
// that is not a host name or address) prints "Error on get origin ip: " and
// the error text, then throws that error.
Json get_origin_ip();

// The peer list, parsed, whatever its shape. Throws NFSPeerError
// "<PEER_LIST_URL> não está acessível ou não respondeu." for an unreachable
// service, a time-out, a status of 400 or above or invalid JSON (and when
// no peer-list host is configured).
Json get_available_peers();

// POSTs {"cdns": [{"oid": id, "host": ip}, ...]} to
// "http://<origin>:<PEER_METRIC_PORT>/metric/cdns" and answers the parsed
// ranking. Throws NFSPeerError "Peer Metric não responde ou não está
// acessível" on any failure, a record without "id" or "ip" included.
Json get_peer_ranks(const Json& peer_informations, const Json& origin_ip);

// The peer-list record of the best-ranked peer, or null when no ranked id
// is listed. A failed, empty or unusable ranking falls back to the first
// listed peer after printing "Error in choosing the cdn,the first available
// will be used <name>". Throws the errors of get_origin_ip and
// get_available_peers, and std::runtime_error when the fallback itself
// finds no first peer with a text "name".
Json get_best_peer();

// PATCHes {key: value} to API_BASE_URL + "/settings". Answers true, or,
// after printing the error text, {"status": "error", "message": text}.
Json update_setting(const std::string& key, const Json& value);
Json set_nfs_peering_manual(bool value);
Json set_vod_cloud_active(bool value);

// Throws NFSPeerError unless `peer` is an object whose "id" is a
// non-negative integer and whose "ip" is an IPv4 address.
void check_peer(const Json& peer);

// ---- mount life cycle ----

// Runs `command` and waits, output discarded; `input` is its standard
// input. A failure status, or a program that cannot start, throws
// CommandExecutionError "Erro ao executar o comando: " + the arguments
// joined by blanks.
void run_command(const platform::process::Argv& command,
                 const std::optional<std::string>& input = std::nullopt);

void install_nfs_common();
void adjust_local_permissions(const std::string& local_vod_path);
void mount_nfs_share(const std::string& server_address, const std::string& remote_vod_path,
                     const std::string& local_vod_path);
// All three present and non-empty: appends the fstab line, on a line of
// its own. Otherwise removes the engine's cloud lines (backup in
// /etc/fstab.bkp; the file is replaced by a rename, never truncated).
void set_fstab(const std::optional<std::string>& server_address = std::nullopt,
               const std::optional<std::string>& local_vod_path = std::nullopt,
               const std::optional<std::string>& remote_vod_path = std::nullopt);

// Mounts `server` (a peer record chosen by the operator) or, when null,
// the best peer by metrics. Throws CommandExecutionError (package query,
// install, link, fstab, final unmount), NFSMountError (a command while
// mounting the share), NFSPeerError (no usable peer; a refused record runs
// no command) and the errors of the peer choice.
void mount_nfs_client(const Json& server = nullptr);

// The first "/home/quorvane/vod-cloud-<digits>" in the output of `mount`,
// or nullopt. Throws CommandExecutionError when `mount` cannot start.
std::optional<std::string> get_mountpoint();

void umount_nfs_client();
bool is_nfs_mounted(const std::string& mount_point);
// Points the cloud link at `mountpoint`, replacing it atomically.
void set_symlink_to_mountpoint(const std::string& mountpoint);
void del_symlink();

// The operator's dialogue on `in`: shows the origin and the peers, reads an
// id and mounts that peer. Answers true when the peer was mounted; an
// invalid or unlisted entry or a failed mount prints its line and answers
// false, with the reason in `why` when given. Throws the errors of the
// origin and the peer list, and std::runtime_error at the end of the input.
bool set_nfs_peer(std::istream& in, std::string* why = nullptr);

}  // namespace qvn::vod::nfs
