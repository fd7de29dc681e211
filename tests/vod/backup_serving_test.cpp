// Serving the backup archive under load, over real HTTP on loopback: the
// archiving tools are recorded (gzip made slow on demand), the archive file
// is real. Many backups waiting for each other must not hold back other
// routes, and the archive goes out whole whatever Range says.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace rest = platform::rest;
using namespace std::chrono_literals;
using qvn::testing::eventually;

// A route that only answers "pong", used to show the server still serves other paths while backups
// wait.
class Ping : public rest::Resource {
 public:
  rest::Response get(const rest::Request&) override { return rest::Response::json("pong"); }
};

// A fixed 2048-byte pattern with non-text bytes, NUL among them, so comparing bodies catches
// truncation or text conversion; 2048 is also the Content-Length the tests expect.
std::string archive_bytes() {
  std::string bytes(2048, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

class BackupServing : public ::testing::Test {
 protected:
  // The fixed clock gives the archive name a known timestamp, checked later in
  // Content-Disposition. The node files and the vod directories exist before the module is reset,
  // and the runner script and server come after.
  void SetUp() override {
    using namespace std::chrono;
    platform::clock::set_fixed(
        time_point_cast<microseconds>(sys_days{year{2024} / 1 / 31} + 23h + 59min + 59s));
    root.write("/etc/qvn/node.uuid", "node-1\n");
    root.write("/usr/local/etc/vod/engine.yml", "iface: 192.0.2.7\n");
    fs::create_directories(root.at("/var/db/vod"));
    fs::create_directories(root.at("/var/backups/vod"));
    reset_for_tests();
    // gzip "compresses" by writing the archive, once the gate is open.
    runner->set_script([this](const process::RecordingRunner::Call& call) {
      if (call.argv.at(0) == "gzip") {
        std::unique_lock lock(mutex);
        ++in_gzip;
        changed.notify_all();
        changed.wait_for(lock, 60s, [this] { return open; });
        std::ofstream(*call.cwd / (call.argv.at(1) + ".gz"), std::ios::binary) << archive_bytes();
      }
      return process::Result{};
    });
    rest::ServerOptions options;
    // Port 0 lets the system pick a free port; server->port() reads the one chosen.
    options.port = 0;
    server = std::make_unique<rest::Server>(options);
    server->router().add(rest::route<Backup>("/backup"));
    server->router().add(rest::route<Ping>("/ping"));
    server->start();
  }
  void TearDown() override {
    // Opening the gate before stopping lets gzip calls still blocked return, so their request
    // threads can finish and stop does not wait on them.
    release();
    server->stop();
    platform::clock::set_fixed(std::nullopt);
  }

  void release() {
    // Setting open under the mutex before notify_all means a waiter cannot check the flag, miss
    // the wake-up and sleep the full 60s.
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }

  httplib::Client client() const {
    // A new client per call, with kPatience time-outs, so a server that stops answering fails the
    // test rather than hanging it.
    httplib::Client c("127.0.0.1", server->port());
    c.set_connection_timeout(testing::kPatience);
    c.set_read_timeout(testing::kPatience);
    return c;
  }

  qvn::testing::TempRoot root;
  qvn::testing::ScopedRecordingRunner runner;
  std::unique_ptr<rest::Server> server;
  std::mutex mutex;
  std::condition_variable changed;
  // Number of gzip calls begun; guarded by mutex, like open.
  int in_gzip = 0;
  // The gate gzip waits on; once true it stays open for the rest of the test.
  bool open = false;
};

// One hundred concurrent backups: the test waits until exactly one gzip is running and the server
// has at least one thread per backup. Then /ping must still answer 200 while in_gzip stays 1, so
// the other backups are waiting before gzip rather than inside it.
TEST_F(BackupServing, WaitingBackupsDoNotHoldBackOtherRoutes) {
  // More backups than the old fixed pool had threads: one archiving, the
  // rest waiting for it.
  constexpr int kBackups = 100;
  std::vector<std::future<httplib::Result>> backups;
  for (int i = 0; i < kBackups; ++i)
    backups.push_back(std::async(std::launch::async, [this] { return client().Get("/backup"); }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::kPatience, [this] { return in_gzip == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return server->threads() >= kBackups; })) << server->threads();

  auto res = client().Get("/ping");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(in_gzip, 1);  // the others still wait for the first
  }

  release();
  // After release, each backup must finish within 60s with status 200 and the full archive.
  for (auto& backup : backups) {
    ASSERT_EQ(backup.wait_for(60s), std::future_status::ready);
    auto answer = backup.get();
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body == archive_bytes());
  }
}

// The gate opens first, so gzip never blocks here.
TEST_F(BackupServing, ArchiveIsSentWholeWhateverRangeSays) {
  release();
  // Builds "bytes=0-0,1-1,...,39-39", forty single-byte ranges. With one plain range and one
  // unparsable range, all three must get the whole archive with status 200, not a partial answer.
  std::string forty = "bytes=";
  for (int i = 0; i < 40; ++i)
    forty += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  for (const std::string& range : {forty, std::string("bytes=0-9"), std::string("bytes=x")}) {
    auto res = client().Get("/backup", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/gzip");
    // The attachment name is the node name, ".vod.", the fixed clock's timestamp and ".tar.gz".
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=" + node_name() + ".vod.20240131T235959Z.tar.gz");
    EXPECT_EQ(res->get_header_value("Content-Length"), "2048");
    EXPECT_TRUE(res->body == archive_bytes()) << range;
  }
}

}  // namespace
}  // namespace qvn::vod::engine_settings
