// The vodnode binary as an operator runs it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "tests/fixtures/child_vectors.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/silent_peer.hpp"
#include "tests/fixtures/tcp_sockets.hpp"
#include "tests/fixtures/temp_root.hpp"
#include "tests/fixtures/vodnode_process.hpp"
#include "tests/vod/media_db.hpp"

extern char** environ;

namespace qvn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing::first_answer;
using testing::Vodnode;

// A node serving on a free port from a fresh root whose vod.json names an
// upstream that refuses connections.
struct ServedNode {
  struct Root : testing::TempRoot {
    Root() { write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})"); }
  };
  // Declared before `port` and `node`: members start in declaration order, so vod.json is written
  // and the port chosen before `Vodnode` launches the process.
  Root root;
  const int port = testing::free_port();
  // Every test here passes `--root` ahead of the subcommand. The listen address is the loopback
  // port chosen above.
  Vodnode node{
      {"--root", root.dir().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(port)},
      root.dir()};
};

// A request the node cannot route must still get a JSON body carrying "message". A SIGTERM
// afterwards must end the process with status zero.
TEST(Vodnode, ServesJsonErrorsAndStopsCleanlyOnSigterm) {
  ServedNode served;
  // The structured binding gives references to the three members of `served`, so `node` here is
  // the same object `served` owns.
  auto& [root, port, node] = served;
  ASSERT_TRUE(node.started());

  // The assertion stops the test before the body is parsed when no answer came, and it reports the
  // node's stderr.
  auto res = first_answer(port);
  ASSERT_TRUE(res) << "server never answered; stderr: " << node.stderr_text();
  EXPECT_EQ(res->status, 404);
  // `parse` throws on a body that is not JSON, which fails the test.
  auto body = nlohmann::json::parse(res->body);
  EXPECT_TRUE(body.contains("message"));

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.stderr_text();
}

// Each row launches the binary once with its own arguments and environment. The row must give a
// non-zero exit and a stderr containing its error text.
TEST(Vodnode, RefusesBadCommandLinesWithAClearError) {
  testing::TempRoot root;
  const std::string dir = root.dir().string();
  // One message covers every bad listen value: a host that is not a loopback address, a port that
  // is not a number, or a port out of range.
  const std::string listen_error = "--listen must be HOST:PORT on a loopback address";
  // A real free port, so the listen rows fail on their host part alone.
  const std::string any_port = std::to_string(testing::free_port());
  // Rows that set an environment variable expect the matching option's name in the error. For
  // example, VOD_BROKER_PORT=70000 is reported as --broker-port, so a value from the environment
  // is checked like the option.
  struct Case {
    std::vector<std::string> args;
    // Entries take the form NAME=VALUE and are added to the child's environment.
    std::vector<std::string> env;
    std::string error;  // part of standard error
  } cases[] = {
      {{}, {}, "A subcommand is required"},
      {{"no-such-command"}, {}, "A subcommand is required"},
      {{"--root", dir, "settings"}, {}, "action is required"},
      {{"--root", dir, "serve", "--listen", "nonsense"}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "0.0.0.0:" + any_port}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "[::]:" + any_port}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "192.168.1.1:" + any_port}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "example.com:" + any_port}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "127.0.0.1:port"}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "127.0.0.1:65536"}, {}, listen_error},
      {{"--root", dir, "serve", "--listen", "127.0.0.1:-1"}, {}, listen_error},
      {{"--root", dir, "serve", "--threads", "1"}, {}, "--threads"},
      {{"--root", dir, "serve", "--answer-budget-mb", "8"}, {}, "--answer-budget-mb"},
      {{"--root", dir, "serve", "--answer-budget-mb", "lots"}, {}, "--answer-budget-mb"},
      {{"--root", dir, "migrate"}, {"VOD_BROKER_PORT=abc"}, "--broker-port"},
      {{"--root", dir, "migrate"}, {"VOD_BROKER_PORT=70000"}, "--broker-port"},
      {{"--root", dir, "migrate", "--broker-port", "x"}, {}, "--broker-port"},
      {{"--root", dir, "migrate"}, {"VOD_API_URL=ftp://127.0.0.1"}, "--api-url"},
      // A query or fragment would end up ahead of every path the node adds.
      {{"--root", dir, "migrate", "--api-url", "http://127.0.0.1:" + any_port + "/vod/x?"},
       {},
       "--api-url"},
      {{"--root", dir, "migrate"}, {"VOD_API_URL=http://127.0.0.1:6000?a=1"}, "--api-url"},
      {{"--root", dir, "migrate", "--api-url", "http://127.0.0.1:6000/#top"}, {}, "--api-url"},
      {{"--root", dir, "migrate"}, {"VOD_MESSAGE_URL=127.0.0.1:6002"}, "--message-url"},
      // No port it could reach, no user part, no host.
      {{"--root", dir, "migrate", "--api-url", "http://127.0.0.1:99999"}, {}, "--api-url"},
      {{"--root", dir, "migrate", "--api-url", "http://127.0.0.1:"}, {}, "--api-url"},
      {{"--root", dir, "migrate", "--api-url", "http://user@127.0.0.1:6000"}, {}, "--api-url"},
      {{"--root", dir, "migrate", "--api-url", "http://:6000/"}, {}, "--api-url"},
      {{"--root", dir, "migrate"}, {"VOD_MESSAGE_URL=http://[::1]x/m"}, "--message-url"},
      {{"--root", dir, "migrate"}, {"VOD_OUTBOUND_TIMEOUT=soon"}, "--outbound-timeout"},
      {{"--root", dir, "migrate", "--outbound-timeout", "-1"}, {}, "--outbound-timeout"},
  };
  // Every row runs in the same root. `started()` only shows that the process was launched; the
  // refusal shows in the exit status and stderr.
  for (const auto& c : cases) {
    Vodnode node(c.args, root.dir(), c.env);
    ASSERT_TRUE(node.started());
    // This labels a failing row with both its arguments and its environment.
    const std::string what = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    // Only a non-zero status is required, not a particular code.
    EXPECT_NE(node.wait(), 0) << what;
    EXPECT_THAT(node.stderr_text(), HasSubstr(c.error)) << what;
  }
}

TEST(Vodnode, SettingsComeFromTheEnvironmentUnlessGivenAsOptions) {
  // VOD_ROOT decides where migrate creates the media database.
  testing::TempRoot env_root;
  testing::TempRoot option_root;
  {
    // No `--root` is given, so VOD_ROOT alone decides where migrate creates media.db.
    Vodnode node({"migrate"}, env_root.dir(), {"VOD_ROOT=" + env_root.dir().string()});
    ASSERT_TRUE(node.started());
    EXPECT_EQ(node.wait(), 0) << node.stderr_text();
  }
  {
    // Here VOD_ROOT names a directory `elsewhere`, but `--root` wins. The check below confirms
    // that directory was never created.
    Vodnode node({"--root", option_root.dir().string(), "migrate"}, option_root.dir(),
                 {"VOD_ROOT=" + env_root.dir().string() + "/elsewhere"});
    ASSERT_TRUE(node.started());
    EXPECT_EQ(node.wait(), 0) << node.stderr_text();
  }
  EXPECT_TRUE(std::filesystem::exists(env_root.at("/var/db/vod/media.db")));
  EXPECT_TRUE(std::filesystem::exists(option_root.at("/var/db/vod/media.db")));
  EXPECT_FALSE(std::filesystem::exists(env_root.dir() / "elsewhere"));
}

// The node exits zero when the notice reached the message server, even though that server answers
// 500. It exits 1 when no connection could be made.
TEST(Vodnode, ContentRebaseExitsZeroOnlyWhenTheNoticeWasSent) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
  testing::FakeHttpServer messages;
  // Every notice is answered 500, so an exit of zero in the first row shows that the answer's
  // status is not what decides the exit.
  messages.on("POST", "/message/update_info_vods", testing::FakeAnswer{500, "{}"});
  // A free port with no listener, so the notice's connection is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/m";
  struct Case {
    std::string url;
    std::string action;
    int exit;
    std::size_t notices;
  } cases[] = {
      {messages.url() + "/message/update_info_vods", "rebase", 0, 1},
      {messages.url() + "/message/update_info_vods", "Rebase", 0, 0},
      {closed, "rebase", 1, 0},
  };
  // The second row shows that "Rebase" is not taken as "rebase": the node still exits zero but
  // sends no notice.
  for (const auto& c : cases) {
    // Cleared on each pass, so the request count belongs to this row alone.
    messages.clear();
    Vodnode node({"--root", root.dir().string(), "--message-url", c.url, "content", c.action},
                 root.dir());
    ASSERT_TRUE(node.started());
    EXPECT_EQ(node.wait(), c.exit) << c.action << " " << c.url << node.stderr_text();
    EXPECT_EQ(messages.requests().size(), c.notices) << c.action;
    // Any failing run must report through stderr with the "vodnode content: " prefix.
    if (c.exit) {
      EXPECT_THAT(node.stderr_text(), HasSubstr("vodnode content: ")) << c.url;
    }
  }
}

TEST(Vodnode, ServeWithoutVodJsonExitsNamingTheFile) {
  testing::TempRoot root;
  // The first pass runs with no vod.json at all. The second writes one with a host but no port.
  // The order matters, because a file written in a pass stays there for later passes.
  for (const char* content : {"", "{\"host\": \"h\"}"}) {
    if (*content) root.write("/usr/local/etc/vod/vod.json", content);
    Vodnode node({"--root", root.dir().string(), "serve", "--listen",
                  "127.0.0.1:" + std::to_string(testing::free_port())},
                 root.dir());
    ASSERT_TRUE(node.started());
    // The status must be exactly 1, and stderr must name the file.
    EXPECT_EQ(node.wait(), 1) << content;
    EXPECT_THAT(node.stderr_text(), HasSubstr("vod.json")) << content;
  }
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Ten connections each hold a half-sent request head. SIGTERM must still end the node with status
// zero, without waiting for those heads to finish.
TEST(Vodnode, SigtermIsPromptWithSlowClientsConnected) {
  ServedNode served;
  auto& [root, port, node] = served;
  ASSERT_TRUE(node.started());
  auto res = first_answer(port);
  ASSERT_TRUE(res) << "server never answered; stderr: " << node.stderr_text();

  // Ten clients each sending a request head one byte every 500 ms: every
  // byte well within the read time-out, the head never finished, for ten
  // minutes unless the test ends it.
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    // `connect_loopback` gives a socket descriptor; a negative value means the connect failed.
    slow.push_back(testing::connect_loopback(port));
    ASSERT_GE(slow.back(), 0);
    // The head stops inside a header value and never sends the blank line that would end it.
    const std::string head = "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  // 1200 rounds of 500 ms come to 600 s, the ten minutes named above. `done` cuts this short.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 1200 && !done; ++round) {
      std::this_thread::sleep_for(500ms);
      // With MSG_NOSIGNAL, a send on a connection the node has closed fails with EPIPE instead of
      // raising SIGPIPE in the test.
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
    }
  });
  // The server has taken every connection.
  EXPECT_TRUE(testing::eventually([&] { return testing::accepted_connections(port) >= 10; }));

  // Ends by itself, long before the dribble would.
  node.signal(SIGTERM);
  // The node is waited on before `done` is set, so it has to end while the trickle is still
  // sending.
  const int status = node.wait();
  done = true;
  trickle.join();
  // The sockets are closed only after the join, so the trickle thread never sends on a closed
  // descriptor.
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(status, 0) << node.stderr_text();
}

// SIGTERM while one POST /schedules stores a list whose whole write takes
// far longer than the stop may (each item is looked up, inserted and
// committed on its own): the node ends between two items, keeps every item
// it committed, and does not answer the list as stored.
TEST(Vodnode, SigtermEndsABulkWriteBetweenItems) {
  ServedNode served;
  auto& [root, port, node] = served;
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(first_answer(port)) << node.stderr_text();

  // The items run from vod_id "n0" to "n299999", each with title "t". The list is far too long to
  // store in full within the ten seconds allowed below.
  constexpr int kItems = 300000;
  std::string body = R"({"schedules": [)";
  for (int i = 0; i < kItems; ++i)
    body += (i ? ", " : "") + std::string(R"({"vod_id": "n)") + std::to_string(i) +
            R"(", "title_metadata": "t"})";
  body += "]}";
  // The POST runs on its own connection. Its time-outs are kPatience, so the client does not give
  // up before the node does.
  auto posting = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(testing::kPatience);
    client.set_write_timeout(testing::kPatience);
    return client.Post("/schedules", body, "application/json");
  });
  httplib::Client probe("127.0.0.1", port);
  probe.set_read_timeout(testing::kPatience);
  // This reads the count from GET /schedules/count, or gives -1 when no 200 answer came. `stoll`
  // throws on a body that is not a number.
  auto stored = [&] {
    auto res = probe.Get("/schedules/count");
    return res && res->status == 200 ? std::stoll(res->body) : -1;
  };
  // At least 100 stored rows means SIGTERM lands partway through the list.
  ASSERT_TRUE(testing::eventually([&] { return stored() >= 100; })) << node.stderr_text();

  const auto signalled = std::chrono::steady_clock::now();
  node.signal(SIGTERM);
  const int status = node.wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << node.stderr_text();
  EXPECT_LT(took, 10s);
  const auto answer = posting.get();
  // The answer may be absent if the connection simply closed. When it is present, it must be a 503
  // whose JSON has status "503", not a success.
  if (answer) {
    EXPECT_EQ(answer->status, 503) << answer->body;
    EXPECT_THAT(answer->body, HasSubstr(R"("status":"503")"));
  }

  // The rows stored are the list's first items, one each, in order.
  auto sql = [&](const std::string& statement) {
    // Output is captured so each statement's printed result can be compared as text.
    platform::process::Options options;
    options.capture_output = true;
    return platform::process::RealRunner()
        .run({"sqlite3", root.at("/var/db/vod/media.db").string(), statement}, options)
        .output;
  };
  // sqlite3 prints "ok" when the database file is not damaged.
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  // The query prints 1 only if every condition holds. Some rows are stored but not all of them.
  // count equals max(id), so ids have no gaps. Every row with id k has vod_id 'n' joined with k-1
  // (id 1 holds "n0") and status WAITING.
  const std::string rows =
      sql("SELECT count(*) > 0 AND count(*) < " + std::to_string(kItems) +
          " AND count(*) = max(id) AND sum(vod_id = 'n' || (id - 1) AND status = 'WAITING') = "
          "count(*) FROM schedules");
  EXPECT_EQ(rows, "1\n");
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// A node serving with two request threads, a real level-9 broker and an
// upstream catalogue that refuses connections. Its own API is reached
// through `api_host`; its root is `root` (with vod.json written there), or
// one of its own.
class BusyNode {
 public:
  // `own_root_` is declared before `root_`, so it exists before `root_` binds to it when no root
  // is passed. `broker_` comes before `node_`, so its port is known when the node's environment is
  // built. Reordering these members would break both.
  explicit BusyNode(const testing::TempRoot* root = nullptr,
                    const std::string& api_host = "127.0.0.1")
      : own_root_(root ? std::nullopt : std::make_optional<Root>()),
        root_(root ? *root : *own_root_),
        port_(testing::free_port()),
        broker_(std::string(kSecret) + "9"),
        node_({"--root", root_.dir().string(), "serve", "--threads", "2", "--listen",
               "127.0.0.1:" + std::to_string(port_)},
              root_.dir(), testing::served_env(port_, broker_.port(), kSecret, api_host)) {}

  // Static, so a caller that supplies its own root can write the same vod.json before constructing
  // BusyNode.
  static void write_vod_json(const testing::TempRoot& root) {
    root.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
  }

  int port() const { return port_; }
  Vodnode& node() { return node_; }

  // DELETE /vod/<name> on a connection of its own: the status, or -1 when
  // no answer came within `limit`.
  int delete_vod(const std::string& name, std::chrono::seconds limit = testing::kPatience) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(testing::kPatience);
    client.set_read_timeout(limit);
    auto res = client.Delete("/vod/" + name);
    return res ? res->status : -1;
  }

 private:
  static constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyz0123456789a";
  struct Root : testing::TempRoot {
    Root() { write_vod_json(*this); }
  };
  std::optional<Root> own_root_;
  const testing::TempRoot& root_;
  int port_;
  testing::RedisServer broker_;
  Vodnode node_;
};

// Fifty deletions arrive at once at a node with two request threads. Each must get an answer, and
// the node must keep serving.
TEST(Vodnode, ConcurrentDeletionsOnTwoThreadsAreAllAnswered) {
  BusyNode busy;
  ASSERT_TRUE(busy.node().started());
  ASSERT_TRUE(first_answer(busy.port())) << busy.node().stderr_text();

  constexpr int kDeletions = 50;
  std::vector<std::future<int>> deletions;
  for (int i = 0; i < kDeletions; ++i) {
    deletions.push_back(std::async(
        std::launch::async, [&, i] { return busy.delete_vod("missing-" + std::to_string(i)); }));
  }
  int not_found = 0;
  for (auto& deletion : deletions) {
    const int status = deletion.get();
    // Unknown names, or the answer of a node too busy to take the connection.
    EXPECT_TRUE(status == 404 || status == 503) << status;
    not_found += status == 404;
  }
  // At least one deletion must have reached the node's handler rather than being shed.
  EXPECT_GT(not_found, 0);
  // And the node still answers afterwards.
  EXPECT_EQ(busy.delete_vod("after"), 404);
  busy.node().signal(SIGTERM);
  EXPECT_EQ(busy.node().wait(), 0) << busy.node().stderr_text();
}

TEST(Vodnode, SigtermDuringADeletionBurstEndsWithinSeconds) {
  BusyNode busy;
  ASSERT_TRUE(busy.node().started());
  ASSERT_TRUE(first_answer(busy.port())) << busy.node().stderr_text();

  // A bulk deletion of many names runs in the node's own worker, while
  // clients send single deletions of their own.
  std::string names = "[";
  for (int i = 0; i < 20000; ++i)
    names += (i ? ", " : "") + std::string("{\"vod_id\": \"n") + std::to_string(i) + "\"}";
  names += "]";
  httplib::Client client("127.0.0.1", busy.port());
  client.set_read_timeout(testing::kPatience);
  // The bulk request must be accepted with 200 before the burst starts, so the node's worker is
  // busy when SIGTERM comes.
  auto bulk = client.Post("/vods", names, "application/json");
  ASSERT_TRUE(bulk);
  ASSERT_EQ(bulk->status, 200) << bulk->body;

  std::vector<std::future<int>> deletions;
  for (int i = 0; i < 50; ++i) {
    deletions.push_back(std::async(
        std::launch::async, [&, i] { return busy.delete_vod("burst-" + std::to_string(i)); }));
  }
  // The burst has reached the node.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::accepted_connections(busy.port()) > 0 ||
           deletions.front().wait_for(0s) == std::future_status::ready;
  }));
  busy.node().signal(SIGTERM);
  const int status = busy.node().wait();
  // This waits until every client has its result before the node's status is checked. The lambdas
  // capture `busy` by reference.
  for (auto& deletion : deletions) deletion.wait();
  EXPECT_EQ(status, 0) << busy.node().stderr_text();
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Each malformed Content-Length must get a 400 status line, and engine.yml must stay byte for byte
// as written.
TEST(Vodnode, MalformedContentLengthLeavesEngineSettingsAsTheyAre) {
  testing::TempRoot root;
  root.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
  const std::string settings = "iface: 10.0.0.1\nmode: edge\norigin: old.example\n";
  root.write("/usr/local/etc/vod/engine.yml", settings);
  const int port = testing::free_port();
  Vodnode node(
      {"--root", root.dir().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(port)},
      root.dir());
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(first_answer(port)) << node.stderr_text();

  // The four values are non-numeric, numeric with trailing junk, negative and empty.
  for (const char* length : {"abc", "12abc", "-5", ""}) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The ten-second receive time-out keeps each read on this socket from blocking for ever if the
    // node leaves the connection open.
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request = std::string("POST /engine HTTP/1.1\r\nHost: x\r\n") +
                                "Content-Type: application/json\r\nContent-Length: " + length +
                                "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = testing::read_to_end(fd);
    ::close(fd);
    // `rfind` from position 0 is a prefix test: the answer must begin with this status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << length << ": " << answer;
    EXPECT_EQ(root.read("/usr/local/etc/vod/engine.yml"), settings) << length;
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.stderr_text();
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// The node's own API named by a host name that resolves to the address it
// listens on.
class OwnApiByName : public testing::MediaDbTest {
 protected:
  // This stores a vod row under the given id, plus a COMPLETED schedule keyed by the vod's name,
  // and commits both.
  void store_scheduled(const std::string& name, long long id) {
    session().exec("INSERT INTO vod (id, name, path, size, available) VALUES (?, ?, ?, 1, 1)", id,
                   name, "/p/" + name);
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'COMPLETED')",
        name);
    session().commit();
  }
  // The dereference assumes the query yields a value, as a count always does.
  long long rows(const char* sql, const std::string& name) {
    return *session().scalar(sql, name).as<long long>();
  }
};

TEST_F(OwnApiByName, DeletionBurstKeepsNoScheduleOfADeletedVod) {
  // vod.json is written into the fixture's root before BusyNode runs a node there.
  BusyNode::write_vod_json(root_);
  constexpr int kVods = 16;
  // The ids run from 1 to 16, one per name "burst-0" to "burst-15".
  for (int i = 0; i < kVods; ++i) store_scheduled("burst-" + std::to_string(i), i + 1);
  db().remove_sessions();

  // The node runs on the fixture's database, with its own API named "localhost" instead of an
  // address.
  BusyNode busy(&root_, "localhost");
  ASSERT_TRUE(busy.node().started());
  ASSERT_TRUE(first_answer(busy.port())) << busy.node().stderr_text();
  std::vector<std::future<int>> deletions;
  for (int i = 0; i < kVods; ++i) {
    deletions.push_back(std::async(
        std::launch::async, [&, i] { return busy.delete_vod("burst-" + std::to_string(i)); }));
  }
  int deleted = 0;
  for (int i = 0; i < kVods; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    const int status = deletions[i].get();
    // Deleted, or the connection shed before anything was touched.
    EXPECT_TRUE(status == 200 || status == 503) << name << ": " << status;
    const bool vod_gone = rows("SELECT count(*) FROM vod WHERE name = ?", name) == 0;
    // A 200 must mean the vod row is gone, and a 503 must leave it in place.
    EXPECT_EQ(vod_gone, status == 200) << name;
    if (vod_gone) {
      ++deleted;
      // Once a vod is deleted, no schedule may still name it.
      EXPECT_EQ(rows("SELECT count(*) FROM schedules WHERE vod_id = ?", name), 0) << name;
    }
  }
  EXPECT_GT(deleted, 0);
  busy.node().signal(SIGTERM);
  EXPECT_EQ(busy.node().wait(), 0) << busy.node().stderr_text();
}

TEST(Vodnode, SigtermEndsARequestWaitingOnASilentPeerWithItsConnectionError) {
  testing::TempRoot root;
  testing::SilentPeer upstream;
  // The upstream in vod.json is the silent peer, which accepts requests and never answers them.
  root.write("/usr/local/etc/vod/vod.json",
             R"({"host": "127.0.0.1", "port": )" + std::to_string(upstream.port()) + "}");
  const int port = testing::free_port();
  Vodnode node(
      {"--root", root.dir().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(port)},
      root.dir());
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(first_answer(port)) << node.stderr_text();

  auto waiting = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    // The client waits 60 s, longer than any wait below, so the answer it gets comes from the node
    // stopping.
    client.set_read_timeout(60, 0);
    return client.Get("/vods/verify/available");
  });
  // The node's request waits at the peer, which never answers.
  EXPECT_TRUE(testing::eventually([&] { return upstream.unread_requests() == 1; }));
  // The client still has no answer, so the node is waiting on the peer.
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered without the peer";

  // Ends by itself, though the peer never answers.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.stderr_text();

  // After the node exits, the client must have its answer within kPatience.
  ASSERT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
  const auto answer = waiting.get();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, 500);
  const auto body = nlohmann::json::parse(answer->body);
  EXPECT_EQ(body.at("status"), "500");
  const std::string message = body.at("message");
  // The message must start with "connection " and name the request that was cut off, as "GET "
  // followed by the peer's URL and "/".
  EXPECT_EQ(message.rfind("connection ", 0), 0u) << message;
  EXPECT_THAT(message, HasSubstr("GET " + upstream.url() + "/")) << message;
}

}  // namespace
}  // namespace qvn
