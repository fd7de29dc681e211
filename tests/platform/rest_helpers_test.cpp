// The helpers that keep a resource a short adapter: the error pair, the
// guarded call, typed argument views, route arguments and shaping, and a
// sample resource built with them, the size every content resource has.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/rest/helpers.hpp"
#include "platform/rest/messages.hpp"
#include "tests/fixtures/captured_console.hpp"

namespace qvn::platform::rest {
namespace {

// ---- a sample area: a plain function and its resource ----

// What the area holds; handed to the resource at registration.
struct Shelf {
  std::map<std::string, std::string> titles;  // name -> added (stored date-time)
};

// The logic, called directly by tests: the titles whose name starts with
// `prefix`, at most `limit` of them (a negative limit is refused).
Json find_titles(const Shelf& shelf, const std::optional<std::string>& prefix,
                 std::optional<long long> limit) {
  if (limit && *limit < 0) throw std::invalid_argument("limit must not be negative");
  Json out = Json::array();
  for (const auto& [name, added] : shelf.titles) {
    if (limit && static_cast<long long>(out.size()) >= *limit) break;
    if (!prefix || name.rfind(*prefix, 0) == 0)
      out.push_back(Json{{"name", name}, {"added", added}});
  }
  return out;
}

const FieldMap kTitleMap = {
    {"status", FieldKind::Text}, {"name", FieldKind::Text}, {"added", FieldKind::DateTime}};

// The adapter: parse, call, answer; a failure prints its text and answers
// the 400 pair.
class Titles : public Resource {
 public:
  explicit Titles(std::shared_ptr<const Shelf> shelf) : shelf_(std::move(shelf)) {
    parser_.add_argument("prefix").add_argument("limit", ArgType::Int);
  }
  Response get(const Request& request) override {
    return guarded(400, [&] {
      Args args = parse(parser_, request);
      return find_titles(*shelf_, args.text("prefix"), args.whole("limit"));
    });
  }

 private:
  std::shared_ptr<const Shelf> shelf_;
  RequestParser parser_;
};

std::shared_ptr<Shelf> sample_shelf() {
  auto shelf = std::make_shared<Shelf>();
  shelf->titles = {{"alpha", "2024-06-03 10:00:00"},
                   {"alps", "2024-06-04 11:30:00"},
                   {"beta", "2024-01-01 00:00:00"}};
  return shelf;
}

TEST(SampleResource, FindTitlesTable) {
  const auto shelf = sample_shelf();
  struct Case {
    std::optional<std::string> prefix;
    std::optional<long long> limit;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"alpha", "alps", "beta"}},
      {"al", std::nullopt, {"alpha", "alps"}},
      {"al", 1, {"alpha"}},
      {std::nullopt, 0, {}},
      {"z", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Json got = find_titles(*shelf, c.prefix, c.limit);
    std::vector<std::string> names;
    for (const Json& t : got) names.push_back(t["name"]);
    EXPECT_EQ(names, c.names) << c.prefix.value_or("-") << " " << c.limit.value_or(-1);
  }
  EXPECT_THROW(find_titles(*shelf, std::nullopt, -1), std::invalid_argument);
}

TEST(SampleResource, AnswersThroughTheRouter) {
  Router router;
  router.add(route<Titles>("/titles", std::shared_ptr<const Shelf>(sample_shelf())));
  router.add(shaped(route<Titles>("/titles/shaped", std::shared_ptr<const Shelf>(sample_shelf())),
                    kTitleMap));
  testing::CapturedConsole console;
  struct Case {
    std::string target;
    int status;
    Json body;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"/titles?prefix=al&limit=1",
       200,
       Json::array({Json{{"name", "alpha"}, {"added", "2024-06-03 10:00:00"}}}),
       {}},
      {"/titles?limit=-1",
       400,
       Json{{"status", "400"}, {"message", "limit must not be negative"}},
       {"limit must not be negative"}},
      {"/titles/shaped?prefix=alps",
       200,
       Json::array({Json{
           {"status", nullptr}, {"name", "alps"}, {"added", "Tue, 04 Jun 2024 11:30:00 -0000"}}}),
       {}},
      // The pair under a map keeps the code in `status`, the rest null.
      {"/titles/shaped?limit=-1",
       400,
       Json{{"status", "400"}, {"name", nullptr}, {"added", nullptr}},
       {"limit must not be negative"}},
  };
  for (const Case& c : cases) {
    console.clear();
    Response r = call(router, Verb::Get, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.value_or(Json()), c.body) << c.target;
    EXPECT_EQ(console.lines(), c.printed) << c.target;
  }
  // An argument that does not convert is a failure of the guarded call too.
  console.clear();
  Response r = call(router, Verb::Get, "/titles?limit=many");
  EXPECT_EQ(r.status, 400);
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(r.body.value_or(Json()),
            (Json{{"status", "400"}, {"message", console.lines().front()}}));
}

// ---- the helpers one by one ----

TEST(ErrorPair, StatusIsTheCodeAsText) {
  struct Case {
    int code;
    std::string message;
  };
  for (const Case& c : {Case{400, "bad"}, Case{500, ""}, Case{404, "é \"quoted\""}}) {
    Response r = error_pair(c.code, c.message);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body->dump(),
              Json({{"status", std::to_string(c.code)}, {"message", c.message}}).dump());
  }
}

TEST(Guarded, PrintsTheFailureAndAnswersItsPair) {
  testing::CapturedConsole console;
  struct Case {
    const char* what;
    std::function<Response()> body;
    int status;
    Json answer;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"success passes the answer", [] { return Response::json("ok", 201); }, 201, "ok", {}},
      {"standard failure",
       []() -> Response { throw std::runtime_error("disk full"); },
       500,
       Json{{"status", "500"}, {"message", "disk full"}},
       {"disk full"}},
      {"an HttpError is a failure here too",
       []() -> Response { throw BadRequest("limit", "not a number"); },
       500,
       Json{{"status", "500"}, {"message", "bad request argument limit: not a number"}},
       {"bad request argument limit: not a number"}},
      {"anything else",
       []() -> Response { throw 7; },
       500,
       Json{{"status", "500"}, {"message", "unknown error"}},
       {"unknown error"}},
  };
  for (const Case& c : cases) {
    console.clear();
    Response r = guarded(500, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.value_or(Json()), c.answer) << c.what;
    EXPECT_EQ(console.lines(), c.printed) << c.what;
  }
  // A body answering bare JSON is answered 200.
  Response r = guarded(400, [] { return Json::array({1}); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.body, Json::array({1}));
}

TEST(TypedArgs, ReadDeclaredArgumentsByKind) {
  Args args(Json{{"s", "text"}, {"i", 42}, {"r", Json::array({1, "a"})}, {"n", nullptr}});
  EXPECT_EQ(args.text("s"), "text");
  EXPECT_EQ(args.whole("i"), 42);
  EXPECT_EQ(args.raw("r"), Json::array({1, "a"}));
  EXPECT_EQ(args.text("n"), std::nullopt);
  EXPECT_EQ(args.whole("n"), std::nullopt);
  EXPECT_TRUE(args.is_null("n"));
  // Programming errors: an undeclared name, the wrong kind.
  EXPECT_THROW(args.raw("missing"), std::logic_error);
  EXPECT_THROW(args.text("i"), std::logic_error);
  EXPECT_THROW(args.whole("s"), std::logic_error);
}

// Counts constructions, to show route<R> builds one object per request from
// copies of its arguments.
struct Greeting : Resource {
  Greeting(std::string word, int times) : word_(std::move(word)), times_(times) {}
  Response get(const Request&) override {
    std::string out;
    for (int i = 0; i < times_; ++i) out += word_;
    word_ = "changed";  // a later request must not see this
    return Response::json(out);
  }
  std::string word_;
  int times_;
};

TEST(RouteFactory, ForwardsConstructorArgumentsPerRequest) {
  Router router;
  router.add(route<Greeting>("/hi", std::string("hi"), 2));
  for (int i = 0; i < 2; ++i) {
    Response r = call(router, Verb::Get, "/hi");
    EXPECT_EQ(r.body.value_or(Json()), "hihi");
  }
}

TEST(RouteFactory, ShapesTheChosenVerbsOrEveryVerb) {
  const FieldMap map = {{"a", FieldKind::Integer}};
  Route some = shaped(route<Greeting>("/x", std::string(), 0), map, {Verb::Get, Verb::Patch});
  EXPECT_EQ(some.shaped.size(), 2u);
  EXPECT_TRUE(some.shaped.count(Verb::Get) && some.shaped.count(Verb::Patch));
  Route all = shaped(route<Greeting>("/x", std::string(), 0), map);
  EXPECT_EQ(all.shaped.size(), 6u);
  for (const auto& [verb, m] : all.shaped) EXPECT_EQ(m, map) << verb_name(verb);
}

// The in-process client's phrase covers the statuses the engine answers
// and nothing else; the status line's phrase covers every standard one.
TEST(ReasonPhrase, KnownStatusesOnlyAndTheWireFallback) {
  const struct {
    int status;
    const char* phrase;
    const char* wire;
  } cases[] = {
      {200, "OK", "OK"},
      {201, "Created", "Created"},
      {204, "No Content", "No Content"},
      {400, "Bad Request", "Bad Request"},
      {403, "Forbidden", "Forbidden"},
      {404, "Not Found", "Not Found"},
      {405, "Method Not Allowed", "Method Not Allowed"},
      {409, "Conflict", "Conflict"},
      {411, "Length Required", "Length Required"},
      {413, "Payload Too Large", "Payload Too Large"},
      {414, "URI Too Long", "URI Too Long"},
      {431, "Request Header Fields Too Large", "Request Header Fields Too Large"},
      {500, "Internal Server Error", "Internal Server Error"},
      {503, "Service Unavailable", "Service Unavailable"},
      {100, "", "Continue"},
      {202, "", "Accepted"},
      {408, "", "Request Timeout"},
      {418, "", "I'm a teapot"},
      {501, "", "Not Implemented"},
      {599, "", "Internal Server Error"},
      {0, "", "Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_STREQ(wire_reason(c.status), c.wire) << c.status;
  }
}

}  // namespace
}  // namespace qvn::platform::rest
