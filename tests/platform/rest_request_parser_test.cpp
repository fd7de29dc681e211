// The request parser as clients see it: requests run through the router to
// resources that echo their parsed arguments.
#include <gtest/gtest.h>

#include <string>

#include "platform/rest/helpers.hpp"
#include "platform/rest/request_parser.hpp"

namespace qvn::platform::rest {
namespace {

// Echoes s (text), i (int), r (raw) and d (text with a default).
class EchoArgs : public Resource {
 public:
  // Each add_argument returns the parser, so the four declarations chain. s gives only a name. d
  // gives a type, no requirement, the default location and "fallback", and the echo shows
  // "fallback" whenever d is absent, though not when a form sends d empty.
  EchoArgs() {
    parser_.add_argument("s")
        .add_argument("i", ArgType::Int)
        .add_argument("r", ArgType::Raw)
        .add_argument("d", ArgType::Str, false, Location::Default, "fallback");
  }
  // parse_args yields an object holding every declared name in declaration order, with null for a
  // name found nowhere. A value that fails conversion ends in a 400 answer instead, as the
  // conversion test below checks.
  Response get(const Request& request) override {
    return Response::json(parser_.parse_args(request));
  }
  // POST reuses the GET handler, so requests with a body reach the same parser; a verb a resource
  // does not override is answered 405.
  Response post(const Request& request) override { return get(request); }

 private:
  RequestParser parser_;
};

// Requires name but leaves its location open, so the JSON body, a form body or the query string
// can each satisfy it.
class RequiredArg : public Resource {
 public:
  RequiredArg() { parser_.add_argument("name", ArgType::Str, true); }
  Response post(const Request& request) override {
    return Response::json(parser_.parse_args(request));
  }

 private:
  RequestParser parser_;
};

// Location::Args confines the lookup to the query string, so a name sent in the body does not meet
// the requirement.
class RequiredQueryArg : public Resource {
 public:
  RequiredQueryArg() { parser_.add_argument("name", ArgType::Str, true, Location::Args); }
  Response post(const Request& request) override {
    return Response::json(parser_.parse_args(request));
  }

 private:
  RequestParser parser_;
};

// Requests run through the router in-process, as a client would send them.
class RequestParserRoutes : public ::testing::Test {
 protected:
  // One router serves the whole suite. It is kept in a static so the static helpers below can
  // reach it, and every route is added once before the first test.
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->add(route<EchoArgs>("/args"));
    router_->add(route<RequiredArg>("/required"));
    router_->add(route<RequiredQueryArg>("/required_query"));
  }
  // Nulling the pointer after the delete leaves no dangling router behind the suite.
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }

  // An answer without a JSON body reads as a null Json, so tests can compare bodies without first
  // checking that one exists.
  struct Answer {
    int status = 0;
    Json body;
  };

  // `type` empty: the request carries no Content-Type.
  static Answer post(const std::string& target, const std::string& body, const std::string& type) {
    Headers headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    Response r = call(*router_, Verb::Post, target, body, headers);
    return {r.status, r.body.value_or(Json())};
  }
  static Answer get(const std::string& target) {
    Response r = call(*router_, Verb::Get, target);
    return {r.status, r.body.value_or(Json())};
  }
  // The echo of /args for a JSON body.
  static Json echo_json(const std::string& body) {
    // The status is checked here, with the body and the dumped answer in the failure message, but
    // the body is still returned so the caller's own check reports as well.
    Answer a = post("/args", body, "application/json");
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body.dump();
    return a.body;
  }

  static Router* router_;
};
Router* RequestParserRoutes::router_ = nullptr;

constexpr const char* kJson = "application/json";
constexpr const char* kForm = "application/x-www-form-urlencoded";

TEST_F(RequestParserRoutes, LooksInJsonBodyThenQueryThenForm) {
  struct Case {
    const char* what;
    std::string target;
    std::string type;
    std::string body;
    Json expected;  // the whole echo: s, i, r, d in declaration order
  };
  // d defaults to "fallback" because only the form case sends d.
  auto echo = [](Json s, Json i, Json r, Json d = "fallback") {
    return Json{{"s", std::move(s)}, {"i", std::move(i)}, {"r", std::move(r)}, {"d", std::move(d)}};
  };
  // In "query before form", s is found in the query as "q", so the form's s=f is never read. i is
  // absent from the query, so it comes from the form and is converted from "4" to 4.
  const Case cases[] = {
      {"JSON body wins over the query", "/args?s=q&i=1", kJson, R"({"s": "j", "i": 2})",
       echo("j", 2, nullptr)},
      {"JSON null still wins over the query", "/args?s=q&i=1&r=x", kJson,
       R"({"s": null, "i": null, "r": null})", echo(nullptr, nullptr, nullptr)},
      {"query when the body lacks the name", "/args?s=q", kJson, R"({"other": 1})",
       echo("q", nullptr, nullptr)},
      {"query before form", "/args?s=q", kForm, "s=f&i=4", echo("q", 4, nullptr)},
      {"form alone, decoded", "/args", kForm, "s=f%20g+h&d=", echo("f g h", nullptr, nullptr, "")},
      {"body that is not JSON reads as no body", "/args?s=q", kJson,
       "{\"s\": ", echo("q", nullptr, nullptr)},
      {"JSON list body carries no names", "/args?s=q", kJson, "[1, 2]",
       echo("q", nullptr, nullptr)},
      {"text/plain body is not read as JSON", "/args?s=q", "text/plain", R"({"s": "j"})",
       echo("q", nullptr, nullptr)},
      // A cross-site page can send a body without a type: it must not
      // reach the JSON arguments.
      {"body without a type is not read as JSON", "/args?s=q", "", R"({"s": "j", "i": 2})",
       echo("q", nullptr, nullptr)},
      {"+json type is JSON", "/args", "application/merge-patch+json", R"({"s": "j"})",
       echo("j", nullptr, nullptr)},
      {"type parameters and letter case do not matter", "/args", "Application/JSON; charset=utf-8",
       R"({"s": "j"})", echo("j", nullptr, nullptr)},
      {"a type merely containing json is not JSON", "/args?s=q", "application/jsonx",
       R"({"s": "j"})", echo("q", nullptr, nullptr)},
      {"first of repeated query values", "/args?s=1&s=2", kJson, "", echo("1", nullptr, nullptr)},
      {"query values are percent-decoded", "/args?s=a%2Bb+c%C3%A9", kJson, "",
       echo("a+b cé", nullptr, nullptr)},
      {"nothing given: nulls and the default", "/args", kJson, "", echo(nullptr, nullptr, nullptr)},
      {"raw keeps the JSON value", "/args", kJson, R"({"r": [1, {"a": true}]})",
       echo(nullptr, nullptr, Json::parse(R"([1, {"a": true}])"))},
      {"raw from the query is text", "/args?r=5", kJson, "", echo(nullptr, nullptr, "5")},
      {"arguments beyond the declared ones are ignored", "/args?zz=1", kJson, R"({"yy": 2})",
       echo(nullptr, nullptr, nullptr)},
  };
  // Each case compares the whole echo, so a value that lands in the wrong argument also fails.
  for (const Case& c : cases) {
    Answer a = post(c.target, c.body, c.type);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, c.expected) << c.what << ": got " << a.body.dump();
  }
}

TEST_F(RequestParserRoutes, GetReadsTheQueryString) {
  // %20 decodes to a space, which gives " 7" for i, and the Int conversion still reads that as 7.
  Answer a = get("/args?i=%207&s=x");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"s", "x"}, {"i", 7}, {"r", nullptr}, {"d", "fallback"}}));
}

// A Str argument turns a JSON value into text. Booleans become True and False, null becomes None,
// strings inside lists take single quotes, and numbers keep their written form, such as 3.0.
TEST_F(RequestParserRoutes, UntypedJsonValuesArriveAsTheirStrText) {
  struct Case {
    std::string json_value;
    std::string text;
  };
  const Case cases[] = {
      {"true", "True"},
      {"false", "False"},
      {"3", "3"},
      {"3.0", "3.0"},
      {"-1.5", "-1.5"},
      {"\"plain\"", "plain"},
      {R"(["a", 1])", "['a', 1]"},
      {R"({"k": null})", "{'k': None}"},
      {"[]", "[]"},
      {R"("\u00e9")", "é"},
      {R"([true, null, 2.5])", "[True, None, 2.5]"},
  };
  for (const Case& c : cases) {
    // The value is spliced into {"s": ...} as raw JSON text, so each case value must itself be
    // valid JSON.
    Json echoed = echo_json(R"({"s": )" + c.json_value + "}");
    EXPECT_EQ(echoed["s"], c.text) << c.json_value;
  }
}

TEST_F(RequestParserRoutes, IntArgumentsFollowIntRules) {
  struct Case {
    std::string json_value;
    long long value;
  };
  // Strings are trimmed and read as base-ten integers, leading zeros included. A JSON number with
  // a fraction is truncated, so 3.7 gives 3, and true gives 1.
  const Case cases[] = {{"12", 12},       {"\"12\"", 12}, {"\" -3 \"", -3},
                        {"\"0012\"", 12}, {"3.7", 3},     {"true", 1}};
  for (const Case& c : cases) {
    Json echoed = echo_json(R"({"i": )" + c.json_value + "}");
    EXPECT_EQ(echoed["i"], c.value) << c.json_value;
  }
}

TEST_F(RequestParserRoutes, FailedConversionAnswers400NamingTheArgument) {
  struct Case {
    std::string target;
    std::string body;
  };
  // A string holding "12.5" is refused, although the number 3.7 is truncated. Lists, objects, a
  // query value of "1.5" and an empty query value are refused too.
  const Case cases[] = {
      {"/args", R"({"i": "abc"})"},    {"/args", R"({"i": "12.5"})"}, {"/args", R"({"i": [1]})"},
      {"/args", R"({"i": {"a": 1}})"}, {"/args?i=1.5", ""},           {"/args?i=", ""},
  };
  for (const Case& c : cases) {
    Answer a = post(c.target, c.body, kJson);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body;
    ASSERT_TRUE(a.body.is_object()) << a.body.dump();
    // The body may hold only "message", and message only the failing name, so no other argument's
    // result leaks into the answer.
    ASSERT_EQ(a.body.size(), 1u) << a.body.dump();
    const Json& message = a.body["message"];
    ASSERT_TRUE(message.is_object()) << a.body.dump();
    ASSERT_EQ(message.size(), 1u) << a.body.dump();
    ASSERT_TRUE(message.contains("i")) << a.body.dump();
    EXPECT_FALSE(message["i"].get<std::string>().empty());
  }
}

TEST_F(RequestParserRoutes, MissingRequiredArgumentAnswers400) {
  const Json anywhere = {
      {"message",
       {{"name",
         "Missing required parameter in the JSON body or the post body or the query string"}}}};
  const Json query_only = {
      {"message", {{"name", "Missing required parameter in the query string"}}}};

  Answer a = post("/required", "", kJson);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, anywhere);

  // A body that does not parse counts as no body, so the answer is the missing-argument 400 rather
  // than a parse error.
  a = post("/required", "{not json", kJson);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, anywhere);

  // A JSON null is a given value, so the requirement is met.
  a = post("/required", R"({"name": null})", kJson);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"name", nullptr}}));

  // Declared for the query string only: the body does not count.
  a = post("/required_query", R"({"name": "x"})", kJson);
  // The message names only the query string, the single location the argument was declared for.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, query_only);

  a = post("/required_query?name=x", "", kJson);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"name", "x"}}));
}

}  // namespace
}  // namespace qvn::platform::rest
