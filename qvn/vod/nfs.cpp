/*
 * Carries the peer choice and the mount life cycle of the cloud mode. get_best_peer reads the
 * origin from engine.yml and the peer list over HTTP, asks the peer metric service for a ranking
 * and matches that ranking back to the list. mount_nfs_client then installs the NFS client package
 * when needed and mounts the chosen peer's share through mount_nfs_share. It then repoints the
 * cloud link, rewrites the fstab line and records the flags through update_setting. settings_mu
 * guards the service settings, and the recursive mount_mu serialises the mount, unmount, fstab and
 * link steps, which call one another while it is held. Commands go through run_command, which
 * rejects a non-zero status, or through plain_start, which does not.
 */
#include "qvn/vod/nfs.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <system_error>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/fstab.hpp"
#include "platform/http_client.hpp"
#include "platform/net_names.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "platform/yaml.hpp"

namespace qvn::vod::nfs {
namespace {

namespace console = platform::console;
namespace http = platform::http;
namespace process = platform::process;
using platform::paths::resolve;

// Guards current_settings: settings() copies it under a shared lock and set_settings replaces it
// under an exclusive one, so readers always see both fields from the same update.
std::shared_mutex settings_mu;
Settings current_settings;

// Mount, unmount and peer changes of this process, one at a time. Recursive:
// a mount may unmount on the way.
std::recursive_mutex mount_mu;

constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(1800);

// Every request of this module leaves through here.
http::Response send_request(const std::string& method, const std::string& url,
                            const std::optional<std::string>& body, http::Headers headers) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = kTimeout;
  return http::send(request);
}

std::string join(const process::Argv& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::string command_error(const process::Argv& argv) {
  return "Erro ao executar o comando: " + join(argv);
}

// A start whose exit status the step does not look at; a program that
// cannot start is still an error.
process::Result plain_start(const process::Argv& argv, process::Options options = {}) {
  try {
    return process::runner().run(argv, options);
  } catch (const process::SpawnError&) {
    // Translated so that callers see the same error type for a program that cannot start as
    // run_command gives for a failed run.
    throw CommandExecutionError(command_error(argv));
  }
}

std::string mount_point_of(const Json& peer) {
  // For a peer whose id is 7 this gives "/home/quorvane/vod-cloud-7", the shape get_mountpoint
  // searches for.
  return std::string(COMMON_VOD_PATH) + "-" + platform::pytext::str(peer.at("id"));
}

bool is_ipv4(const std::string& text) {
  in_addr addr{};
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Fstab fields must not carry blanks or line ends: they would add fields or
// lines of their own.
void check_fstab_field(const std::string& value) {
  // The explicit length of 5 keeps the NUL in the set; a plain literal would end before it.
  if (value.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos)
    throw std::invalid_argument("fstab field with blanks or line ends: " +
                                platform::pytext::repr(Json(value)));
}

// The unmount shared by umount_nfs_client and a mount that finds its own
// fstab line: fstab clean-up first (when it fails nothing is unmounted),
// then the mount point that `find` names, if any, is unmounted.
void unmount_cloud(const std::function<std::optional<std::string>()>& find) {
  // set_fstab() without arguments removes the cloud lines; when that throws, nothing below runs.
  set_fstab();
  console::line("[NFS-CLIENT] - Desmontando partição NFS");
  const std::optional<std::string> mount_point = find();
  if (!mount_point) {
    console::line("[NFS-CLIENT] - Não há ponto de montagem NFS no host.");
    return;
  }
  // A failing umount throws CommandExecutionError, so the link and both flags are left as they
  // were.
  run_command({"sudo", "umount", resolve(*mount_point).string()});
  del_symlink();
  set_vod_cloud_active(false);
  set_nfs_peering_manual(false);
  console::line("[NFS-CLIENT] - Compartilhamento NFS removido com sucesso.");
}

// Python's iteration of a JSON value in the ranking search: an array gives
// its items, an empty text or object gives nothing, anything else cannot be
// searched.
struct Unusable {};
const Json::array_t& items_of(const Json& value) {
  // The static empty array lets an empty object or text be returned by reference, just like a real
  // array.
  static const Json::array_t none;
  if (value.is_array()) return value.get_ref<const Json::array_t&>();
  if (value.is_object() && value.empty()) return none;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return none;
  throw Unusable{};
}

const Json& id_of(const Json& record) {
  // A record without "id", on either side, makes the whole ranking unusable and sends
  // get_best_peer to its fallback.
  if (!record.is_object() || !record.contains("id")) throw Unusable{};
  return record.at("id");
}

}  // namespace

Settings settings() {
  std::shared_lock lock(settings_mu);
  return current_settings;
}

void set_settings(const Settings& settings) {
  std::unique_lock lock(settings_mu);
  current_settings = settings;
}

std::string API_BASE_URL() { return platform::node_settings::addresses().api_url; }
std::string PEER_METRIC_PORT() { return settings().peer_metric_port; }
std::string PEER_LIST_URL() { return "http://" + settings().peer_list_host + "/vod-cdns"; }

Json get_origin_ip() {
  try {
    const std::string text = platform::files::read_file(resolve(ENGINE_YML), ENGINE_YML);
    const Json conf = platform::yaml::parse(text);
    if (!conf.is_object()) throw std::runtime_error(std::string(ENGINE_YML) + " is not a mapping");
    if (!conf.contains("origin"))
      throw std::out_of_range(std::string("no 'origin' in ") + ENGINE_YML);
    const Json& origin = conf.at("origin");
    // The origin becomes part of a URL.
    if (!origin.is_string() ||
        !platform::net_names::is_address_or_host_name(origin.get_ref<const std::string&>()))
      throw std::invalid_argument("origin is not a host name or address: " +
                                  platform::pytext::repr(origin));
    return origin;
  } catch (const std::exception& e) {
    console::line(std::string("Error on get origin ip: ") + e.what());
    throw;
  }
}

Json get_available_peers() {
  const Settings config = settings();
  if (config.peer_list_host.empty())
    throw NFSPeerError("no peer-list host configured (--peer-list-host or VOD_PEER_LIST_HOST)");
  const std::string url = PEER_LIST_URL();
  try {
    const http::Response response = send_request("GET", url, std::nullopt, {});
    if (response.status >= 400) throw std::runtime_error("status");
    return response.json();
  } catch (const std::exception&) {
    throw NFSPeerError(url + " não está acessível ou não respondeu.");
  }
}

Json get_peer_ranks(const Json& peer_informations, const Json& origin_ip) {
  try {
    const std::string url =
        "http://" + platform::pytext::str(origin_ip) + ":" + PEER_METRIC_PORT() + "/metric/cdns";
    Json cdns = Json::array();
    // get_ref throws when the list is not an array, and at() throws for a record without "id" or
    // "ip"; both end as the NFSPeerError below.
    for (const Json& peer : peer_informations.get_ref<const Json::array_t&>())
      cdns.push_back({{"oid", peer.at("id")}, {"host", peer.at("ip")}});
    const Json body = {{"cdns", cdns}};
    const http::Response response =
        send_request("POST", url, body.dump(), {{"Content-Type", "application/json"}});
    if (response.status >= 400) throw std::runtime_error("status");
    return response.json();
  } catch (const std::exception&) {
    throw NFSPeerError("Peer Metric não responde ou não está acessível");
  }
}

Json get_best_peer() {
  const Json origin = get_origin_ip();
  const Json peers = get_available_peers();
  bool fallback = false;
  Json ranks;
  try {
    ranks = get_peer_ranks(peers, origin);
    // A ranking that is null, empty or otherwise falsy, or a failed request, sends the choice to
    // the fallback.
    fallback = !platform::pytext::truthy(ranks);
  } catch (const std::exception&) {
    fallback = true;
  }
  if (!fallback) {
    try {
      // The ranking drives the outer loop, so its order wins. With ranks [{"id":3},{"id":1}] and
      // peers [{"id":1},{"id":3}], the peer with id 3 is returned.
      for (const Json& rank : items_of(ranks))
        for (const Json& peer : items_of(peers))
          if (id_of(rank) == id_of(peer)) return peer;
      // A usable ranking with no listed id answers null without any fallback.
      return nullptr;
    } catch (const Unusable&) {
      fallback = true;
    }
  }
  // Reached for an unusable ranking, such as a non-list or a record without "id", as well as for a
  // failed or empty one.
  if (!peers.is_array() || peers.empty() || !peers.front().is_object() ||
      !peers.front().contains("name") || !peers.front().at("name").is_string())
    throw std::runtime_error("no first peer with a name to fall back to");
  const Json& first = peers.front();
  console::line("Error in choosing the cdn,the first available will be used " +
                first.at("name").get<std::string>());
  return first;
}

Json update_setting(const std::string& key, const Json& value) {
  Json object = Json::object();
  object[key] = value;
  // The body is built before the try, so a dump error reaches the caller instead of becoming the
  // error object below.
  const std::string body = object.dump();  // throws for a value JSON cannot carry
  try {
    const http::Response response =
        send_request("PATCH", API_BASE_URL() + "/settings", body,
                     {{"Accept", "*/*"}, {"Content-Type", "application/json"}});
    http::raise_for_status(response);
    return true;
  } catch (const std::exception& e) {
    console::line(e.what());
    return Json{{"status", "error"}, {"message", e.what()}};
  }
}

Json set_nfs_peering_manual(bool value) { return update_setting("isNfsPeerManualSet", value); }
Json set_vod_cloud_active(bool value) { return update_setting("isVodCloudActive", value); }

void check_peer(const Json& peer) {
  if (!peer.is_object()) throw NFSPeerError("invalid peer record: " + platform::pytext::repr(peer));
  const auto id = peer.find("id");
  // A signed id must also be non-negative, while a float such as 7.0 or a text "7" is refused;
  // this keeps mount point names to digits.
  const bool id_ok = id != peer.end() && (id->is_number_unsigned() ||
                                          (id->is_number_integer() && id->get<long long>() >= 0));
  if (!id_ok)
    throw NFSPeerError("invalid peer record: \"id\" must be a non-negative integer, not " +
                       (id == peer.end() ? std::string("missing") : platform::pytext::repr(*id)));
  const auto ip = peer.find("ip");
  // Host names are refused as well: only a dotted IPv4 text passes.
  if (ip == peer.end() || !ip->is_string() || !is_ipv4(ip->get_ref<const std::string&>()))
    throw NFSPeerError("invalid peer record: \"ip\" must be an IPv4 address, not " +
                       (ip == peer.end() ? std::string("missing") : platform::pytext::repr(*ip)));
}

void run_command(const process::Argv& command, const std::optional<std::string>& input) {
  process::Options options;
  options.discard_output = true;
  options.discard_error = true;
  options.input = input;
  int status = -1;
  try {
    status = process::runner().run(command, options).exit_status;
  } catch (const process::SpawnError&) {
    throw CommandExecutionError(command_error(command));
  }
  // The status starts at -1 and is replaced by the real one; anything other than 0 gives the same
  // error as a start failure.
  if (status != 0) throw CommandExecutionError(command_error(command));
}

void install_nfs_common() {
  console::line("[NFS-COMMON] - Instalando pacotes NFS comuns...");
  try {
    // The update's exit status is not looked at, and a start failure is swallowed.
    process::runner().run({"sudo", "apt", "update"});
  } catch (const process::SpawnError&) {
    // The install below reports what matters.
  }
  run_command({"sudo", "apt", "install", "-y", "nfs-common"});
  console::line("[NFS-COMMON] - Pacotes NFS comuns instalados com sucesso.");
}

void adjust_local_permissions(const std::string& local_vod_path) {
  console::line("[NFS-COMMON] - Ajustando as permissões para o diretório local...");
  const std::string dir = resolve(local_vod_path).string();
  // Directories get 555 and files 444: readable and traversable, never writable. The "+" hands
  // many paths to each chmod.
  run_command({"sudo", "find", dir, "-type", "d", "-exec", "chmod", "555", "{}", "+"});
  run_command({"sudo", "find", dir, "-type", "f", "-exec", "chmod", "444", "{}", "+"});
  console::line("[NFS-COMMON] - Permissões ajustadas com sucesso para o diretório local.");
}

void mount_nfs_share(const std::string& server_address, const std::string& remote_vod_path,
                     const std::string& local_vod_path) {
  // Recursive, since unmount_cloud reaches set_fstab, which takes this lock again.
  std::lock_guard lock(mount_mu);
  const std::filesystem::path local = resolve(local_vod_path);
  std::error_code ec;
  if (!std::filesystem::exists(local, ec)) {  // a dangling link counts as missing
    console::line("[NFS-CLIENT] - O diretório " + local_vod_path + " não existe. Criando...");
    // A failed existence check, which leaves ec set, also leads here; mkdir -p does nothing when
    // the directory exists.
    run_command({"sudo", "mkdir", "-p", local.string()});
    adjust_local_permissions(local_vod_path);
    console::line("[NFS-CLIENT] - Diretório " + local_vod_path + " criado com sucesso.");
  }

  const std::string share = server_address + ":" + remote_vod_path;
  const std::string fstab =
      platform::files::read_file(resolve(platform::fstab::kFstab), platform::fstab::kFstab);
  if (fstab.find(share + " " + local_vod_path + " nfs") != std::string::npos) {
    console::line("[NFS-CLIENT] - O compartilhamento já está montado no arquivo /etc/fstab.");
    console::line("[NFS-CLIENT] - Desmontando partição.");
    // Only this peer's mount point, and only when it is mounted: another
    // peer's mount stays until the mount that replaces it has succeeded.
    unmount_cloud([&]() -> std::optional<std::string> {
      if (is_nfs_mounted(local_vod_path)) return local_vod_path;
      return std::nullopt;
    });
  }

  console::line("[NFS-CLIENT] - Testando conectividade");
  // An unreachable server throws here before mount runs; mount_nfs_client turns that error into
  // NFSMountError.
  run_command({"timeout", "-k", "10", "10", "showmount", "-e", server_address});
  run_command({"sudo", "mount", "-o", "nfsvers=4,ro", share, local.string()});
  console::line("[NFS-CLIENT] - Compartilhamento NFS montado com sucesso.");
}

void set_fstab(const std::optional<std::string>& server_address,
               const std::optional<std::string>& local_vod_path,
               const std::optional<std::string>& remote_vod_path) {
  std::lock_guard lock(mount_mu);
  // Only all three non-empty values append a line; any other combination, even a partial one,
  // removes the cloud lines.
  if (server_address && !server_address->empty() && local_vod_path && !local_vod_path->empty() &&
      remote_vod_path && !remote_vod_path->empty()) {
    // All fields are checked before anything is written, so a refused value leaves fstab
    // untouched.
    for (const auto* field : {&*server_address, &*local_vod_path, &*remote_vod_path})
      check_fstab_field(*field);
    platform::fstab::append_line(
        [](const process::Argv& argv, const std::optional<std::string>& input) {
          run_command(argv, input);
        },
        *server_address + ":" + *remote_vod_path + " " + *local_vod_path +
            " nfs nfsvers=4,defaults 0 0\n");
    return;
  }
  console::line("[NFS-CLIENT] - Removendo informação do /etc/fstab");
  platform::fstab::remove_cloud_mount_lines(
      [](const process::Argv& argv, const std::optional<std::string>& input) {
        run_command(argv, input);
      });
}

void mount_nfs_client(const Json& server) {
  std::lock_guard lock(mount_mu);
  // A null or other falsy server, such as the default argument, means the automatic choice by
  // metrics.
  const bool manual = platform::pytext::truthy(server);
  // A refused record runs no command at all.
  if (manual) check_peer(server);

  // dpkg exits non-zero for a package it has never known: a fresh host,
  // which needs the install as much as one where the package was removed.
  process::Options capture;
  capture.capture_output = true;
  const process::Result query = plain_start({"dpkg", "-l", "nfs-common"}, capture);
  if (query.exit_status == 0 && query.output.find("nfs-common") != std::string::npos &&
      query.output.find("ii") != std::string::npos) {
    console::line("[NFS-COMMON] - Os pacotes NFS comuns já estão instalados.");
  } else {
    install_nfs_common();
  }

  const Json peer = manual ? server : get_best_peer();
  if (peer.is_null()) throw NFSPeerError("no peer of the ranking is in the peer list");
  // Checked again because an automatic choice comes straight from the peer list.
  check_peer(peer);
  const std::string mount_point = mount_point_of(peer);
  const std::string address = peer.at("ip").get<std::string>();

  std::optional<std::string> previous;
  // Only a manual choice remembers the current mount, so it can be unmounted once the new one
  // succeeds.
  if (manual) previous = get_mountpoint();

  try {
    mount_nfs_share(address, REMOTE_VOD_PATH, mount_point);
  } catch (const CommandExecutionError& e) {
    // Only failures inside mount_nfs_share become NFSMountError; the steps below throw
    // CommandExecutionError unchanged.
    throw NFSMountError(e.what());
  }
  set_symlink_to_mountpoint(mount_point);
  // Old cloud lines are removed first and the new line is appended after, leaving one cloud line
  // in fstab.
  set_fstab();
  set_fstab(address, mount_point, REMOTE_VOD_PATH);
  console::line("[NFS-CLIENT] - Arquivo /etc/fstab atualizado com sucesso.");
  // The update results are not checked; a failed flag update only prints its error.
  set_vod_cloud_active(true);
  set_nfs_peering_manual(manual);
  // When the old mount point equals the new one it is skipped, because mount_nfs_share already
  // remounted it.
  if (previous && *previous != mount_point)
    run_command({"sudo", "umount", resolve(*previous).string()});
}

std::optional<std::string> get_mountpoint() {
  process::Options capture;
  capture.capture_output = true;
  const process::Result table = plain_start({"mount"}, capture);
  // Compiled once. The greedy digits and \b take the whole id, so "... on
  // /home/quorvane/vod-cloud-12 type nfs4" gives "/home/quorvane/vod-cloud-12"; the exit status of
  // mount is ignored.
  static const std::regex pattern(R"(/home/quorvane/vod-cloud-[0-9]+\b)");
  std::smatch match;
  if (std::regex_search(table.output, match, pattern)) return match.str();
  return std::nullopt;
}

void umount_nfs_client() {
  std::lock_guard lock(mount_mu);
  // The finder is get_mountpoint, so the first cloud mount listed by `mount` is the one removed.
  unmount_cloud(get_mountpoint);
}

bool is_nfs_mounted(const std::string& mount_point) {
  // mountpoint -q exits 0 only for a mount point; every other status, including a missing path,
  // answers false.
  return plain_start({"mountpoint", "-q", resolve(mount_point).string()}).exit_status == 0;
}

void set_symlink_to_mountpoint(const std::string& mountpoint) {
  std::lock_guard lock(mount_mu);
  // A new link renamed over the old one: readers of the cloud tree never
  // find the link missing.
  const std::string link = resolve(COMMON_VOD_PATH).string();
  const std::string fresh = link + ".new";
  // -n keeps ln from following a leftover ".new" link into a directory, and -f replaces that
  // leftover.
  run_command({"sudo", "ln", "-sfn", resolve(mountpoint).string(), fresh});
  // -T makes mv rename over the link itself instead of moving into the directory the link points
  // at.
  run_command({"sudo", "mv", "-T", fresh, link});
  console::line(
      "[NFS-CLIENT] - Link simbolico do vod-cloud ajustado para o novo ponto de montagem - " +
      mountpoint);
}

void del_symlink() {
  process::Options quiet;
  quiet.discard_output = true;
  quiet.discard_error = true;
  // The exit status is ignored, so a missing link is fine; only a start failure throws.
  plain_start({"rm", resolve(COMMON_VOD_PATH).string()}, quiet);
}

bool set_nfs_peer(std::istream& in, std::string* why) {
  const auto refused = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const Json origin = get_origin_ip();
  const Json peers = get_available_peers();
  // The list shape is checked because the loop below walks it as an array.
  if (!peers.is_array()) throw NFSPeerError("the peer list is not a list");

  console::line("");
  console::line("[NFS-CLIENT] - Origin IP:   " + platform::pytext::str(origin));
  console::line("");
  console::line("[NFS-CLIENT] - Peer List:");
  // A record without "id", "name" or "ip" throws from at() here, before the prompt is shown.
  for (const Json& peer : peers)
    console::line("[NFS-CLIENT] - ID: " + platform::pytext::str(peer.at("id")) +
                  "   Name: " + platform::pytext::str(peer.at("name")) +
                  "  IP: " + platform::pytext::str(peer.at("ip")));
  console::line("");
  console::write("[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: ");

  std::string entry;
  // End of input throws instead of answering false, so callers can tell it apart from a bad entry.
  if (!std::getline(in, entry)) throw std::runtime_error("EOF when reading a line");
  platform::pytext::Whole id;
  try {
    id = platform::pytext::Whole::parse(entry);
  } catch (const std::exception&) {
    console::line("");
    console::line("[NFS-CLIENT] - Informe um ID válido, conforme a lista acima.");
    return refused("the peer id must be a whole number, not " + platform::pytext::text_repr(entry));
  }
  // An id beyond what a long long holds is in no list.
  const Json* chosen = nullptr;
  if (const auto wanted = id.value()) {
    for (const Json& peer : peers) {
      // The id is compared as a JSON integer, so a listed id given as text, such as "7", never
      // matches.
      if (peer.at("id") == Json(*wanted)) {
        chosen = &peer;
        break;
      }
    }
  }
  if (!chosen) {
    console::line("[NFS-CLIENT] - O ID não consta na lista de peers disponível para uso.");
    return refused("peer " + id.text() + " is not in the peer list");
  }
  try {
    mount_nfs_client(*chosen);
    return true;
  } catch (const std::exception& e) {
    console::line(std::string("Erro desconhecido - ") + e.what());
    return refused(e.what());
  }
}

}  // namespace qvn::vod::nfs
