// `vodnode nfs ...` as an operator runs it: exit statuses and the lines it
// prints, for the cases that end before any command changes the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn {
namespace {

struct Outcome {
  int status;
  // Holds stderr and stdout interleaved, because the command line merges them with 2>&1.
  std::string output;  // standard output and error together
};

// Wraps `text` in single quotes for the shell, turning each ' into '\''. For example, it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs vodnode with `args` (VOD_* variables removed) and `input` on its
// standard input.
Outcome vodnode(const std::vector<std::string>& args, const std::string& input = "") {
  // env -u unsets these three variables for the child only; everything else is inherited.
  std::string line =
      "env -u VOD_PEER_LIST_HOST -u VOD_PEER_METRIC_PORT -u VOD_ROOT " + quoted(VODNODE_BINARY);
  for (const auto& a : args) line += " " + quoted(a);
  line += " 2>&1";
  platform::process::RealRunner runner;
  platform::process::Options options;
  options.capture_output = true;
  options.input = input;
  const auto result = runner.shell(line, options);
  return {result.exit_status, result.output};
}

// The fake peer list holds one peer, id 3. Each case must exit non-zero and print its line
// somewhere in its output. Mounting 9 fails because only 3 is listed, and mounting 3 without
// --peer-list-host fails for lack of a host.
TEST(VodnodeNfs, CommandsThatStopBeforeMountingExitOneWithTheirLine) {
  testing::TempRoot root;
  testing::FakeHttpServer peers;
  peers.on("GET", "/vod-cdns",
           testing::FakeAnswer{200, R"([{"id": 3, "ip": "10.0.0.3", "name": "peer-3"}])"});
  const std::string dir = root.dir().string();
  const std::string host = "127.0.0.1:" + std::to_string(peers.port());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string line;  // part of the output
  };
  const std::vector<Case> cases = {
      {{"--root", dir, "nfs", "choose"}, "", "Error on get origin ip: "},
      {{"--root", dir, "--peer-list-host", host, "nfs", "mount", "9"},
       "",
       "vodnode nfs: peer 9 is not in the peer list"},
      {{"--root", dir, "--peer-list-host", host, "nfs", "mount", "x"},
       "",
       "vodnode nfs: PEER_ID must be a whole number"},
      {{"--root", dir, "nfs", "mount", "3"}, "", "vodnode nfs: no peer-list host configured"},
      {{"--root", dir, "nfs", "remount"}, "", "remount not in"},
      {{"--root", dir, "--peer-list-host", "a b", "nfs", "doctor"}, "", "--peer-list-host"},
      {{"--root", dir, "--peer-metric-port", "0", "nfs", "doctor"}, "", "--peer-metric-port"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = vodnode(c.args, c.input);
    SCOPED_TRACE(::testing::PrintToString(c.args) + "\n" + outcome.output);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.output.find(c.line), std::string::npos);
  }
}

TEST(VodnodeNfs, ChooseShowsThePeersAndRefusesAnInvalidOrUnlistedEntry) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/engine.yml", "origin: 127.0.0.1\n");
  testing::FakeHttpServer peers;
  peers.on("GET", "/vod-cdns",
           testing::FakeAnswer{200, R"([{"id": 3, "ip": "10.0.0.3", "name": "peer-3"}])"});
  // The dialogue shows the origin from engine.yml and the one listed peer, then prompts without a
  // newline, so each case's output follows directly.
  const std::string dialogue =
      "\n[NFS-CLIENT] - Origin IP:   127.0.0.1\n\n[NFS-CLIENT] - Peer List:\n"
      "[NFS-CLIENT] - ID: 3   Name: peer-3  IP: 10.0.0.3\n\n"
      "[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: ";
  struct Case {
    std::string input;
    std::string output;  // after the dialogue
  };
  const std::vector<Case> cases = {
      {"abc\n",
       "\n[NFS-CLIENT] - Informe um ID válido, conforme a lista acima.\n"
       "vodnode nfs: the peer id must be a whole number, not 'abc'\n"},
      {"9\n",
       "[NFS-CLIENT] - O ID não consta na lista de peers disponível para uso.\n"
       "vodnode nfs: peer 9 is not in the peer list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome outcome = vodnode({"--root", root.dir().string(), "--peer-list-host",
                                     "127.0.0.1:" + std::to_string(peers.port()), "nfs", "choose"},
                                    c.input);
    // Both refusals exit with exactly 1, and the whole output must match character for character.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, dialogue + c.output);
  }
}

// Only `nfs mount` takes a PEER_ID: any other action with an argument is a
// usage error, refused before it runs anything.
TEST(VodnodeNfs, ExtraArgumentsAreRefusedWithTheUsage) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/engine.yml", "origin: 127.0.0.1\n");
  const std::string dir = root.dir().string();
  // The exit status of the other usage errors of this command.
  const Outcome extra = vodnode({"--root", dir, "nfs", "mount", "3", "4"});
  ASSERT_GT(extra.status, 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"umount", "5"}, {"choose", "5"}, {"doctor", "x"}}) {
    std::vector<std::string> line = {"--root", dir, "nfs"};
    line.insert(line.end(), args.begin(), args.end());
    const Outcome outcome = vodnode(line);
    SCOPED_TRACE(::testing::PrintToString(args) + "\n" + outcome.output);
    EXPECT_EQ(outcome.status, extra.status);
    // args[1] is the extra argument, for example "5".
    EXPECT_NE(outcome.output.find("The following argument was not expected: " + args[1]),
              std::string::npos);
    EXPECT_NE(outcome.output.find("nfs mount [PEER_ID] | nfs umount | nfs choose | nfs doctor"),
              std::string::npos);
    // Nothing of the action ran.
    EXPECT_EQ(outcome.output.find("NFS-"), std::string::npos);
    EXPECT_EQ(outcome.output.find("MOUNT-DOCTOR"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvn
