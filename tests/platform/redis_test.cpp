/*
 * Exercises the pooled client against a live server held by the test fixture, checking results
 * both through the pool and through the fixture's cli() view of the same database. The tests cover
 * concurrent round trips, absent versus empty values, keys and values with protocol bytes in them,
 * reply kinds, piecewise reads that restart when the key changes, pipelines, database selection,
 * and failures from authentication, refused or dropped connections. Each test builds its own Pool
 * from config(), so connection state never carries from one test to the next.
 */
#include "platform/redis.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/fixtures/redis_server.hpp"

namespace qvn::platform::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// gtest builds a new fixture object for each TEST_F, so each test gets its own RedisServer member;
// the DBSIZE counts below rely on the database holding only that test's keys.
class RedisPool : public ::testing::Test {
 protected:
  // Points a Config at the fixture's port and password; db picks the logical database, so
  // config(3) lets a test check that the pool selects it.
  Config config(int db = 0) const {
    Config c;
    c.port = server_.port();
    c.password = server_.password();
    c.db = db;
    return c;
  }
  qvn::testing::RedisServer server_{"p0o1-secret-pass"};
};

TEST_F(RedisPool, RoundTripFromEightThreads) {
  Pool pool(config());
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Keys are distinct per thread and per iteration, giving 8 × 100 = 800 different keys.
        std::string key = "vod:t" + std::to_string(t) + "-" + std::to_string(i);
        std::string value = "{\"name\": \"title " + std::to_string(i) + "\"}";
        pool.set(key, value);
        if (pool.get(key) != value) ++failures[t];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  // Seen from outside the engine.
  EXPECT_EQ(server_.cli("GET vod:t7-99"), "{\"name\": \"title 99\"}");
  // 8 threads × 100 keys = 800; a smaller count would mean lost writes or key collisions.
  EXPECT_EQ(server_.cli("DBSIZE"), "800");
}

TEST_F(RedisPool, AbsentKeyIsNulloptAndDeleteCounts) {
  Pool pool(config());
  EXPECT_EQ(pool.get("vod:missing"), std::nullopt);
  pool.set("vod:a", "");
  // An empty stored value comes back as an engaged optional holding "", not as nullopt.
  EXPECT_EQ(pool.get("vod:a"), std::optional<std::string>(""));  // empty is not absent
  // del returns how many keys it removed: 1 while the key exists, 0 once it is gone.
  EXPECT_EQ(pool.del("vod:a"), 1);
  EXPECT_EQ(pool.del("vod:a"), 0);
  EXPECT_EQ(pool.get("vod:a"), std::nullopt);
}

TEST_F(RedisPool, KeysAndValuesTravelAsArguments) {
  Pool pool(config());
  // The explicit length keeps the embedded NUL and the bytes after it; the value also holds CRLF
  // and protocol-looking text, so it only round-trips if it is sent as one counted argument.
  const std::string value = std::string("a b\r\n*1\r\n$4\r\nPING\0tail", 23);
  pool.set("vod:title with spaces", value);
  EXPECT_EQ(pool.get("vod:title with spaces"), value);
  // The key is quoted for the cli; EXISTS 1 together with DBSIZE 1 shows the spaced key was stored
  // as a single key.
  EXPECT_EQ(server_.cli("EXISTS 'vod:title with spaces'"), "1");
  EXPECT_EQ(server_.cli("DBSIZE"), "1");
}

TEST_F(RedisPool, RepliesKeepTheirKinds) {
  Pool pool(config());
  // command() returns the raw reply, so a SET answers with a Status reply whose text is "OK".
  Reply status = pool.command({"SET", "files-count", "41"});
  EXPECT_EQ(status.kind, Reply::Kind::Status);
  EXPECT_EQ(status.text, "OK");

  // INCR on the string "41" gives an Integer reply holding 42.
  Reply integer = pool.command({"INCR", "files-count"});
  EXPECT_EQ(integer.kind, Reply::Kind::Integer);
  EXPECT_EQ(integer.integer, 42);

  pool.command({"RPUSH", "list", "x", "y"});
  // LRANGE 0 -1 asks for the whole list, so both pushed elements come back as String elements of
  // an Array.
  Reply array = pool.command({"LRANGE", "list", "0", "-1"});
  ASSERT_EQ(array.kind, Reply::Kind::Array);
  ASSERT_EQ(array.elements.size(), 2u);
  EXPECT_EQ(array.elements[0].kind, Reply::Kind::String);
  EXPECT_EQ(array.elements[1].text, "y");

  // A missing key is a Nil reply, not an exception.
  EXPECT_EQ(pool.command({"GET", "nothing"}).kind, Reply::Kind::Nil);

  pool.command({"SADD", "vods:minimal", "abc"});
  // sismember turns the server's membership answer into a bool.
  EXPECT_TRUE(pool.sismember("vods:minimal", "abc"));
  EXPECT_FALSE(pool.sismember("vods:minimal", "abd"));
}

// Every piece a run of read_in_pieces() pulls, joined, per run.
std::vector<std::string> pieced(Pool& pool, const std::string& key, std::size_t piece,
                                bool* found = nullptr,
                                const std::function<void(int)>& after_first_piece = {}) {
  // One entry per run: every time read_in_pieces starts the callback again, a new string is
  // appended, so a restart shows up as an extra element.
  std::vector<std::string> runs;
  // The callback gets a NextPiece function that it pulls from until the run ends; read_in_pieces
  // returns whether the key existed.
  const bool present = pool.read_in_pieces(key, piece, [&](const Pool::NextPiece& next) {
    runs.emplace_back();
    std::string part;
    bool first = true;
    // next(part) fills part and returns false once the run has no more pieces.
    while (next(part)) {
      // Each piece must hold at least one byte and no more than the requested piece size.
      EXPECT_FALSE(part.empty());
      EXPECT_LE(part.size(), piece);
      runs.back() += part;
      // The hook runs after the first piece of each run with the 1-based run number, which lets a
      // test change the value while a run is under way.
      if (first && after_first_piece) after_first_piece(static_cast<int>(runs.size()));
      first = false;
    }
  });
  // Written only when the caller asked for it.
  if (found) *found = present;
  return runs;
}

TEST_F(RedisPool, ReadInPiecesJoinsToTheStoredValue) {
  Pool pool(config());
  std::string big;
  // Several tens of kilobytes, so small piece sizes mean thousands of pieces.
  for (int i = 0; i < 5000; ++i) big += "{\"name\": \"t" + std::to_string(i) + "\"}, ";
  pool.set("big", big);
  pool.set("empty", "");
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, big.size(), big.size() + 1}) {
    SCOPED_TRACE(piece);
    // Sizes 1, 7 and 4096 split the value unevenly; size and size + 1 deliver it in a single
    // piece, with and without room to spare. Each must give exactly one run that joins to the
    // stored value.
    EXPECT_EQ(pieced(pool, "big", piece), std::vector<std::string>{big});
  }
  bool found = false;
  // An empty value still counts as present: one run with no pieces, which joins to "".
  EXPECT_EQ(pieced(pool, "empty", 16, &found), std::vector<std::string>{""});
  EXPECT_TRUE(found);
  // An absent key never calls the callback, so there are no runs and found is false.
  EXPECT_TRUE(pieced(pool, "absent", 16, &found).empty());
  EXPECT_FALSE(found);
  // The connections went back clean: nothing stays watched.
  pool.set("big", "after");
  EXPECT_EQ(pool.get("big"), "after");
}

TEST_F(RedisPool, ReadInPiecesStartsAgainWhenTheValueChangesUnderIt) {
  Pool pool(config());
  Pool writer(config());
  pool.set("k", "old value that is long");
  // Allows exactly one write from the second pool.
  int changes = 1;
  auto runs = pieced(pool, "k", 4, nullptr, [&](int) {
    // changes-- > 0 is true only on the first call (1 > 0), so only the first run is disturbed.
    if (changes-- > 0) writer.set("k", "new value");
  });
  // The first run read a mix of both values; it is read again, whole.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0], "old value that is long");
  EXPECT_EQ(runs[1], "new value");
  // A value that never holds still is read once more, whole.
  runs =
      pieced(pool, "k", 4, nullptr, [&](int run) { writer.set("k", "v" + std::to_string(run)); });
  // The test expects four runs, the last reading "v3", the value written during the third run, so
  // the write made during the fourth run does not cause a further restart.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.back(), "v3");
}

TEST_F(RedisPool, ReadInPiecesPassesOnFailures) {
  Pool pool(config());
  pool.set("k", "0123456789");
  // An exception thrown by the callback leaves read_in_pieces with its own type intact.
  EXPECT_THROW(pool.read_in_pieces("k", 3,
                                   [](const Pool::NextPiece& next) {
                                     std::string part;
                                     next(part);
                                     throw std::invalid_argument("stop");
                                   }),
               std::invalid_argument);
  pool.command({"RPUSH", "list", "a"});
  try {
    // The key holds a list, so the server answers with a WRONGTYPE error, which reaches the caller
    // as Error.
    pool.read_in_pieces("list", 3, [](const Pool::NextPiece&) {});
    FAIL() << "expected an error reply";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("WRONGTYPE"));
  }
  // After both failures the pool still reads k in full and in one run.
  EXPECT_EQ(pieced(pool, "k", 4), std::vector<std::string>{"0123456789"});
}

TEST_F(RedisPool, ErrorReplyIsAnErrorAndThePoolGoesOn) {
  Pool pool(config());
  pool.set("text", "not a number");
  try {
    // The server refuses INCR on a non-number; its error text reaches the caller as Error.
    pool.command({"INCR", "text"});
    FAIL() << "expected an error reply";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not an integer"));
  }
  // The error reply left the pool usable and the value unchanged.
  EXPECT_EQ(pool.get("text"), "not a number");
}

TEST_F(RedisPool, PipelineAnswersInOrderAndReportsAnErrorReplyAfterReadingAll) {
  Pool pool(config());
  pool.set("a", "1");
  pool.command({"HSET", "h", "f", "v"});
  // Replies come back in the order the commands were given; a Nil reply keeps its place.
  const auto replies = pool.pipeline({{"GET", "a"}, {"GET", "missing"}, {"GET", "a"}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].text, "1");
  EXPECT_EQ(replies[1].kind, Reply::Kind::Nil);
  EXPECT_EQ(replies[2].text, "1");
  try {
    // The first command fails with WRONGTYPE, but the SET after it still runs and its reply is
    // read before the Error is thrown.
    pool.pipeline({{"GET", "h"}, {"SET", "after", "x"}});
    FAIL() << "expected an error reply";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("WRONGTYPE"));
  }
  // Every reply was read: the connection stays usable and in step.
  EXPECT_EQ(pool.get("after"), "x");
  // An empty pipeline yields an empty vector.
  EXPECT_TRUE(pool.pipeline({}).empty());
}

TEST_F(RedisPool, PipelineResendsOnceAfterThePooledConnectionWasClosed) {
  Pool pool(config());
  pool.set("k", "v");
  // Kills every normal client connection, including the pool's idle one; a count other than "0"
  // shows at least one was closed.
  ASSERT_NE(server_.cli("CLIENT KILL TYPE normal"), "0");
  // The first send hits the closed connection; the pool sends the whole pipeline again once and
  // both replies arrive.
  const auto replies = pool.pipeline({{"GET", "k"}, {"GET", "k"}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].text, "v");
}

TEST_F(RedisPool, SelectsTheConfiguredDatabase) {
  // The pool selects database 3; the cli's -n option shows the key is in 3 and not in 0.
  Pool pool(config(3));
  pool.set("vod:x", "in db 3");
  EXPECT_EQ(server_.cli("-n 3 GET vod:x"), "in db 3");
  EXPECT_EQ(server_.cli("-n 0 EXISTS vod:x"), "0");
}

TEST_F(RedisPool, WrongPasswordIsAnErrorThatDoesNotShowThePassword) {
  // A wrong password and an empty one must both fail, and the message must show neither the tried
  // password nor the server's.
  for (std::string password : {"wr0ng-p4ss-zz", ""}) {
    Config c = config();
    c.password = password;
    Pool pool(c);
    try {
      pool.get("vod:x");
      FAIL() << "expected an authentication error for '" << password << "'";
    } catch (const Error& e) {
      std::string text = e.what();
      EXPECT_FALSE(text.empty());
      // Every string contains "", so the check is skipped for the empty password.
      if (!password.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(password)));
      }
      EXPECT_THAT(text, Not(HasSubstr(server_.password())));
    }
  }
}

TEST_F(RedisPool, RefusedConnectionIsAnError) {
  // A port that was free a moment ago and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves port 0, so bind lets the kernel pick a free loopback port, which
  // getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Closing the socket leaves that port with no listener, so a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  Config c = config();
  c.port = ntohs(addr.sin_port);
  Pool pool(c);
  try {
    pool.get("vod:x");
    FAIL() << "expected a connection error";
  } catch (const Error& e) {
    // The error names the port it could not reach.
    EXPECT_THAT(e.what(), HasSubstr(std::to_string(c.port)));
    EXPECT_THAT(e.what(), Not(HasSubstr(c.password)));
  }
}

TEST_F(RedisPool, ReconnectsAfterTheServerClosedItsConnections) {
  Pool pool(config());
  // Fill the pool with several idle connections.
  std::vector<std::thread> threads;
  // Eight concurrent SETs make the pool open several connections, which then go back idle.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { pool.set("k" + std::to_string(t), std::to_string(t)); });
  for (auto& t : threads) t.join();

  std::string killed = server_.cli("CLIENT KILL TYPE normal");
  ASSERT_NE(killed, "0") << "no pooled connection was closed";

  threads.clear();
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = pool.get("k" + std::to_string(t)).value_or("?"); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[t], std::to_string(t));
}

TEST(RedisPoolServerGone, PooledConnectionToAStoppedServerIsAnError) {
  // Held in an optional so the pool outlives the server built in the block below.
  std::optional<Pool> pool;
  {
    // The server stops when this block ends, while the pool keeps its idle connection.
    qvn::testing::RedisServer server("pw-gone");
    Config c;
    c.port = server.port();
    c.password = "pw-gone";
    pool.emplace(c);
    pool->set("a", "1");
  }
  // The idle connection points at a server that is gone: an error, twice
  // (no crash from writing to a closed socket, nothing cached).
  EXPECT_THROW(pool->get("a"), Error);
  // A second failing call shows the first one did not crash the process or leave a cached answer
  // behind.
  EXPECT_THROW(pool->set("a", "2"), Error);
}

}  // namespace
}  // namespace qvn::platform::redis
