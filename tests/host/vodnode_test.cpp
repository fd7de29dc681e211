// The vodnode binary as an operator runs it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_root.hpp"

extern char** environ;

namespace qvn {
namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

pid_t spawn(std::vector<std::string> args) {
  args.insert(args.begin(), VODNODE_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Vodnode, ServesJsonErrorsAndStopsCleanlyOnSigterm) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
  const int port = free_port();
  pid_t pid = spawn({"--root", root.dir().string(), "serve", "--listen",
                     "127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(pid, 0);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  auto res = client.Get("/nothing");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res = client.Get("/nothing");
  }
  ASSERT_TRUE(res) << "server never answered";
  EXPECT_EQ(res->status, 404);
  auto body = nlohmann::json::parse(res->body);
  EXPECT_TRUE(body.contains("message"));

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(Vodnode, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"no-such-command"}},
      {{"settings"}},
      {{"serve", "--listen", "nonsense"}},
  };
  for (const auto& c : cases) {
    pid_t pid = spawn(c.args);
    ASSERT_GT(pid, 0);
    EXPECT_NE(wait_exit(pid), 0) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace qvn
