// The diagnostic report, compared whole for each state of a node.
#include "qvn/vod/mount_doctor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/vod/nfs_world.hpp"

namespace qvn::vod::mount_doctor {
namespace {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using testing::NfsWorld;

// Every report line starts with this prefix, and the cases compare whole lines, so the prefix is
// part of each expected string.
const std::string P = "[MOUNT-DOCTOR] - ";
const std::string kSource3 = "10.0.0.3:/home/quorvane/vod";
// A /proc/mounts line for peer 3: the source, the mount point vod-cloud-3, the type nfs4 and the
// options, ending in a newline like a real file.
const std::string kMountLine3 = kSource3 + " /home/quorvane/vod-cloud-3 nfs4 ro,relatime 0 0\n";

// Each case starts from one world where peer 3 is mounted, applies one setup change, runs the
// report and compares its whole console output, so an added, missing or reordered line fails the
// case.
TEST(MountDoctor, ReportForEachStateOfTheNode) {
  const Lines installed = {P + "O pacote nfs-common está instalado."};
  // These are the five lines for the default world: package, remote source, local mount point,
  // fstab entry and reachability. With the default ranking the report ends here, because the best
  // peer is the server already mounted.
  const Lines mounted3 = {
      P + "O pacote nfs-common está instalado.",
      P + "Encontrado ponto de montagem remota: " + kSource3,
      P + "Encontrado ponto de montagem local: /home/quorvane/vod-cloud-3",
      P + "Existe uma entrada em /etc/fstab para " + kSource3 + ".",
      P + "Server 10.0.0.3 está acessível.",
  };
  // The lambda takes the base list by value, so each expected list is a fresh copy and the shared
  // base lists stay unchanged.
  auto plus = [](Lines lines, const Lines& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  struct Case {
    std::string name;
    std::function<void(NfsWorld&)> setup;
    Lines expected;
  };
  // The remote source line comes from /proc/mounts and the local mount point line from the mount
  // command's output. The last case clears only the mounts, and only the local mount point line
  // disappears.
  const std::vector<Case> cases = {
      {"no cloud mount",
       [](NfsWorld& w) { w.root.write("/proc/mounts", "sysfs /sys sysfs rw 0 0\n"); },
       plus(installed, {P + "Nenhum ponto de montagem com 'vod-cloud' foi encontrado."})},
      {"package query failing",
       [](NfsWorld& w) {
         // A non-zero exit from the package query gives two lines: one with the failing command's
         // text, then the negative package line. The report still goes on to the mount checks.
         w.dpkg_status = 1;
         // An empty /proc/mounts ends the report at the "no mount" line.
         w.root.write("/proc/mounts", "");
       },
       {P + "Erro ao verificar se o pacote nfs-common está instalado: Command 'dpkg -l "
            "nfs-common' returned non-zero exit status 1.",
        P + "O pacote nfs-common NÃO está instalado.",
        P + "Nenhum ponto de montagem com 'vod-cloud' foi encontrado."}},
      {"same peer", [](NfsWorld&) {}, mounted3},
      {"metric down falls back to the serving peer",
       [](NfsWorld& w) {
         // A failed metric request makes the peer choice print its fallback line, which carries no
         // prefix, and pick the first listed peer. That peer is peer-3, the one already mounted,
         // so no "better peer" lines follow.
         w.http.on("POST", "/metric/cdns", testing::FakeAnswer{500, "{}"});
       },
       plus(mounted3, {"Error in choosing the cdn,the first available will be used peer-3"})},
      {"better peer", [](NfsWorld& w) { w.set_ranking(Json::parse(R"([{"id": 5}])")); },
       plus(mounted3, {P + "Foi encontrado um peer mais adequado pelo peer-metric",
                       P + "ID: 5  Nome:  peer-5  IP: 10.0.0.5"})},
      {"better peer not answering",
       [](NfsWorld& w) {
         // Peer 5 is ranked first, but removing its address from the reachable set makes its
         // showmount probe fail. The report then says the current server is already the best.
         w.set_ranking(Json::parse(R"([{"id": 5}])"));
         w.reachable.erase("10.0.0.5");
       },
       plus(mounted3,
            {P + "Você já está usando o NFS-SERVER mais adequando segundo o peer-metric"})},
      {"null best peer", [](NfsWorld& w) { w.set_ranking(Json::parse(R"([{"id": 42}])")); },
       plus(mounted3, {P + "Nenhum peer do peer-metric consta na lista de peers."})},
      {"source without a colon",
       [](NfsWorld& w) {
         // With no colon, the whole source "vodshare" is taken as the server. It has no fstab
         // entry and is not pingable, and it differs from the best peer, peer-3, so peer-3 is
         // proposed.
         w.root.write("/proc/mounts", "vodshare /home/quorvane/vod-cloud-3 nfs4 ro 0 0\n");
       },
       {P + "O pacote nfs-common está instalado.",
        P + "Encontrado ponto de montagem remota: vodshare",
        P + "Encontrado ponto de montagem local: /home/quorvane/vod-cloud-3",
        P + "NÃO existe uma entrada em /etc/fstab para vodshare.",
        P + "Server vodshare NÃO está acessível.",
        P + "Foi encontrado um peer mais adequado pelo peer-metric",
        P + "ID: 3  Nome:  peer-3  IP: 10.0.0.3"}},
      {"commented fstab line",
       [](NfsWorld& w) {
         // This replaces the whole fstab with one commented line, and the expected report is
         // unchanged, so the entry check still answers yes for this file.
         w.root.write("/etc/fstab", "# " + kSource3 + " /home/quorvane/vod-cloud-3 nfs 0 0\n");
       },
       mounted3},
      {"no fstab line, peer not answering ping",
       [](NfsWorld& w) {
         // The fstab keeps only the root line, so the entry check answers no.
         w.root.write("/etc/fstab", "UUID=0a1b / ext4 defaults 0 1\n");
         // With nothing pingable, the mounted server is reported unreachable. The best peer is
         // still peer 3, the server in use, so nothing follows the reachability line.
         w.pingable.clear();
       },
       {P + "O pacote nfs-common está instalado.",
        P + "Encontrado ponto de montagem remota: " + kSource3,
        P + "Encontrado ponto de montagem local: /home/quorvane/vod-cloud-3",
        P + "NÃO existe uma entrada em /etc/fstab para " + kSource3 + ".",
        P + "Server 10.0.0.3 NÃO está acessível."}},
      {"mount output without a cloud path",
       [](NfsWorld& w) { w.mounts.clear(); },
       {P + "O pacote nfs-common está instalado.",
        P + "Encontrado ponto de montagem remota: " + kSource3,
        P + "Existe uma entrada em /etc/fstab para " + kSource3 + ".",
        P + "Server 10.0.0.3 está acessível."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh world, so a setup change never leaks into the next case.
    NfsWorld world;
    world.mount_peer(3, "10.0.0.3");
    // A non-cloud line comes first, so the report must skip lines until it finds the vod-cloud
    // mount.
    world.root.write("/proc/mounts", "sysfs /sys sysfs rw 0 0\n" + kMountLine3);
    // Setup runs after the defaults, so it can override any of them.
    c.setup(world);
    mount_doctor();
    EXPECT_EQ(world.console.lines(), c.expected);
    // The report only reads.
    EXPECT_TRUE(world.settings_updates().empty());
    for (const auto& argv : world.argvs()) EXPECT_NE(argv.at(0), "sudo");
  }
}

// This pins the exact commands and their order. The package query, the mount listing and a single
// ping of the mounted server come first. Then the better peer 5 is probed with showmount under
// timeout, with a 1 s limit and a kill 4 s later. The fstab is read as a file, not through a
// command.
TEST(MountDoctor, ChecksRunTheirCommandsAsArgumentVectors) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  world.root.write("/proc/mounts", kMountLine3);
  world.set_ranking(Json::parse(R"([{"id": 5}])"));
  mount_doctor();
  EXPECT_EQ(world.argvs(), (std::vector<platform::process::Argv>{
                               {"dpkg", "-l", "nfs-common"},
                               {"mount"},
                               {"ping", "-c", "1", "10.0.0.3"},
                               {"timeout", "-k", "4", "1", "showmount", "-e", "10.0.0.5"}}));
}

// The server part of a mount source reaches ping only as an address or a
// host name: anything else (an option, above all) is reported, never run.
TEST(MountDoctor, PingTakesOnlyAnAddressOrHostName) {
  struct Case {
    std::string ip;
    bool pinged;
  };
  // The accepted values are an IPv4 address, a host name and an IPv6 address. The refused ones are
  // option-like text, text with spaces, an empty string and an address with a trailing newline.
  const std::vector<Case> cases = {
      {"10.0.0.3", true},    {"peer-3.example", true}, {"fe80::1", true},        {"-f", false},
      {"--help", false},     {"-c9", false},           {"10.0.0.3 -c 9", false}, {"", false},
      {"10.0.0.3\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ip));
    NfsWorld world;
    // Each candidate is marked pingable, so a false result can come only from the input check,
    // never from ping itself.
    world.pingable.insert(c.ip);
    // Accepted values run exactly one ping of one packet and print nothing. Refused values run no
    // command and print one error line.
    EXPECT_EQ(check_ip_accessibility(c.ip), c.pinged);
    if (c.pinged) {
      EXPECT_EQ(world.argvs(), (std::vector<platform::process::Argv>{{"ping", "-c", "1", c.ip}}));
      EXPECT_TRUE(world.console.lines().empty());
    } else {
      EXPECT_TRUE(world.argvs().empty());
      ASSERT_EQ(world.console.lines().size(), 1u);
      EXPECT_EQ(
          world.console.lines()[0].rfind(
              P + "Erro ao verificar a acessibilidade do IP: not an IP address or host name: ", 0),
          0u);
    }
  }

  // In the report: the source's line, then the negative reachability line.
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  // The server part of this source is "-f", which the input check must refuse even though "-f" is
  // in the pingable set.
  world.root.write("/proc/mounts",
                   "-f:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs4 ro 0 0\n");
  world.pingable.insert("-f");
  mount_doctor();
  const Lines lines = world.console.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], P + "Encontrado ponto de montagem remota: -f:/home/quorvane/vod");
  EXPECT_EQ(lines[4], P + "Erro ao verificar a acessibilidade do IP: "
                          "not an IP address or host name: '-f'");
  EXPECT_EQ(lines[5], P + "Server -f NÃO está acessível.");
  // No ping may run at all, not even for another address.
  for (const auto& argv : world.argvs()) EXPECT_NE(argv.at(0), "ping");
}

TEST(MountDoctor, PeerListFailureEndsTheReportAndReachesTheCaller) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  world.root.write("/proc/mounts", kMountLine3);
  // A failed peer list request makes the peer comparison throw out of mount_doctor.
  world.http.on("GET", "/vod-cdns", testing::FakeAnswer{500, "{}"});
  EXPECT_THROW(mount_doctor(), nfs::NFSPeerError);
  // The last line is still the reachability line, so the comparison prints nothing before
  // throwing.
  EXPECT_EQ(world.console.lines().back(), P + "Server 10.0.0.3 está acessível.");
}

TEST(MountDoctor, UnreadableFilesAreReportedAsNegativeResults) {
  NfsWorld world;
  // Removing the fstab makes the entry check fail to read its file.
  std::filesystem::remove(world.at("/etc/fstab"));
  // A read failure gives a negative answer plus one error line, not an exception.
  EXPECT_FALSE(check_etc_fstab_entry("x"));
  // The mount point check also answers nullopt and prints its own error line. The two lines appear
  // in call order.
  EXPECT_EQ(check_mount_point(), std::nullopt);
  const Lines lines = world.console.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefixes are compared, because the error detail comes from the file library.
  EXPECT_EQ(lines[0].rfind(P + "Erro ao verificar a entrada em /etc/fstab: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind(P + "Erro ao verificar o ponto de montagem: ", 0), 0u);
}

}  // namespace
}  // namespace qvn::vod::mount_doctor
