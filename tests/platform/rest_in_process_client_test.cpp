// Calls of the server's own address answered in process: which requests
// go there, the answer as a client reads it, the nested request's own
// database session, and calls after a stop or past a time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/http_client.hpp"
#include "platform/rest/in_process_client.hpp"
#include "platform/rest/server.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::rest {
namespace {

using namespace std::chrono_literals;

db::Database* g_db = nullptr;
std::string g_own;  // http://127.0.0.1:<port>

// Echoes what reached it.
class Echo : public Resource {
 public:
  Response del(const Request& r) override { return echo("DELETE", r); }
  Response patch(const Request& r) override { return echo("PATCH", r); }

 private:
  static Response echo(const char* verb, const Request& r) {
    return Response::json(Json{{"verb", verb},
                               {"name", r.param("name").value_or("")},
                               {"query", r.query_value("q").value_or("")},
                               {"json", r.json.value_or(Json())}},
                          202);
  }
};

// The rows labelled `label` this request's session sees.
long long rows_labelled(const std::string& label) {
  return g_db->session()
      .scalar("SELECT count(*) FROM item WHERE label = ?", label)
      .as<long long>()
      .value_or(-1);
}

// Reads, or writes and commits, on its own session.
class Inner : public Resource {
 public:
  Response get(const Request&) override {
    return Response::json(Json{{"outer_rows_seen", rows_labelled("outer")}});
  }
  Response post(const Request&) override {
    g_db->session().exec("INSERT INTO item (label) VALUES ('inner')");
    g_db->session().commit();
    return Response::json("stored");
  }
};

// Leaves a write pending around a call of its own API (`pending`), or
// calls first and writes after; answers what it saw.
class Outer : public Resource {
 public:
  Response post(const Request& request) override {
    auto& session = g_db->session();
    const bool pending = request.query_value("pending").has_value();
    if (pending) session.exec("INSERT INTO item (label) VALUES ('outer')");
    http::Request call;
    call.method = pending ? "GET" : "POST";
    call.url = g_own + "/inner";
    const http::Response inner = http::send(call);
    const bool still_pending = session.in_transaction();
    if (!pending) session.exec("INSERT INTO item (label) VALUES ('outer')");
    session.commit();
    return Response::json(Json{{"inner", Json::parse(inner.body)},
                               {"still_pending", still_pending},
                               {"inner_rows_seen", rows_labelled("inner")}});
  }
};

// Held until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
} g_gate;

class Held : public Resource {
 public:
  Response get(const Request&) override {
    std::unique_lock lock(g_gate.mutex);
    g_gate.changed.wait_for(lock, qvn::testing::kPatience, [] { return g_gate.open; });
    return Response::json("late");
  }
};

// Calls itself one level deeper until a call is refused; answers the
// deepest level that ran and the refusal as it came back.
class Deeper : public Resource {
 public:
  Response get(const Request& request) override {
    const int level = std::stoi(request.query_value("level").value_or("0"));
    const http::Response inner = http::get(g_own + "/deeper?level=" + std::to_string(level + 1));
    if (inner.status != 503) return Response::json(Json::parse(inner.body), inner.status);
    std::string retry_after;
    for (const auto& [name, value] : inner.headers)
      if (name == "Retry-After") retry_after = value;
    return Response::json(Json{{"deepest", level},
                               {"refused", inner.status},
                               {"retry_after", retry_after},
                               {"message", Json::parse(inner.body).at("message")}});
  }
};

// Host names of the fake resolver, and how often each was asked.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"localhost", {"127.0.0.1"}},
    {"own.test", {"10.1.2.3", "::ffff:127.0.0.1"}},
    {"other.test", {"127.0.0.2", "::1"}},
};
std::mutex g_asked_mutex;
std::map<std::string, int> g_asked;

std::vector<std::string> fake_resolve(const std::string& host) {
  std::lock_guard lock(g_asked_mutex);
  ++g_asked[host];
  std::string name = host;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = kNames.find(name);
  return found == kNames.end() ? std::vector<std::string>{} : found->second;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.config.database_uri = "sqlite:////var/db/vod/core.db";
    app_.config.binds = {{db::kMediaBind, "sqlite:////var/db/vod/media.db"}};
    db_.init_app(app_);
    std::filesystem::create_directories(root_.at("/var/db/vod"));
    db_.session().exec("CREATE TABLE item (id INTEGER PRIMARY KEY, label TEXT)");
    db_.session().commit();
    db_.remove_sessions();
    g_db = &db_;

    ServerOptions options;
    options.port = 0;
    options.threads = 1;  // a nested call never needs a second request thread
    server_ = std::make_unique<Server>(options);
    server_->router().add(route<Echo>("/echo/<name>"));
    server_->router().add(route<Inner>("/inner"));
    server_->router().add(route<Outer>("/outer"));
    server_->router().add(route<Held>("/held"));
    server_->router().add(route<Deeper>("/deeper"));
    server_->router().set_request_end_hook([this] { db_.remove_sessions(); });
    server_->start();
    g_own = "http://127.0.0.1:" + std::to_string(server_->port());

    elsewhere_ = std::make_shared<http::ScriptedClient>();
    {
      std::lock_guard lock(g_asked_mutex);
      g_asked.clear();
    }
    use_client({});
  }
  void use_client(InProcessClient::Options options) {
    options.resolve = fake_resolve;
    auto client = std::make_shared<InProcessClient>(*server_, elsewhere_, options);
    auto before = http::set_client(client);
    if (!previous_) previous_ = before;
    client_ = client;
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_gate.mutex);
      g_gate.open = true;
      g_gate.changed.notify_all();
    }
    http::set_client(previous_);
    client_.reset();
    server_->stop();
    db_.remove_sessions();
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = false;
  }

  static http::Request request(std::string method, std::string url) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }

  testing::TempRoot root_;
  db::App app_;
  db::Database db_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<http::ScriptedClient> elsewhere_;
  std::shared_ptr<InProcessClient> client_;
  std::shared_ptr<http::Client> previous_;
};

TEST_F(InProcess, OwnAddressIsAnsweredByTheRouterAndAnythingElseGoesOn) {
  const std::string port = std::to_string(server_->port());
  const std::string other_port = std::to_string(server_->port() == 1 ? 2 : server_->port() - 1);
  struct Case {
    std::string method;
    std::string url;
    bool in_process;
  };
  const Case cases[] = {
      {"DELETE", g_own + "/echo/a%2Fb?q=1", true},
      {"PATCH", "http://127.0.0.1:" + port + "/echo/x", true},
      {"DELETE", "http://127.0.0.1:" + other_port + "/echo/x", false},
      // Names and other spellings of the address it listens on.
      {"DELETE", "http://localhost:" + port + "/echo/x", true},
      {"DELETE", "http://OWN.test:" + port + "/echo/x", true},
      {"DELETE", "http://[::ffff:127.0.0.1]:" + port + "/echo/x", true},
      // Other loopback addresses, and a name that does not resolve.
      {"DELETE", "http://127.0.0.2:" + port + "/echo/x", false},
      {"DELETE", "http://[::1]:" + port + "/echo/x", false},
      {"DELETE", "http://other.test:" + port + "/echo/x", false},
      {"DELETE", "http://nowhere.test:" + port + "/echo/x", false},
      {"DELETE", "http://upstream.test:" + other_port + "/echo/x", false},
      {"PROPFIND", g_own + "/echo/x", false},
      {"GET", "ftp://127.0.0.1:" + port + "/echo/x", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::size_t sent_before = elsewhere_->requests().size();
      http::Request r = request(c.method, c.url);
      if (c.method == "PATCH") r.body = R"({"isVodCloudActive": true})";
      const http::Response answer = http::client()->send(r);
      EXPECT_EQ(elsewhere_->requests().size() - sent_before, c.in_process ? 0u : 1u) << c.url;
      if (!c.in_process) continue;
      EXPECT_EQ(answer.status, 202) << c.url;
      EXPECT_EQ(answer.url, c.url);
      const Json body = Json::parse(answer.body);
      EXPECT_EQ(body.at("verb"), c.method) << c.url;
      EXPECT_EQ(answer.body.back(), '\n');  // as it goes on the wire
    }
  }
  // Each name is resolved once, whatever its case; a call to another port
  // resolves nothing.
  {
    std::lock_guard lock(g_asked_mutex);
    EXPECT_EQ(g_asked,
              (std::map<std::string, int>{
                  {"OWN.test", 1}, {"localhost", 1}, {"nowhere.test", 1}, {"other.test", 1}}));
  }
  const Json first = Json::parse(http::client()->send(request("DELETE", cases[0].url)).body);
  EXPECT_EQ(first, (Json{{"verb", "DELETE"}, {"name", "a/b"}, {"query", "1"}, {"json", nullptr}}));
  http::Request patch = request("PATCH", g_own + "/echo/s");
  patch.body = R"({"isVodCloudActive": true})";
  EXPECT_EQ(Json::parse(http::client()->send(patch).body).at("json"),
            (Json{{"isVodCloudActive", true}}));

  const http::Response missing = http::client()->send(request("DELETE", g_own + "/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_TRUE(Json::parse(missing.body).contains("message"));
}

TEST_F(InProcess, NestedRequestHasItsOwnSessionOnASingleThreadServer) {
  // Over the socket: the outer request holds the only request thread.
  http::RealClient wire;
  // A write left pending across the call survives the nested request's end
  // and is not seen by it. (Calling out while holding the write lock is
  // reported; here it is the point.)
  auto observer = http::set_write_lock_observer({});
  const http::Response pending = wire.send(request("POST", g_own + "/outer?pending=1"));
  http::set_write_lock_observer(observer);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(
      Json::parse(pending.body),
      (Json{{"inner", {{"outer_rows_seen", 0}}}, {"still_pending", true}, {"inner_rows_seen", 0}}));
  // What the nested request commits stays, and the outer write after it too.
  const http::Response after = wire.send(request("POST", g_own + "/outer"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(Json::parse(after.body),
            (Json{{"inner", "stored"}, {"still_pending", false}, {"inner_rows_seen", 1}}));

  EXPECT_EQ(rows_labelled("outer"), 2);
  EXPECT_EQ(rows_labelled("inner"), 1);
  db_.remove_sessions();
}

TEST_F(InProcess, NestedRequestCompletesWhileEveryIdleSessionIsBorrowed) {
  http::RealClient wire;
  auto observer = http::set_write_lock_observer({});
  int committed = 0;  // outer rows of the rounds before
  for (std::size_t idle : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("idle sessions kept: " + std::to_string(idle));
    db_.set_idle_sessions(idle);
    // Fill the idle set, then have other threads borrow every session in it
    // and hold them while the outer request and its nested one run.
    const auto hold_all = [&](const std::function<void()>& meanwhile) {
      std::barrier borrowed(static_cast<std::ptrdiff_t>(idle) + 1);
      std::barrier release(static_cast<std::ptrdiff_t>(idle) + 1);
      std::vector<std::thread> holders;
      for (std::size_t i = 0; i < idle; ++i) {
        holders.emplace_back([&] {
          db_.session().scalar("SELECT count(*) FROM item");
          borrowed.arrive_and_wait();
          release.arrive_and_wait();
          db_.remove_sessions();
        });
      }
      borrowed.arrive_and_wait();
      meanwhile();
      release.arrive_and_wait();
      for (auto& holder : holders) holder.join();
    };
    hold_all([] {});
    ASSERT_EQ(db_.idle_now(), idle);
    hold_all([&] {
      ASSERT_EQ(db_.idle_now(), 0u);
      const http::Response answer = wire.send(request("POST", g_own + "/outer?pending=1"));
      ASSERT_EQ(answer.status, 200) << answer.body;
      // The nested request sees what is committed, not its caller's pending row.
      EXPECT_EQ(Json::parse(answer.body), (Json{{"inner", {{"outer_rows_seen", committed}}},
                                                {"still_pending", true},
                                                {"inner_rows_seen", 0}}));
    });
    ++committed;
    EXPECT_TRUE(testing::eventually([&] { return db_.idle_now() == idle; }))
        << db_.idle_now() << ": the sessions opened past the idle set are closed";
  }
  http::set_write_lock_observer(observer);
  EXPECT_EQ(rows_labelled("outer"), 2);
  db_.remove_sessions();
}

TEST_F(InProcess, CallAfterStopIsRefusedAndOnePastItsTimeOutTimesOut) {
  http::Request slow = request("GET", g_own + "/held");
  slow.timeout = 200ms;
  try {
    http::client()->send(slow);
    ADD_FAILURE() << "answered";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Timeout) << e.what();
  }

  server_->stop();
  try {
    http::client()->send(request("DELETE", g_own + "/echo/x"));
    ADD_FAILURE() << "answered after stop";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Connection) << e.what();
  }
}

TEST_F(InProcess, CallLeftPastItsTimeOutIsJoinedAsItEnds) {
  http::Request slow = request("GET", g_own + "/held");
  slow.timeout = 100ms;
  for (int i = 0; i < 3; ++i) {
    try {
      http::client()->send(slow);
      ADD_FAILURE() << "answered";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::Timeout) << e.what();
    }
  }
  EXPECT_EQ(client_->threads(), 3u);
  {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  // Without any further call.
  EXPECT_TRUE(qvn::testing::eventually([&] { return client_->threads() == 0; }))
      << client_->threads();
}

TEST_F(InProcess, CallsBeyondTheBoundOrTheDepthAreShedLikeAConnection) {
  InProcessClient::Options limits;
  limits.max_calls = 3;
  limits.max_depth = 2;
  use_client(limits);
  const std::string shed_message =
      "The server is temporarily unable to service your request due to maintenance downtime or "
      "capacity problems. Please try again later.";

  // A call naming the route that makes it stops at the depth, below the
  // bound.
  const http::Response deep = http::client()->send(request("GET", g_own + "/deeper"));
  EXPECT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(
      Json::parse(deep.body),
      (Json{{"deepest", 1}, {"refused", 503}, {"retry_after", "1"}, {"message", shed_message}}));

  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [this] {
      return http::client()->send(request("GET", g_own + "/held")).status;
    }));
  }
  ASSERT_TRUE(qvn::testing::eventually([&] { return client_->threads() == 3; }));
  const http::Response refused = http::client()->send(request("DELETE", g_own + "/echo/x"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.reason, "Service Unavailable");
  EXPECT_EQ(Json::parse(refused.body), (Json{{"message", shed_message}}));
  EXPECT_THAT(refused.headers,
              ::testing::Contains(std::pair<std::string, std::string>("Retry-After", "1")));
  {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  for (auto& call : held) EXPECT_EQ(call.get(), 200);
  EXPECT_EQ(http::client()->send(request("DELETE", g_own + "/echo/x")).status, 202);
}

}  // namespace
}  // namespace qvn::platform::rest
