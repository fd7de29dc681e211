// REST behaviour as the router answers it, without sockets: routing, route
// parameters, error answers, raw answers and the request-end hook.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/rest/helpers.hpp"

namespace qvn::platform::rest {
namespace {

// Fixed texts for the 404, 400, 405 and 500 answers, each a JSON object with one message field.
const Json kNotFound = {
    {"message",
     "The requested URL was not found on the server. If you entered the URL manually please "
     "check your spelling and try again."}};
const Json kBadRequest = {
    {"message", "The browser (or proxy) sent a request that this server could not understand."}};
const Json kNotAllowed = {{"message", "The method is not allowed for the requested URL."}};
const Json kServerError = {{"message", "Internal Server Error"}};

class Things : public Resource {
 public:
  Response get(const Request&) override { return Response::json(Json::array({1, 2})); }
  // Reports whether the body was parsed as JSON and its byte size. It answers 201 so the tests can
  // tell that this handler ran.
  Response post(const Request& request) override {
    return Response::json(
        Json{{"has_json", request.json.has_value()}, {"size", request.body.size()}}, 201);
  }
};

class Vod : public Resource {
 public:
  Response get(const Request& request) override {
    // The route pattern declares vod_name, so any request routed here has the parameter and the
    // dereference finds a value.
    return Response::json(Json{{"vod_name", *request.param("vod_name")}});
  }
};

class Boom : public Resource {
 public:
  Response get(const Request&) override {
    // The CR LF and header-like text let the tests check that an exception's message reaches
    // neither the 500 body nor the headers.
    throw std::runtime_error("secret detail\r\nX-Injected: 1");
  }
};

class Conflict : public Resource {
 public:
  Response get(const Request&) override {
    // The HttpError's status and JSON body are answered exactly as given.
    throw HttpError(409, Json{{"status", "409"}, {"message", "taken"}}, "taken");
  }
};

class ConstructorThrows : public Resource {
 public:
  // A throw while the resource is built is answered like a throw in a handler. Because add in
  // SetUp does not throw, construction happens while a request is handled.
  ConstructorThrows() { throw std::logic_error("cannot build"); }
};

class ConstructorRejects : public Resource {
 public:
  // A BadRequest thrown during construction keeps its argument name as the key of the 400 message.
  ConstructorRejects() { throw BadRequest("limit", "invalid literal for int() with base 10: 'x'"); }
};

class Download : public Resource {
 public:
  Response get(const Request&) override {
    // The length 3 keeps the embedded NUL, which the constructor taking only a pointer would stop
    // at.
    return Response::raw_bytes(std::string("a\0b", 3), "application/octet-stream",
                               {{"Content-Disposition", "attachment; filename=a.bin"}});
  }
};

class RouterAnswers : public ::testing::Test {
 protected:
  // Each test gets a fresh router, with a hook that counts every finished request in ended_.
  void SetUp() override {
    router_.add(route<Things>("/things"));
    router_.add(route<Vod>("/vod/<vod_name>"));
    router_.add(route<Boom>("/boom"));
    router_.add(route<Conflict>("/conflict"));
    router_.add(route<ConstructorThrows>("/ctor/throws"));
    router_.add(route<ConstructorRejects>("/ctor/rejects"));
    router_.add(route<Download>("/download"));
    router_.set_request_end_hook([this] { ++ended_; });
  }
  Response send(Verb verb, const std::string& target, std::string body = {},
                std::string type = "application/json") {
    Headers headers;
    // Content-Type is set only for a non-empty body, so requests without a body carry none.
    if (!body.empty()) headers.emplace_back("Content-Type", std::move(type));
    return call(router_, verb, target, std::move(body), std::move(headers));
  }

  Router router_;
  int ended_ = 0;
};

TEST_F(RouterAnswers, ErrorAnswersCarryJsonBodies) {
  struct Case {
    Verb verb;
    std::string target;
    int status;
    Json body;
  };
  // A trailing slash, an empty segment or an extra segment misses the route and gives 404. A known
  // path with an unimplemented verb gives 405. A malformed percent escape, or one that decodes to
  // invalid UTF-8, gives 400.
  const Case cases[] = {
      {Verb::Get, "/nothing", 404, kNotFound},
      {Verb::Get, "/", 404, kNotFound},
      {Verb::Get, "/things/", 404, kNotFound},
      {Verb::Get, "/vod/", 404, kNotFound},
      {Verb::Get, "/vod/a/b", 404, kNotFound},
      {Verb::Delete, "/things", 405, kNotAllowed},
      {Verb::Put, "/vod/x", 405, kNotAllowed},
      {Verb::Options, "/things", 405, kNotAllowed},
      {Verb::Get, "/boom", 500, kServerError},
      {Verb::Get, "/ctor/throws", 500, kServerError},
      {Verb::Get, "/ctor/rejects", 400,
       Json{{"message", {{"limit", "invalid literal for int() with base 10: 'x'"}}}}},
      {Verb::Get, "/conflict", 409, Json{{"status", "409"}, {"message", "taken"}}},
      {Verb::Get, "/vod/%zz", 400, kBadRequest},
      {Verb::Get, "/vod/abc%2", 400, kBadRequest},
      {Verb::Get, "/vod/%C3%28", 400, kBadRequest},  // decodes to invalid UTF-8
  };
  for (const Case& c : cases) {
    Response r = send(c.verb, c.target);
    EXPECT_EQ(r.status, c.status) << verb_name(c.verb) << " " << c.target;
    EXPECT_FALSE(r.is_raw) << c.target;
    EXPECT_EQ(r.body.value_or(Json()), c.body) << verb_name(c.verb) << " " << c.target;
  }
}

TEST_F(RouterAnswers, FailureTextNeverReachesTheClient) {
  Response r = send(Verb::Get, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body->dump().find("secret"), std::string::npos);
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(RouterAnswers, DeeplyNestedBodyReadsAsNoBody) {
  // 2000 levels of nested brackets are valid JSON, yet the request is still served with has_json
  // false, while shallow nesting does parse.
  Response r = send(Verb::Post, "/things", std::string(2000, '[') + std::string(2000, ']'));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ((*r.body)["has_json"], false);

  r = send(Verb::Post, "/things", R"({"a": [[1]]})");
  EXPECT_EQ((*r.body)["has_json"], true);
}

TEST_F(RouterAnswers, RouteParameterIsOneDecodedSegment) {
  struct Case {
    std::string target;
    std::string vod_name;
  };
  // Percent escapes decode after the path is matched, so a decoded slash stays inside the one
  // segment. A + is not a space in a path, and the query string never supplies a route parameter.
  const Case cases[] = {
      {"/vod/plain", "plain"},    {"/vod/a%20b%2Fc", "a b/c"},    {"/vod/a+b", "a+b"},
      {"/vod/caf%C3%A9", "café"}, {"/vod/x?vod_name=other", "x"},
  };
  for (const Case& c : cases) {
    Response r = send(Verb::Get, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body.value_or(Json()), (Json{{"vod_name", c.vod_name}})) << c.target;
  }
}

TEST_F(RouterAnswers, RawAnswerKeepsBytesAndHeaders) {
  Response r = send(Verb::Get, "/download");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.is_raw);
  EXPECT_EQ(*r.raw, std::string("a\0b", 3));
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.headers, (Headers{{"Content-Disposition", "attachment; filename=a.bin"}}));
}

TEST_F(RouterAnswers, RequestEndHookRunsAfterEveryOutcome) {
  const char* targets[] = {"/things", "/nothing", "/boom", "/conflict", "/ctor/throws", "/vod/%zz"};
  for (const char* target : targets) send(Verb::Get, target);
  send(Verb::Delete, "/things");
  // Six GETs and one DELETE: the hook ran after a 200, a 404, a 500, a 409, a 500 from
  // construction, a 400 and a 405.
  EXPECT_EQ(ended_, 7);
}

TEST(RouterHook, FailingRequestEndHookKeepsTheAnswer) {
  Router router;
  router.add(route<Things>("/things"));
  // The hook's exception does not replace the answer already built, so the client still gets the
  // 200 and its body.
  router.set_request_end_hook([] { throw std::runtime_error("rollback failed"); });
  Response r = call(router, Verb::Get, "/things");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.value_or(Json()), Json::array({1, 2}));
}

}  // namespace
}  // namespace qvn::platform::rest
