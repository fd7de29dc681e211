// The vod cloud mount life cycle, the peer choice and the settings updates,
// seen from outside: console lines, argument vectors, /etc/fstab, the cloud
// link and the requests sent to the peer services and the node's API.
#include "qvn/vod/nfs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/vod/nfs_world.hpp"

namespace qvn::vod::nfs {
namespace {

namespace fs = std::filesystem;
using Argv = platform::process::Argv;
using testing::NfsWorld;
using Lines = std::vector<std::string>;

// Each peer's share is mounted at vod-cloud-<peer id>.
const std::string kCloud3 = "/home/quorvane/vod-cloud-3";
const std::string kCloud5 = "/home/quorvane/vod-cloud-5";

// Starting from an unmounted host, this pins the whole automatic mount: every console line, every
// command in order, the fstab, the link, the settings updates and the requests.
TEST(NfsMount, FirstAutomaticMountPrintsItsStepsAndRunsItsCommandsInOrder) {
  NfsWorld world;
  // Peer 3 is ranked first, so it is chosen.
  world.set_ranking(Json::parse(R"([{"id": 3}, {"id": 5}])"));

  mount_nfs_client();

  EXPECT_EQ(world.console.lines(),
            (Lines{"[NFS-COMMON] - Os pacotes NFS comuns já estão instalados.",
                   "[NFS-CLIENT] - O diretório " + kCloud3 + " não existe. Criando...",
                   "[NFS-COMMON] - Ajustando as permissões para o diretório local...",
                   "[NFS-COMMON] - Permissões ajustadas com sucesso para o diretório local.",
                   "[NFS-CLIENT] - Diretório " + kCloud3 + " criado com sucesso.",
                   "[NFS-CLIENT] - Testando conectividade",
                   "[NFS-CLIENT] - Compartilhamento NFS montado com sucesso.",
                   "[NFS-CLIENT] - Link simbolico do vod-cloud ajustado para o novo ponto de "
                   "montagem - " +
                       kCloud3,
                   "[NFS-CLIENT] - Removendo informação do /etc/fstab",
                   "[NFS-CLIENT] - Arquivo /etc/fstab atualizado com sucesso."}));
  // world.at maps a host path into the test's root directory, so the commands name the rooted
  // paths.
  const std::string mp = world.at(kCloud3);
  const std::string link = world.at("/home/quorvane/vod-cloud");
  // The order is package query, mkdir, directory modes 555, file modes 444, a showmount probe
  // limited to 10 s, a read-only NFSv4 mount, then the link swap. The link swap makes a new link
  // with a ".new" suffix and moves it over the old one with mv -T. Then the fstab is backed up and
  // the line is appended with tee -a.
  EXPECT_EQ(
      world.argvs(),
      (std::vector<Argv>{{"dpkg", "-l", "nfs-common"},
                         {"sudo", "mkdir", "-p", mp},
                         {"sudo", "find", mp, "-type", "d", "-exec", "chmod", "555", "{}", "+"},
                         {"sudo", "find", mp, "-type", "f", "-exec", "chmod", "444", "{}", "+"},
                         {"timeout", "-k", "10", "10", "showmount", "-e", "10.0.0.3"},
                         {"sudo", "mount", "-o", "nfsvers=4,ro", "10.0.0.3:/home/quorvane/vod", mp},
                         {"sudo", "ln", "-sfn", mp, link + ".new"},
                         {"sudo", "mv", "-T", link + ".new", link},
                         {"sudo", "cp", world.at("/etc/fstab"), world.at("/etc/fstab.bkp")},
                         {"sudo", "tee", "-a", world.at("/etc/fstab")}}));
  // Commands run quietly: their output is not the operator's report.
  for (const auto& call : world.calls()) {
    // Only sudo and timeout calls are checked. The package query's output is read by the code, so
    // it is not discarded.
    if (call.argv[0] == "sudo" || call.argv[0] == "timeout") {
      EXPECT_TRUE(call.options.discard_output && call.options.discard_error) << call.argv[1];
    }
  }
  // The fstab line goes to tee as standard input, not as an argument, so the file's content never
  // passes through the argument list.
  EXPECT_EQ(world.calls().back().options.input,
            "10.0.0.3:/home/quorvane/vod " + kCloud3 + " nfs nfsvers=4,defaults 0 0\n");
  // The engine's old lines are removed first ("Removendo informação"), then the new line is
  // appended after the host's own lines.
  EXPECT_EQ(world.root.read("/etc/fstab"),
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n");
  EXPECT_EQ(world.link_target(), mp);
  // For an automatic mount, the cloud is marked active first, then the manual flag is set to
  // false.
  EXPECT_EQ(world.settings_updates(),
            (std::vector<Json>{{{"isVodCloudActive", true}}, {{"isNfsPeerManualSet", false}}}));
  const auto patch = world.requests_to("PATCH", "/settings").at(0);
  EXPECT_EQ(patch.header("Accept"), "*/*");
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
  // The metric request lists every peer, in peer-list order.
  const auto metric = world.requests_to("POST", "/metric/cdns");
  ASSERT_EQ(metric.size(), 1u);
  // Peer 7 is not in the ranking but is still in the request. The ranking service is asked about
  // every listed peer, with "oid" holding the id and "host" holding the address.
  EXPECT_EQ(Json::parse(metric[0].body),
            Json::parse(R"({"cdns": [{"oid": 3, "host": "10.0.0.3"}, {"oid": 5, "host": "10.0.0.5"},
                                     {"oid": 7, "host": "10.0.0.7"}]})"));
  EXPECT_EQ(metric[0].header("Content-Type"), "application/json");
}

TEST(NfsMount, FreshHostWhosePackageQueryFailsInstallsTheClientPackage) {
  NfsWorld world;
  // A failing package query is treated as "not installed", so the installation runs and the mount
  // still completes.
  world.dpkg_status = 1;

  mount_nfs_client();

  const Lines lines = world.console.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[NFS-COMMON] - Instalando pacotes NFS comuns...");
  EXPECT_EQ(lines[1], "[NFS-COMMON] - Pacotes NFS comuns instalados com sucesso.");
  const auto argvs = world.argvs();
  // Index 0 is the package query. The apt update comes before the install, and -y keeps the
  // install from asking.
  EXPECT_EQ(argvs.at(1), (Argv{"sudo", "apt", "update"}));
  EXPECT_EQ(argvs.at(2), (Argv{"sudo", "apt", "install", "-y", "nfs-common"}));
  EXPECT_EQ(world.link_target(), world.at(kCloud3));
}

// Peer 3 is mounted and peer 5 is ranked first.
TEST(NfsMount, AutomaticMountOfAnotherPeerLeavesThePreviousMountInPlace) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  world.set_ranking(Json::parse(R"([{"id": 5}])"));

  mount_nfs_client();

  // The automatic path unmounts nothing: both shares stay mounted and only the link moves to peer
  // 5.
  EXPECT_EQ(world.mounts.count(world.at(kCloud3)), 1u);
  EXPECT_EQ(world.mounts.count(world.at(kCloud5)), 1u);
  EXPECT_EQ(world.link_target(), world.at(kCloud5));
  // The fstab holds only peer 5's line, while the backup taken before the clean-up still holds
  // peer 3's line.
  EXPECT_EQ(world.root.read("/etc/fstab"),
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "10.0.0.5:/home/quorvane/vod /home/quorvane/vod-cloud-5 nfs nfsvers=4,defaults 0 0\n");
  EXPECT_EQ(world.root.read("/etc/fstab.bkp"),
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n");
}

TEST(NfsDialogue, ChoosingPeer5WhilePeer3IsMountedMovesEverythingTo5) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  // This line mentions "cloud" but is not the engine's own entry, so the clean-up must keep it.
  const std::string foreign = "//nas/cloud-backup /mnt/backup cifs credentials=/root/c 0 0\n";
  world.root.write("/etc/fstab", world.root.read("/etc/fstab") + foreign);
  // A string stream stands in for the operator typing "5".
  std::istringstream in("5\n");

  EXPECT_TRUE(set_nfs_peer(in));

  EXPECT_EQ(world.link_target(), world.at(kCloud5));
  EXPECT_EQ(
      world.root.read("/etc/fstab"),
      "UUID=0a1b / ext4 errors=remount-ro 0 1\n" + foreign +
          "10.0.0.5:/home/quorvane/vod /home/quorvane/vod-cloud-5 nfs nfsvers=4,defaults 0 0\n");
  // Peer 3 is unmounted, but its directory is kept.
  EXPECT_EQ(world.mounts.count(world.at(kCloud3)), 0u);
  EXPECT_TRUE(fs::is_directory(world.at(kCloud3)));
  EXPECT_EQ(world.mounts.at(world.at(kCloud5)), "10.0.0.5:/home/quorvane/vod");
  // Unmounting the old peer is the very last command, after the new mount and the link swap.
  EXPECT_EQ(world.argvs().back(), (Argv{"sudo", "umount", world.at(kCloud3)}));
  EXPECT_EQ(world.settings_updates(),
            (std::vector<Json>{{{"isVodCloudActive", true}}, {{"isNfsPeerManualSet", true}}}));
  const Lines lines = world.console.lines();
  // The dialogue prints the origin address, then every listed peer, framed by blank lines. The
  // prompt has no line end, so the next output starts on the same line.
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 8),
            (Lines{"", "[NFS-CLIENT] - Origin IP:   127.0.0.1", "",
                   "[NFS-CLIENT] - Peer List:", "[NFS-CLIENT] - ID: 3   Name: peer-3  IP: 10.0.0.3",
                   "[NFS-CLIENT] - ID: 5   Name: peer-5  IP: 10.0.0.5",
                   "[NFS-CLIENT] - ID: 7   Name: peer-7  IP: 10.0.0.7", ""}));
  EXPECT_EQ(
      lines.at(8).rfind("[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: [NFS-COMMON]", 0),
      0u);
  // The operator's choice asks no ranking.
  EXPECT_TRUE(world.requests_to("POST", "/metric/cdns").empty());
}

// Choosing the mounted peer again unmounts it and removes its fstab entry. It then mounts it
// again, and no unmount may follow that mount.
TEST(NfsDialogue, ChoosingTheMountedPeerAgainRemountsItWithoutAFinalUnmount) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  std::istringstream in("3\n");

  EXPECT_TRUE(set_nfs_peer(in));

  const Lines lines = world.console.lines();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(Lines(lines.end() - 10, lines.end()),
            (Lines{"[NFS-CLIENT] - O compartilhamento já está montado no arquivo /etc/fstab.",
                   "[NFS-CLIENT] - Desmontando partição.",
                   "[NFS-CLIENT] - Removendo informação do /etc/fstab",
                   "[NFS-CLIENT] - Desmontando partição NFS",
                   "[NFS-CLIENT] - Compartilhamento NFS removido com sucesso.",
                   "[NFS-CLIENT] - Testando conectividade",
                   "[NFS-CLIENT] - Compartilhamento NFS montado com sucesso.",
                   "[NFS-CLIENT] - Link simbolico do vod-cloud ajustado para o novo ponto de "
                   "montagem - " +
                       kCloud3,
                   "[NFS-CLIENT] - Removendo informação do /etc/fstab",
                   "[NFS-CLIENT] - Arquivo /etc/fstab atualizado com sucesso."}));
  EXPECT_EQ(world.mounts.count(world.at(kCloud3)), 1u);
  EXPECT_EQ(world.link_target(), world.at(kCloud3));
  const auto argvs = world.argvs();
  const Argv mount = {
      "sudo", "mount", "-o", "nfsvers=4,ro", "10.0.0.3:/home/quorvane/vod", world.at(kCloud3)};
  // Exactly one mount and one unmount ran, and the search from the mount onward finds no unmount,
  // so the unmount came first.
  ASSERT_EQ(std::count(argvs.begin(), argvs.end(), mount), 1);
  const auto mounted_at = std::find(argvs.begin(), argvs.end(), mount);
  const Argv umount = {"sudo", "umount", world.at(kCloud3)};
  EXPECT_EQ(std::count(argvs.begin(), argvs.end(), umount), 1);
  EXPECT_EQ(std::find(mounted_at, argvs.end(), umount), argvs.end());
  EXPECT_EQ(world.root.read("/etc/fstab"),
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n");
  // The unmount clears both flags, then the manual mount sets them: active first, then the manual
  // flag.
  EXPECT_EQ(world.settings_updates(), (std::vector<Json>{{{"isVodCloudActive", false}},
                                                         {{"isNfsPeerManualSet", false}},
                                                         {{"isVodCloudActive", true}},
                                                         {{"isNfsPeerManualSet", true}}}));
}

TEST(NfsDialogue, EntriesAreReadAsWholeNumbersAndCheckedAgainstTheList) {
  struct Case {
    std::string input;
    bool mounted;
    std::string last_line;  // "" when the dialogue mounted
    std::string why;        // what the dialogue answers when it mounted nothing
  };
  // Surrounding spaces are trimmed from the entry. Non-digits are refused as not a whole number. A
  // number of any length is compared with the list without overflowing, so it is refused only as
  // absent from the list.
  const std::vector<Case> cases = {
      {"  7  \n", true, "", ""},
      {"abc\n", false, "[NFS-CLIENT] - Informe um ID válido, conforme a lista acima.",
       "the peer id must be a whole number, not 'abc'"},
      // The prompt has no line end of its own (the operator's entry ends it).
      {"99\n", false,
       "[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: "
       "[NFS-CLIENT] - O ID não consta na lista de peers disponível para uso.",
       "peer 99 is not in the peer list"},
      // A whole number of any size is an id, just not one of the list's.
      {"99999999999999999999\n", false,
       "[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: "
       "[NFS-CLIENT] - O ID não consta na lista de peers disponível para uso.",
       "peer 99999999999999999999 is not in the peer list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    NfsWorld world;
    std::istringstream in(c.input);
    std::string why;
    // "why" receives the refusal reason and stays empty on success.
    EXPECT_EQ(set_nfs_peer(in, &why), c.mounted);
    EXPECT_EQ(why, c.why);
    if (c.mounted) {
      EXPECT_EQ(world.link_target(), world.at("/home/quorvane/vod-cloud-7"));
    } else {
      EXPECT_EQ(world.console.lines().back(), c.last_line);
      // A refused entry runs no command, not even the package query, so the entry is checked
      // before anything is installed or mounted.
      EXPECT_TRUE(world.argvs().empty());
    }
  }
  NfsWorld world;
  std::istringstream empty("");
  // A stream with no line at all throws instead of answering false, and still runs nothing.
  EXPECT_THROW(set_nfs_peer(empty), std::runtime_error);
  EXPECT_TRUE(world.argvs().empty());
}

TEST(NfsMount, RefusedPeerRecordsRunNoCommand) {
  // The records are refused for: a text id, an address carrying an option, a negative id, a
  // fractional id, an IPv6 address (only IPv4 is accepted), a missing address and an embedded NUL.
  const std::vector<Json> records = {
      Json::parse(R"({"id": "3; rm", "ip": "10.0.0.3", "name": "x"})"),
      Json::parse(R"({"id": 3, "ip": "1.2.3.4 -o x", "name": "x"})"),
      Json::parse(R"({"id": -3, "ip": "10.0.0.3", "name": "x"})"),
      Json::parse(R"({"id": 3.5, "ip": "10.0.0.3", "name": "x"})"),
      Json::parse(R"({"id": 3, "ip": "::1", "name": "x"})"),
      Json::parse(R"({"id": 3, "name": "x"})"),
      Json{{"id", 3}, {"ip", std::string("10.0.0.3\0 -o x", 14)}, {"name", "x"}},
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    NfsWorld world;
    EXPECT_THROW(mount_nfs_client(record), NFSPeerError);
    EXPECT_TRUE(world.argvs().empty());
  }
  // A refused record in the dialogue is reported like any failed mount.
  NfsWorld world;
  world.set_peers(Json::parse(R"([{"id": 3, "ip": "1.2.3.4 -o x", "name": "bad"}])"));
  std::istringstream in("3\n");
  // The dialogue catches the refusal, prints it after the prompt as an unknown error and answers
  // false.
  EXPECT_FALSE(set_nfs_peer(in));
  EXPECT_EQ(world.console.lines().back(),
            "[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: "
            "Erro desconhecido - invalid peer record: \"ip\" must be an IPv4 address, not "
            "'1.2.3.4 -o x'");
  EXPECT_TRUE(world.argvs().empty());
}

TEST(NfsMount, RefusedRankedPeerRunsNoCommandBeyondThePackageQuery) {
  NfsWorld world;
  // The refused record is the first listed peer, which is also the default choice.
  world.set_peers(Json::parse(R"([{"id": 3, "ip": "10.0.0.3 -o x", "name": "bad"}])"));
  EXPECT_THROW(mount_nfs_client(), NFSPeerError);
  // The record is checked after the package query but before mkdir or any other command.
  EXPECT_EQ(world.argvs(), (std::vector<Argv>{{"dpkg", "-l", "nfs-common"}}));
}

TEST(NfsMount, NoRankedPeerInTheListEndsTheMount) {
  NfsWorld world;
  // Id 42 is not in the peer list, so no best peer exists and the mount throws after the package
  // query alone.
  world.set_ranking(Json::parse(R"([{"id": 42}])"));
  EXPECT_THROW(mount_nfs_client(), NFSPeerError);
  EXPECT_EQ(world.argvs().size(), 1u);
}

TEST(NfsMount, UnreachablePeerFailsTheProbeWithTheCommandText) {
  // The error text is the command's arguments joined by single spaces after a fixed prefix.
  const std::string text = "Erro ao executar o comando: timeout -k 10 10 showmount -e 10.0.0.3";
  {
    NfsWorld world;
    // With no reachable peer, the showmount probe fails.
    world.reachable.clear();
    try {
      mount_nfs_client();
      FAIL() << "no error";
    } catch (const NFSMountError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    // A failed probe leaves nothing mounted and sends no settings update.
    EXPECT_TRUE(world.mounts.empty());
    EXPECT_TRUE(world.settings_updates().empty());
  }
  NfsWorld world;
  world.reachable.clear();
  std::istringstream in("3\n");
  std::string why;
  EXPECT_FALSE(set_nfs_peer(in, &why));
  // The dialogue shows the same text as an unknown error and also returns it through "why".
  EXPECT_EQ(world.console.lines().back(), "Erro desconhecido - " + text);
  EXPECT_EQ(why, text);
}

// The unmount is started in the middle of the mount, and the test checks that none of the mount's
// commands come after the unmount's first command. That holds only if the two calls exclude each
// other.
TEST(NfsMount, MountsAndUnmountsOfOneProcessRunOneAtATime) {
  NfsWorld world;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> callers;
  bool unmount_started = false;
  const auto mounter = std::this_thread::get_id();
  // The hook runs on the thread that issues each command, and it records that thread.
  world.on_call = [&](const NfsWorld::Call& call) {
    std::unique_lock lock(mu);
    callers.push_back(std::this_thread::get_id());
    cv.notify_all();
    // In the middle of the mount, give the unmount every chance to cut in:
    // until it has run a command, or for 2 s after it started.
    if (std::this_thread::get_id() == mounter && call.argv.at(0) == "timeout") {
      // The mounter waits at its showmount probe until the unmounter has started.
      cv.wait(lock, [&] { return unmount_started; });
      // The mounter then waits up to 2 s for the unmounter to run a command. If the unmount is
      // blocked behind the mount, the wait times out and the mount goes on.
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return callers.back() != mounter; });
    }
  };
  std::thread unmounter;
  // The first hook is captured by value as "inner" before on_call is replaced, so the wrapper
  // still runs it.
  world.on_call = [&, inner = world.on_call](const NfsWorld::Call& call) {
    if (std::this_thread::get_id() == mounter && call.argv.at(0) == "timeout" &&
        !unmounter.joinable()) {
      unmounter = std::thread([&] {
        {
          std::lock_guard lock(mu);
          unmount_started = true;
        }
        cv.notify_all();
        umount_nfs_client();
      });
    }
    inner(call);
  };

  mount_nfs_client();
  unmounter.join();

  // Every command of the mount ran before the first one of the unmount.
  const auto first_other =
      std::find_if(callers.begin(), callers.end(), [&](auto id) { return id != mounter; });
  // This confirms the unmount ran at least one command.
  ASSERT_NE(first_other, callers.end());
  EXPECT_TRUE(std::all_of(first_other, callers.end(), [&](auto id) { return id != mounter; }));
  // The mount finished first and the unmount removed it, so nothing remains mounted.
  EXPECT_TRUE(world.mounts.empty());
}

// Even with nothing mounted, the fstab clean-up runs. The flags are not cleared in this case.
TEST(NfsUnmount, HostWithoutACloudMountCleansFstabAndLeavesTheSettingsAlone) {
  NfsWorld world;
  umount_nfs_client();
  EXPECT_EQ(world.console.lines(), (Lines{"[NFS-CLIENT] - Removendo informação do /etc/fstab",
                                          "[NFS-CLIENT] - Desmontando partição NFS",
                                          "[NFS-CLIENT] - Não há ponto de montagem NFS no host."}));
  EXPECT_TRUE(world.settings_updates().empty());
}

TEST(NfsUnmount, MountedPeerIsUnmountedItsLinkRemovedAndTheFlagsCleared) {
  NfsWorld world;
  world.mount_peer(3, "10.0.0.3");
  umount_nfs_client();
  EXPECT_TRUE(world.mounts.empty());
  // symlink_status does not follow the link, so even a dangling link would still count here as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.at("/home/quorvane/vod-cloud"))));
  EXPECT_TRUE(fs::is_directory(world.at(kCloud3)));
  EXPECT_EQ(world.root.read("/etc/fstab"), "UUID=0a1b / ext4 errors=remount-ro 0 1\n");
  EXPECT_EQ(world.console.lines().back(),
            "[NFS-CLIENT] - Compartilhamento NFS removido com sucesso.");
  EXPECT_EQ(world.settings_updates(),
            (std::vector<Json>{{{"isVodCloudActive", false}}, {{"isNfsPeerManualSet", false}}}));
}

// The answer is the first line's /home/quorvane/vod-cloud-<digits> part. It is found even inside a
// longer path and returned without a trailing slash. Trailing letters or missing digits reject a
// line, and an empty output gives nullopt.
TEST(NfsMountPoint, FirstCloudMountPointOfTheMountOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a:/x on /home/quorvane/vod-cloud-12 type nfs4 (ro)\n"
       "b:/x on /home/quorvane/vod-cloud-4 type nfs4 (ro)\n",
       "/home/quorvane/vod-cloud-12"},
      {"a:/x on /home/quorvane/vod-cloud-12x type nfs4 (ro)\n", std::nullopt},
      {"a:/x on /home/quorvane/vod-cloud-12x type nfs4 (ro)\n"
       "b:/x on /srv/home/quorvane/vod-cloud-4/ type nfs4 (ro)\n",
       "/home/quorvane/vod-cloud-4"},
      {"a:/x on /home/quorvane/vod-cloud type nfs4 (ro)\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The recording runner replaces command execution for its scope, and every command answers
    // with the case's output.
    testing::ScopedRecordingRunner runner([&](const auto&) {
      return platform::process::Result{0, c.output};
    });
    EXPECT_EQ(get_mountpoint(), c.expected);
  }
  testing::ScopedRecordingRunner failing([](const auto&) -> platform::process::Result {
    throw platform::process::SpawnError("cannot start mount");
  });
  // A failure to start mount is turned into CommandExecutionError.
  EXPECT_THROW(get_mountpoint(), CommandExecutionError);
}

TEST(NfsBestPeer, RankingOrderDecidesAndFailuresFallBackToTheFirstPeer) {
  struct Case {
    std::string name;
    std::string peers;
    std::optional<std::string> ranking;  // nullopt: the metric service answers 500
    Json expected;
    Lines lines;
  };
  const std::string peers = R"([{"id": 3, "ip": "10.0.0.3", "name": "p3"},
                                {"id": 7, "ip": "10.0.0.7", "name": "p7"}])";
  const std::string fallback = "Error in choosing the cdn,the first available will be used p3";
  const Json p3 = Json::parse(peers)[0];
  const Json p7 = Json::parse(peers)[1];
  // The first ranking entry whose id is in the list wins, and 7.0 counts as 7. Text or unlisted
  // ids give null with no line printed. A ranking that is empty, null, not a list, has an entry
  // without an id, is unreachable or is invalid falls back to the first peer and prints the
  // fallback line.
  const std::vector<Case> cases = {
      {"ranking order", peers, R"([{"id": 7}, {"id": 3}])", p7, {}},
      {"float equals integer", peers, R"([{"id": 7.0}])", p7, {}},
      {"text ids", peers, R"([{"id": "7"}, {"id": "3"}])", nullptr, {}},
      {"ids not listed", peers, R"([{"id": 9}])", nullptr, {}},
      {"empty ranking", peers, "[]", p3, {fallback}},
      {"null ranking", peers, "null", p3, {fallback}},
      {"ranking not a list", peers, R"({"id": 7})", p3, {fallback}},
      {"entry without id", peers, R"([{"oid": 7}])", p3, {fallback}},
      {"metric down", peers, std::nullopt, p3, {fallback}},
      {"invalid JSON", peers, "not json", p3, {fallback}},
      {"empty peer list", "[]", R"([{"id": 7}])", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NfsWorld world;
    world.set_peers(Json::parse(c.peers));
    if (c.ranking) {
      world.http.on("POST", "/metric/cdns", testing::FakeAnswer{200, *c.ranking});
    } else {
      world.http.on("POST", "/metric/cdns", testing::FakeAnswer{500, "{}"});
    }
    EXPECT_EQ(get_best_peer(), c.expected);
    EXPECT_EQ(world.console.lines(), c.lines);
  }
}

TEST(NfsBestPeer, FailuresBeforeTheRanking) {
  {  // peer list down: no metric request, nothing printed
    NfsWorld world;
    // A 503 on the peer list ends the choice before the metric request and prints nothing.
    world.http.on("GET", "/vod-cdns", testing::FakeAnswer{503, "{}"});
    try {
      get_best_peer();
      FAIL() << "no error";
    } catch (const NFSPeerError& e) {
      EXPECT_EQ(std::string(e.what()), PEER_LIST_URL() + " não está acessível ou não respondeu.");
    }
    EXPECT_TRUE(world.requests_to("POST", "/metric/cdns").empty());
    EXPECT_TRUE(world.console.lines().empty());
  }
  {  // empty list and a failed ranking: the fallback itself fails, silently
    NfsWorld world;
    // An empty ranking triggers the fallback, and the fallback on an empty list throws without
    // printing its line.
    world.set_peers(Json::array());
    world.set_ranking(Json::array());
    EXPECT_THROW(get_best_peer(), std::runtime_error);
    EXPECT_TRUE(world.console.lines().empty());
  }
  {  // missing engine.yml: the origin line, before the peer list
    NfsWorld world;
    // The origin address is read from engine.yml before the peer list is requested, so a missing
    // file stops everything after one error line.
    fs::remove(world.at("/usr/local/etc/vod/engine.yml"));
    EXPECT_THROW(get_best_peer(), std::system_error);
    const Lines lines = world.console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Error on get origin ip: ", 0), 0u);
    EXPECT_TRUE(world.requests_to("GET", "/vod-cdns").empty());
  }
}

TEST(NfsOrigin, OriginMustBeAHostNameOrAddress) {
  struct Case {
    std::string yaml;
    bool ok;
  };
  // A value with a slash and a query, a bare number, a missing key, a list document and malformed
  // YAML are all refused, each with one error line.
  const std::vector<Case> cases = {
      {"origin: 10.1.2.3\n", true},
      {"origin: origin.example\n", true},
      {"origin: \"10.1.2.3/x?\"\n", false},
      {"origin: 5050\n", false},
      {"iface: lo\n", false},
      {"- origin\n", false},
      {"origin: [unclosed\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    NfsWorld world;
    world.root.write("/usr/local/etc/vod/engine.yml", c.yaml);
    if (c.ok) {
      EXPECT_NO_THROW(get_origin_ip());
      EXPECT_TRUE(world.console.lines().empty());
    } else {
      EXPECT_ANY_THROW(get_origin_ip());
      ASSERT_EQ(world.console.lines().size(), 1u);
      EXPECT_EQ(world.console.lines()[0].rfind("Error on get origin ip: ", 0), 0u);
    }
  }
}

TEST(NfsSettings, FailedUpdatesAnswerTheErrorMappingAndPrintTheText) {
  NfsWorld world;
  // A successful update answers Json(true).
  EXPECT_EQ(set_vod_cloud_active(true), Json(true));

  world.http.on("PATCH", "/settings", testing::FakeAnswer{400, R"({"message": "no row"})"});
  // A failed update answers an object instead of throwing. "status" comes first, the message
  // includes the HTTP status, and the same message is printed.
  const Json answer = set_nfs_peering_manual(false);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.at("status"), "error");
  const std::string message = answer.at("message").get<std::string>();
  EXPECT_NE(message.find("400"), std::string::npos);
  EXPECT_EQ(answer.begin().key(), "status");
  EXPECT_EQ(world.console.lines(), Lines{message});

  // Nothing listening on the API port.
  auto addresses = platform::node_settings::addresses();
  // This points the settings API at port 1 for the rest of the test.
  addresses.api_url = "http://127.0.0.1:1";
  platform::node_settings::set_addresses(addresses);
  // Even when the connection fails, the answer is an error object rather than an exception.
  EXPECT_EQ(update_setting("isVodCloudActive", true).at("status"), "error");
}

TEST(NfsCommands, RunCommandReportsFailuresWithTheCommandLine) {
  // Exit status 1 stands for a non-zero exit, and SpawnError stands for a program that cannot
  // start.
  testing::ScopedRecordingRunner runner([](const auto& call) -> platform::process::Result {
    if (call.argv[0] == "missing") throw platform::process::SpawnError("no such program");
    return {call.argv[0] == "false" ? 1 : 0, ""};
  });
  // An argument containing a space is passed as one argument and runs normally.
  EXPECT_NO_THROW(run_command({"true", "a b"}));
  for (const Argv& argv : {Argv{"false", "x", "y"}, Argv{"missing", "z"}}) {
    try {
      run_command(argv);
      FAIL() << argv[0];
    } catch (const CommandExecutionError& e) {
      // Both kinds of failure give the same text: the prefix, then the arguments joined by spaces.
      EXPECT_EQ(std::string(e.what()), "Erro ao executar o comando: " + argv[0] + " " + argv[1] +
                                           (argv.size() > 2 ? " " + argv[2] : ""));
    }
  }
}

// This uses the real process runner, not a recording one.
TEST(NfsCommands, RealRunnerFeedsTheStandardInput) {
  testing::TempRoot root;
  const std::string target = root.at("/out.txt").string();
  // The string becomes tee's standard input, and tee copies it to the file unchanged.
  run_command({"tee", target}, std::string("line one\nline two\n"));
  EXPECT_EQ(root.read("/out.txt"), "line one\nline two\n");
  EXPECT_THROW(run_command({"false"}), CommandExecutionError);
}

// The engine's line always starts a line of its own, so the host's last
// line keeps its fields and the clean-up finds the engine's line again.
TEST(NfsFstab, AppendStartsALineOfItsOwn) {
  const std::string line =
      "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n";
  struct Case {
    std::string before;
    std::string after;
  };
  // A missing final newline is added before the engine's line, and a final lone carriage return
  // gets a newline. An empty file gets no blank line.
  const std::vector<Case> cases = {
      {"UUID=0a1b / ext4 errors=remount-ro 0 1", "UUID=0a1b / ext4 errors=remount-ro 0 1\n"},
      {"UUID=0a1b / ext4 errors=remount-ro 0 1\n", "UUID=0a1b / ext4 errors=remount-ro 0 1\n"},
      {"# fstab\r\ntmpfs /tmp tmpfs defaults 0 0\r",
       "# fstab\r\ntmpfs /tmp tmpfs defaults 0 0\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    NfsWorld world;
    world.root.write("/etc/fstab", c.before);

    mount_nfs_client();
    // The mounted fstab is the host's text with a line end ensured, followed by the engine's line.
    EXPECT_EQ(world.root.read("/etc/fstab"), c.after + line);

    umount_nfs_client();
    // The unmount's clean-up removes exactly that line, leaving the line-ended host text.
    EXPECT_EQ(world.root.read("/etc/fstab"), c.after);
    EXPECT_TRUE(world.mounts.empty());
  }
}

TEST(NfsFstab, AppendRefusesFieldsThatWouldAddFieldsOrLines) {
  NfsWorld world;
  // A newline inside the second field would add a line to the fstab, so the call throws before
  // running any command.
  EXPECT_THROW(set_fstab("10.0.0.3", "/home/quorvane/vod-cloud-3\n/dev/sda1 / ext4", "/x"),
               std::invalid_argument);
  EXPECT_TRUE(world.argvs().empty());
  // An empty field means clean-up.
  set_fstab("10.0.0.3", "", "/home/quorvane/vod");
  // The clean-up call prints only its removal line.
  EXPECT_EQ(world.console.lines(), Lines{"[NFS-CLIENT] - Removendo informação do /etc/fstab"});
}

}  // namespace
}  // namespace qvn::vod::nfs
