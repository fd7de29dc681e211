/*
 * Prints the mount report by running the checks below one after another. Every line gets the
 * "[MOUNT-DOCTOR] - " prefix. Each check catches any std::exception from its work, prints a
 * Portuguese error line and answers false or nullopt, so one failed check never stops the report.
 * mount_doctor takes the mount source from /proc/mounts, splits the server off it and then
 * compares that server with the peer-metric choice. Only get_mountpoint, get_best_peer and
 * check_peer can throw out of it.
 */
#include "qvn/vod/mount_doctor.hpp"

#include <sstream>
#include <stdexcept>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/nfs.hpp"

namespace qvn::vod::mount_doctor {
namespace {

namespace console = platform::console;
namespace process = platform::process;

constexpr const char* kPrefix = "[MOUNT-DOCTOR] - ";

void say(const std::string& text) { console::line(kPrefix + text); }

// Joins the arguments with single blanks for the error message; {"dpkg", "-l", "nfs-common"} gives
// "dpkg -l nfs-common", with no quoting added.
std::string command_text(const process::Argv& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Runs argv with its standard output captured (its error output too when
// `quiet`: captured and never shown); a failure status is an error when
// `checked`.
process::Result captured(const process::Argv& argv, bool checked, bool quiet = false) {
  process::Options options;
  options.capture_output = true;
  options.discard_error = quiet;
  process::Result result = process::runner().run(argv, options);
  // Only the exit status becomes an error here; whatever the runner itself throws passes on
  // unchanged to the caller's handler.
  if (checked && result.exit_status != 0)
    throw std::runtime_error("Command '" + command_text(argv) + "' returned non-zero exit status " +
                             std::to_string(result.exit_status) + ".");
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool check_nfs_common_installed() {
  try {
    // This call is checked, so a non-zero dpkg status lands in the catch below: the error is
    // printed and the answer is false.
    const auto result = captured({"dpkg", "-l", "nfs-common"}, true);
    return contains(result.output, "nfs-common") && contains(result.output, "ii");
  } catch (const std::exception& e) {
    say(std::string("Erro ao verificar se o pacote nfs-common está instalado: ") + e.what());
    return false;
  }
}

std::optional<std::string> check_mount_point() {
  try {
    std::istringstream table(
        platform::files::read_file(platform::paths::resolve("/proc/mounts"), "/proc/mounts"));
    for (std::string line; std::getline(table, line);) {
      if (!contains(line, "vod-cloud")) continue;
      std::istringstream fields(line);
      std::string source;
      fields >> source;
      return source;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    say(std::string("Erro ao verificar o ponto de montagem: ") + e.what());
    return std::nullopt;
  }
}

bool check_ip_accessibility(const std::string& ip) {
  try {
    // The address comes from the mount table: a text starting with "-"
    // must never reach ping as an option.
    if (!platform::net_names::is_address_or_host_name(ip))
      throw std::invalid_argument("not an IP address or host name: " +
                                  platform::pytext::text_repr(ip));
    // Unchecked and quiet: an unanswered ping only means the captured summary lacks "1 received".
    return contains(captured({"ping", "-c", "1", ip}, false, true).output, "1 received");
  } catch (const std::exception& e) {
    say(std::string("Erro ao verificar a acessibilidade do IP: ") + e.what());
    return false;
  }
}

bool check_etc_fstab_entry(const std::string& point) {
  try {
    std::istringstream fstab(
        platform::files::read_file(platform::paths::resolve("/etc/fstab"), "/etc/fstab"));
    // A plain substring test, so any line holding the source text counts, a longer source
    // included.
    for (std::string line; std::getline(fstab, line);)
      if (contains(line, point)) return true;
    return false;
  } catch (const std::exception& e) {
    say(std::string("Erro ao verificar a entrada em /etc/fstab: ") + e.what());
    return false;
  }
}

bool check_nfs_server_connection(const std::string& ip, int timeout_sec, int kill_after_sec) {
  try {
    // timeout stops showmount after timeout_sec and kills it kill_after_sec later; any non-zero
    // status, a time-out included, answers false.
    return captured({"timeout", "-k", std::to_string(kill_after_sec), std::to_string(timeout_sec),
                     "showmount", "-e", ip},
                    false, true)
               .exit_status == 0;
  } catch (const std::exception& e) {
    say(std::string("Erro ao executar o comando 'showmount': ") + e.what());
    return false;
  }
}

void mount_doctor() {
  say(check_nfs_common_installed() ? "O pacote nfs-common está instalado."
                                   : "O pacote nfs-common NÃO está instalado.");

  const auto source = check_mount_point();
  // Without a cloud mount there is no server to test, so the report ends here.
  if (!source) {
    say("Nenhum ponto de montagem com 'vod-cloud' foi encontrado.");
    return;
  }
  say("Encontrado ponto de montagem remota: " + *source);

  // Not wrapped in a try: a failure to start `mount` leaves mount_doctor with that exception.
  if (const auto local = nfs::get_mountpoint())
    say("Encontrado ponto de montagem local: " + *local);

  say((check_etc_fstab_entry(*source) ? "Existe" : "NÃO existe") +
      std::string(" uma entrada em /etc/fstab para ") + *source + ".");

  const std::string server = source->substr(0, source->find(':'));
  say("Server " + server +
      (check_ip_accessibility(server) ? " está acessível." : " NÃO está acessível."));

  const nfs::Json peer = nfs::get_best_peer();
  if (peer.is_null()) {
    say("Nenhum peer do peer-metric consta na lista de peers.");
    return;
  }
  // Its address reaches a command below.
  nfs::check_peer(peer);
  const std::string ip = peer.at("ip").get<std::string>();
  // The best peer is already the mounted server, so nothing more is printed.
  if (ip == server) return;

  // The other peer is announced only when it answers showmount within the default one second.
  if (check_nfs_server_connection(ip)) {
    say("Foi encontrado um peer mais adequado pelo peer-metric");
    say("ID: " + platform::pytext::str(peer.at("id")) +
        "  Nome:  " + platform::pytext::str(peer.at("name")) + "  IP: " + ip);
  } else {
    say("Você já está usando o NFS-SERVER mais adequando segundo o peer-metric");
  }
}

}  // namespace qvn::vod::mount_doctor
