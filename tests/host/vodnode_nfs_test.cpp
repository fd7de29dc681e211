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
  std::string output;  // standard output and error together
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs vodnode with `args` (VOD_* variables removed) and `input` on its
// standard input.
Outcome vodnode(const std::vector<std::string>& args, const std::string& input = "") {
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

TEST(VodnodeNfs, ChooseShowsThePeersAndRefusesAnEntryThatIsNoNumber) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/engine.yml", "origin: 127.0.0.1\n");
  testing::FakeHttpServer peers;
  peers.on("GET", "/vod-cdns",
           testing::FakeAnswer{200, R"([{"id": 3, "ip": "10.0.0.3", "name": "peer-3"}])"});
  const Outcome outcome = vodnode({"--root", root.dir().string(), "--peer-list-host",
                                   "127.0.0.1:" + std::to_string(peers.port()), "nfs", "choose"},
                                  "abc\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output,
            "\n[NFS-CLIENT] - Origin IP:   127.0.0.1\n\n[NFS-CLIENT] - Peer List:\n"
            "[NFS-CLIENT] - ID: 3   Name: peer-3  IP: 10.0.0.3\n\n"
            "[NFS-CLIENT] - Informe o ID do peer que deseja utilizar: \n"
            "[NFS-CLIENT] - Informe um ID válido, conforme a lista acima.\n");
}

}  // namespace
}  // namespace qvn
