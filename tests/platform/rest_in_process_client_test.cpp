// Calls of the server's own address answered in process: which requests
// go there, the answer as a client reads it, the nested request's own
// database session, and calls after a stop or past a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/http_client.hpp"
#include "platform/rest/in_process_client.hpp"
#include "platform/rest/server.hpp"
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
    g_gate.changed.wait_for(lock, 20s, [] { return g_gate.open; });
    return Response::json("late");
  }
};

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
    server_->router().set_request_end_hook([this] { db_.remove_sessions(); });
    server_->start();
    g_own = "http://127.0.0.1:" + std::to_string(server_->port());

    elsewhere_ = std::make_shared<http::ScriptedClient>();
    client_ = std::make_shared<InProcessClient>(*server_, elsewhere_);
    previous_ = http::set_client(client_);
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
      {"DELETE", "http://localhost:" + port + "/echo/x", false},
      {"PROPFIND", g_own + "/echo/x", false},
      {"GET", "ftp://127.0.0.1:" + port + "/echo/x", false},
  };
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

}  // namespace
}  // namespace qvn::platform::rest
