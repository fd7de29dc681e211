// A simulated node for the vod cloud tests: a recording runner that plays
// the machine (mount table, mount point directories, the cloud link and
// /etc/fstab under a temp root, package state, reachable peers) and one
// fake HTTP server that is the peer-list service, the peer metric service
// on the origin and the node's own settings route.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/node_settings.hpp"
#include "platform/process.hpp"
#include "qvn/vod/nfs.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::testing {

namespace nfs_world_fs = std::filesystem;

// Plays the machine around the vod nfs code. Each command that code runs goes through runner_ into
// play(), which answers from the public fields (mounts, reachable, pingable, dpkg_status,
// package_installed) and from files under root, and updates them. Each HTTP call reaches routes on
// http. Tests set fields before acting, then read back through argvs(), calls(),
// settings_updates() and requests_to().
class NfsWorld {
 public:
  using Json = nlohmann::ordered_json;
  using Call = platform::process::RecordingRunner::Call;
  using Result = platform::process::Result;
  using Argv = platform::process::Argv;

  // Members are built in declaration order, so root and http exist before the body uses
  // http.url(). The lambda reaches the fields through this only when a command is played.
  NfsWorld()
      : runner_([this](const Call& call) { return play(call); }),
        saved_addresses_(platform::node_settings::addresses()),
        saved_settings_(vod::nfs::settings()) {
    // The API address points at the fake server, so the peer list and the settings PATCH land on
    // http. The saved copy is put back by the destructor.
    auto addresses = saved_addresses_;
    addresses.api_url = http.url();
    platform::node_settings::set_addresses(addresses);
    vod::nfs::set_settings(
        {"127.0.0.1:" + std::to_string(http.port()), std::to_string(http.port())});
    root.write("/usr/local/etc/vod/engine.yml", "iface: lo\norigin: 127.0.0.1\n");
    // One existing root line, so appended mount lines can be told apart from what was there
    // before.
    root.write("/etc/fstab", "UUID=0a1b / ext4 errors=remount-ro 0 1\n");
    nfs_world_fs::create_directories(root.at("/home/quorvane"));
    // Three default peers, each also listed in reachable and pingable, so by default every peer
    // answers.
    set_peers(Json::parse(R"([{"id": 3, "ip": "10.0.0.3", "name": "peer-3"},
                              {"id": 5, "ip": "10.0.0.5", "name": "peer-5"},
                              {"id": 7, "ip": "10.0.0.7", "name": "peer-7"}])"));
    // By default the metric answer ranks only peer 3.
    set_ranking(Json::parse(R"([{"id": 3}])"));
    http.on("PATCH", "/settings", FakeAnswer{200, R"({"status": "200"})"});
  }

  // Node addresses and nfs settings are process-wide, so both are restored for later tests.
  ~NfsWorld() {
    platform::node_settings::set_addresses(saved_addresses_);
    vod::nfs::set_settings(saved_settings_);
  }

  void set_peers(const Json& peers) { http.on("GET", "/vod-cdns", FakeAnswer{200, peers.dump()}); }
  void set_ranking(const Json& ranking) {
    http.on("POST", "/metric/cdns", FakeAnswer{200, ranking.dump()});
  }

  // A peer mounted as an earlier mount leaves it: directory, mount, link
  // and fstab line.
  void mount_peer(int id, const std::string& ip) {
    // The mounts key is the resolved path under the temp root, the form in which the `mount`
    // listing in play() prints it.
    const std::string point = mount_point(id);
    nfs_world_fs::create_directories(root.at(point));
    mounts[root.at(point).string()] = ip + ":/home/quorvane/vod";
    // create_directory_symlink throws if the link name already exists, so a world takes one
    // mount_peer unless the link is removed first.
    nfs_world_fs::create_directory_symlink(root.at(point), root.at("/home/quorvane/vod-cloud"));
    // The fstab line uses the canonical point, as it would read on the node, while the mount table
    // uses the resolved one.
    root.write("/etc/fstab", root.read("/etc/fstab") + ip + ":/home/quorvane/vod " + point +
                                 " nfs nfsvers=4,defaults 0 0\n");
  }

  // For example, id 5 gives "/home/quorvane/vod-cloud-5".
  static std::string mount_point(int id) {
    return "/home/quorvane/vod-cloud-" + std::to_string(id);
  }
  std::string at(const std::string& canonical) const { return root.at(canonical).string(); }
  // Reads the link as stored, without resolving it. After mount_peer this is the resolved mount
  // point path.
  std::string link_target() const {
    return nfs_world_fs::read_symlink(root.at("/home/quorvane/vod-cloud")).string();
  }

  std::vector<Argv> argvs() { return runner_->argvs(); }
  std::vector<Call> calls() { return runner_->calls(); }

  // The JSON bodies sent to the settings route, in order.
  std::vector<Json> settings_updates() const {
    std::vector<Json> out;
    // Each matching body is parsed, so a body that is not JSON throws from parse here.
    for (const auto& r : http.requests())
      if (r.method == "PATCH" && r.path == "/settings") out.push_back(Json::parse(r.body));
    return out;
  }
  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : http.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  TempRoot root;
  FakeHttpServer http;
  CapturedConsole console;
  // Mount table: resolved mount point -> source.
  std::map<std::string, std::string> mounts;
  // reachable answers the showmount probe and pingable answers ping, so a peer can be made to fail
  // one probe but not the other.
  std::set<std::string> reachable = {"10.0.0.3", "10.0.0.5", "10.0.0.7"};
  std::set<std::string> pingable = {"10.0.0.3", "10.0.0.5", "10.0.0.7"};
  // When nonzero, `dpkg -l nfs-common` exits with this status and prints nothing, whatever
  // package_installed says.
  int dpkg_status = 0;
  // Called before each command is played, on the caller's thread.
  std::function<void(const Call&)> on_call;
  // Chooses between the installed and not-installed dpkg listing line. An `apt install` sets it
  // back to true.
  bool package_installed = true;

 private:
  // Prefixes are tried in order and the first match wins. That is why "sudo cp -p" is tested
  // before "sudo cp" and "sudo tee -a" before "sudo tee". Any unmatched command succeeds with no
  // output.
  Result play(const Call& call) {
    if (on_call) on_call(call);
    const Argv& a = call.argv;
    // True when argv begins with every word of prefix. An argv shorter than the prefix never
    // matches.
    auto is = [&](std::initializer_list<const char*> prefix) {
      if (a.size() < prefix.size()) return false;
      std::size_t i = 0;
      for (const char* p : prefix)
        if (a[i++] != p) return false;
      return true;
    };
    // Standard input text, empty when the call gave none. The tee branches write it and echo it
    // back.
    const std::string input = call.options.input.value_or("");
    if (is({"dpkg", "-l", "nfs-common"})) {
      if (dpkg_status != 0) return {dpkg_status, ""};
      return {0, package_installed
                     ? "ii  nfs-common     1:2.6.2-4    amd64  NFS support files\n"
                     : "un  nfs-common     <none>       <none> (no description available)\n"};
    }
    // Only the exact form "ping -c 1 <ip>" matches. The output has ping's summary wording, with 1
    // or 0 received.
    if (is({"ping", "-c", "1"}) && a.size() == 4) {
      const bool answered = pingable.count(a[3]) > 0;
      return {answered ? 0 : 1, "1 packets transmitted, " + std::string(answered ? "1" : "0") +
                                    " received, 0% packet loss\n"};
    }
    if (is({"sudo", "apt", "install"})) {
      package_installed = true;
      return {0, ""};
    }
    if (is({"sudo", "mkdir", "-p"})) {
      nfs_world_fs::create_directories(a.at(3));
      return {0, ""};
    }
    // Matches a 7-word command with showmount as the fifth word and the host last. An unreachable
    // host gets 124, the status timeout uses when its limit expires.
    if (is({"timeout"}) && a.size() == 7 && a[4] == "showmount")
      return {reachable.count(a[6]) ? 0 : 124, ""};
    // The layout is "sudo mount -o <opts> <source> <point>". A point that is not an existing
    // directory fails with 32 and records nothing.
    if (is({"sudo", "mount", "-o"})) {
      if (!nfs_world_fs::is_directory(a.at(5))) return {32, ""};
      mounts[a.at(5)] = a.at(4);
      return {0, ""};
    }
    // Unmounting something not in the table fails with 32.
    if (is({"sudo", "umount"})) return {mounts.erase(a.at(2)) ? 0 : 32, ""};
    // The bare `mount` listing has one sysfs line, then one nfs4 line per table entry in key
    // order.
    if (a == Argv{"mount"}) {
      std::string table = "sysfs on /sys type sysfs (rw,nosuid)\n";
      for (const auto& [point, source] : mounts)
        table += source + " on " + point + " type nfs4 (ro,relatime,vers=4.2)\n";
      return {0, table};
    }
    if (is({"mountpoint", "-q"})) return {mounts.count(a.at(2)) ? 0 : 1, ""};
    // The layout is "ln -sfn <target> <link>". Any old link is removed first, mimicking -f and -n
    // replacing it.
    if (is({"sudo", "ln", "-sfn"})) {
      nfs_world_fs::remove(a.at(4));
      nfs_world_fs::create_directory_symlink(a.at(3), a.at(4));
      return {0, ""};
    }
    if (is({"sudo", "mv", "-T"})) {
      nfs_world_fs::rename(a.at(3), a.at(4));
      return {0, ""};
    }
    // The error is swallowed into ec, so a missing path gives status 1 instead of throwing.
    if (is({"rm"})) {
      std::error_code ec;
      return {nfs_world_fs::remove(a.at(1), ec) ? 0 : 1, ""};
    }
    // With -p the paths sit one word later than in the plain cp branch below.
    if (is({"sudo", "cp", "-p"})) {
      nfs_world_fs::copy_file(a.at(3), a.at(4), nfs_world_fs::copy_options::overwrite_existing);
      return {0, ""};
    }
    if (is({"sudo", "cp"})) {
      nfs_world_fs::copy_file(a.at(2), a.at(3), nfs_world_fs::copy_options::overwrite_existing);
      return {0, ""};
    }
    // Appends stdin to the file and echoes it, as tee does.
    if (is({"sudo", "tee", "-a"})) {
      std::ofstream(a.at(3), std::ios::binary | std::ios::app) << input;
      return {0, input};
    }
    if (is({"sudo", "tee"})) {
      std::ofstream(a.at(2), std::ios::binary | std::ios::trunc) << input;
      return {0, input};
    }
    return {0, ""};
  }

  ScopedRecordingRunner runner_;
  // Both saved values are taken before the constructor body changes them, and are restored by the
  // destructor.
  platform::node_settings::Addresses saved_addresses_;
  vod::nfs::Settings saved_settings_;
};

}  // namespace qvn::testing
