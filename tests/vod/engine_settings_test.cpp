// The engine settings store: engine.yml as written and read back, the node
// identifier, the settings commands and reload, as files, console lines and
// recorded service commands show them.
#include "qvn/vod/engine_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/node_settings.hpp"
#include "platform/process.hpp"
#include "platform/yaml.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using Argv = process::Argv;
using testing::CapturedConsole;
using testing::ScopedRecordingRunner;
using testing::TempRoot;

// Absolute paths as the code under test sees them; the tests reach them through root.write,
// root.read and root.at, which place them under the temporary root.
constexpr const char* kEngineYml = "/usr/local/etc/vod/engine.yml";
constexpr const char* kUuidFile = "/etc/qvn/node.uuid";

// Returns this machine's node name, the value HEADERS is expected to carry as Hostname.
std::string uname_node() {
  struct utsname u;
  ::uname(&u);
  return u.nodename;
}

std::string uuid_of(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k == "uuid") return v;
  }
  return "<none>";
}

// True when no byte is above 0x7E. Control bytes below 0x20 still pass, so this only checks that
// the writer escaped every non-ASCII character.
bool is_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c > 0x7E) return false;
  }
  return true;
}

// ---- the writer ----

// Key order of a mapping read back is the file's (sorted), not the writer's
// input order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Each case pairs an input mapping with the exact text expected, then reads that text back. For
// example, keys given as origin, iface, mode come out as iface, mode, origin. An empty mapping
// becomes the flow form "{}". Nested mappings are indented by two, and list items sit at their
// key's indentation.
TEST(EngineYmlWriter, WritesSortedBlockMappingThatReadsBack) {
  struct Case {
    Json conf;
    std::string text;
  };
  // The "n"/"y" case shows that keys and values a YAML 1.1 reader takes as booleans are
  // single-quoted. A timestamp value is written plain, while a string spelled like a date is
  // quoted.
  const std::vector<Case> cases = {
      {Json{{"iface", "10.1.2.3"}}, "iface: 10.1.2.3\n"},
      {Json{{"origin", "192.0.2.1"}, {"iface", "10.1.2.3"}, {"mode", "edge"}},
       "iface: 10.1.2.3\nmode: edge\norigin: 192.0.2.1\n"},
      {Json::object(), "{}\n"},
      {Json{{"iface", nullptr}}, "iface: null\n"},
      {Json{{"b", true}, {"a", 7}, {"c", 2.5}}, "a: 7\nb: true\nc: 2.5\n"},
      {Json{{"z", Json::object()}, {"nested", Json{{"w", 1}, {"v", "t"}}}},
       "nested:\n  v: t\n  w: 1\nz: {}\n"},
      {Json{{"n", "y"}}, "'n': 'y'\n"},
      {Json{{"d", platform::yaml::timestamp("2024-01-31")}, {"t", "2024-01-31"}},
       "d: 2024-01-31\nt: '2024-01-31'\n"},
      {Json{{"list", Json::array({"a", 1})}}, "list:\n- a\n- 1\n"},
  };
  // For each case, both the exact text and the value read back from it must match.
  for (const auto& c : cases) {
    std::string text = to_yaml(c.conf);
    EXPECT_EQ(text, c.text) << c.conf.dump();
    // Comparing the read-back value, not only the text, proves that the quoting keeps types: 'y'
    // must come back as a string, not a boolean.
    EXPECT_EQ(unordered(platform::yaml::parse(text)), unordered(c.conf)) << text;
  }
}

TEST(EngineYmlWriter, QuotesTextsThatWouldReadBackAsSomethingElse) {
  // Each value must come back as the same text from a YAML reader, and be
  // quoted exactly where a YAML 1.1 reader would read a plain scalar as
  // another type or another text.
  struct Case {
    // The value written under the key "mode".
    std::string value;
    // Whether the first byte after "mode: " must be a quote character.
    bool quoted;
  };
  // Non-ASCII values such as "café" are expected quoted, because the output must be ASCII and
  // escapes exist only inside double quotes. "it's" and "back\\slash" stay plain because an
  // apostrophe or backslash inside a plain scalar reads back unchanged.
  const std::vector<Case> cases = {
      {"edge", false},
      {"10.1.2.3", false},
      {"node-1.example", false},
      {"yes", true},
      {"No", true},
      {"on", true},
      {"~", true},
      {"", true},
      {"null", true},
      {"123", true},
      {"10.1", true},
      {"1:20", true},
      {"0x1F", true},
      {".inf", true},
      {"2024-01-31", true},
      {"a: b", true},
      {"x #y", true},
      {"#x", true},
      {"- x", true},
      {"it's", false},
      {" lead", true},
      {"'lead", true},
      {"2024-1-3 10:00:00", true},
      {"=", true},
      {"trail ", true},
      {"a\nb", true},
      {"tab\there", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac 5", true},
      {"\xf0\x9f\x8e\xac", true},
      {"\"q\"", true},
      {"back\\slash", false},
      {"<<", true},
      // Indicators: "-", "?" and ":" start a plain text when a non-blank
      // follows; alone or before a blank they mean something else.
      {"-x", false},
      {"?x", false},
      {":x", false},
      {"-", true},
      {"?", true},
      {":", true},
      {"? x", true},
      {": x", true},
      {"-1", true},
      {"-.inf", true},
      {"a:b", false},
      {"a,b", false},
      {"x#y", false},
      {"[x", true},
      {"!x", true},
      {"&x", true},
      {"*x", true},
      {"%x", true},
      {"@x", true},
      {"end:", true},
      // YAML 1.1 booleans that many readers keep as text.
      {"y", true},
      {"Y", true},
      {"n", true},
      {"N", true},
      {"yes!", false},
      // A float to YAML 1.1 readers (".", then digits or underscores).
      {"._", true},
      {"._x", false},
      // Document markers at the start of a line.
      {"---", true},
      {"...", true},
      {"--- x", true},
      {"--x", false},
  };
  // Each value is written under "mode" and checked four ways: ASCII output, key prefix, quoting as
  // expected, and the same text on reading back.
  for (const auto& c : cases) {
    std::string text = to_yaml(Json{{"mode", c.value}});
    EXPECT_TRUE(is_ascii(text)) << text;
    // rfind with position 0 is a prefix test. ASSERT ends the whole test on failure, so text[6] is
    // never read from a shorter text.
    ASSERT_EQ(text.rfind("mode: ", 0), 0u) << text;
    // Either quote style is accepted here. Only the two exact checks below pin the single-quoted
    // form.
    EXPECT_EQ(text[6] == '\'' || text[6] == '"', c.quoted) << text;
    EXPECT_EQ(platform::yaml::parse(text)["mode"], c.value) << text;
  }
  // Inside single quotes a quote is doubled, so the text 'lead is written as '''lead'.
  EXPECT_EQ(to_yaml(Json{{"mode", "yes"}}), "mode: 'yes'\n");
  EXPECT_EQ(to_yaml(Json{{"mode", "'lead"}}), "mode: '''lead'\n");
}

// Plain timestamps read and written again must come back byte for byte. This covers a lowercase t
// separator, a space before the zone and one-digit month and day, so the reader must keep each
// timestamp's own spelling. A quoted date stays quoted.
TEST(EngineYmlWriter, PlainTimestampsStayPlainThroughAReadAndAWrite) {
  for (const char* text :
       {"d: 2024-01-31\n", "d: 2001-12-14t21:59:43.10-05:00\n", "d: 2001-12-14 21:59:43.10 -5\n",
        "d: 2024-1-3 10:00:00Z\n", "d: '2024-01-31'\n"}) {
    EXPECT_EQ(to_yaml(platform::yaml::parse(text)), text);
  }
  // A binary value has no text form in this writer, so to_yaml throws YamlTextError instead of
  // writing something.
  EXPECT_THROW(to_yaml(Json{{"d", Json::binary({1, 2})}}), YamlTextError);
}

// Keys go through the same quoting as values: spaces, booleans, non-ASCII, document markers and
// one-letter booleans. The result must be ASCII and read back as the same mapping.
TEST(EngineYmlWriter, KeysAreQuotedLikeValues) {
  Json conf = {{"a key", 1}, {"yes", 2}, {"caf\xc3\xa9", 3}, {"--- x", 4}, {"-x", 5}, {"y", 6}};
  std::string text = to_yaml(conf);
  EXPECT_TRUE(is_ascii(text));
  EXPECT_EQ(unordered(platform::yaml::parse(text)), unordered(conf));
}

// A lone 0xFF byte is not UTF-8, and the writer throws rather than producing text.
TEST(EngineYmlWriter, InvalidUtf8IsRefused) {
  EXPECT_THROW(to_yaml(Json{{"mode", std::string("\xff")}}), YamlTextError);
}

// ---- the store ----

class SettingsStore : public ::testing::Test {
 protected:
  // Creates engine.yml's directory under the temporary root. Tests that need it gone remove it
  // themselves.
  void SetUp() override { fs::create_directories(root.at("/usr/local/etc/vod")); }
  // Acts as a fresh load of the module: the node uuid and engine.yml are read again, and their
  // failure lines go to the captured console.
  void reload_module() { reset_for_tests(); }
  // The temporary directory that the fixed absolute paths resolve into while the test runs.
  TempRoot root;
  // Captures the lines the code under test prints, so tests can check or clear them.
  CapturedConsole console;
};

// VOD_ROOT in the environment does not move the settings directory. unsetenv still runs after a
// failed EXPECT, because EXPECT does not return from the test.
TEST_F(SettingsStore, PathIsFixed) {
  ::setenv("VOD_ROOT", "/elsewhere", 1);
  EXPECT_EQ(path(), "/usr/local/etc/vod");
  ::unsetenv("VOD_ROOT");
}

// The headers are expected in the order uuid then Hostname, with the uuid taken from the node file
// without its line feed.
TEST_F(SettingsStore, HeadersCarryUuidThenHostname) {
  root.write(kUuidFile, "node-42\n");
  reload_module();
  EXPECT_EQ(HEADERS(), (Headers{{"uuid", "node-42"}, {"Hostname", uname_node()}}));
}

// Only the first line counts. It ends at LF, CRLF or a lone CR, and blanks, tabs and no-break
// spaces are stripped from both ends. An empty file or an empty first line gives "" without the
// "node uuid invalid" line, so an empty identifier counts as a valid reading.
TEST_F(SettingsStore, NodeIdentifierIsTheStrippedFirstLine) {
  struct Case {
    const char* what;
    std::string content;
    std::string uuid;
  };
  const std::vector<Case> cases = {
      {"plain", "9f1c-77", "9f1c-77"},
      {"line feed", "9f1c-77\n", "9f1c-77"},
      {"blanks and CR, more lines", "   9f1c-77 \r\nsecond\nthird\n", "9f1c-77"},
      {"CR alone ends the line", "9f1c-77\rrest", "9f1c-77"},
      {"tabs and no-break space", "\t9f1c-77\xc2\xa0\n", "9f1c-77"},
      {"empty file", "", ""},
      {"empty first line", "\nnext\n", ""},
  };
  // Each case rewrites the file, clears the console and reloads, so every check sees only that
  // case's output.
  for (const auto& c : cases) {
    root.write(kUuidFile, c.content);
    console.clear();
    reload_module();
    EXPECT_EQ(uuid_of(HEADERS()), c.uuid) << c.what;
    // No line of the load may report the identifier as invalid.
    for (const auto& line : console.lines()) EXPECT_NE(line, "node uuid invalid") << c.what;
  }
}

// load_settings rereads without a reset. When the node file is missing or not UTF-8, the uuid
// stays "first-id" from the earlier load, and the first console line is "node uuid invalid".
TEST_F(SettingsStore, UnreadableIdentifierKeepsTheEarlierValue) {
  root.write(kUuidFile, "first-id\n");
  reload_module();
  for (const char* what : {"missing", "not UTF-8"}) {
    // The file is removed before each case. The second case then writes bytes that are not UTF-8
    // in its place.
    fs::remove(root.at(kUuidFile));
    if (std::string(what) == "not UTF-8") root.write(kUuidFile, "\xff\xfe\n");
    console.clear();
    load_settings();
    EXPECT_EQ(uuid_of(HEADERS()), "first-id") << what;
    auto lines = console.lines();
    ASSERT_FALSE(lines.empty()) << what;
    EXPECT_EQ(lines[0], "node uuid invalid") << what;
  }
}

// With no node file at the first load there is no earlier value to keep, so the uuid header holds
// "" rather than being absent. It picks up the file at the next load_settings.
TEST_F(SettingsStore, MissingIdentifierAtLoadGivesEmptyUuidUntilItAppears) {
  reload_module();
  EXPECT_EQ(console.lines().at(0), "node uuid invalid");
  EXPECT_EQ(uuid_of(HEADERS()), "");
  Headers before = VOD::getHeadersUcat();
  root.write(kUuidFile, "late-id\n");
  load_settings();
  EXPECT_EQ(uuid_of(VOD::getHeadersUcat()), "late-id");
  // Handed-out headers are copies: a holder keeps what it was given.
  EXPECT_EQ(uuid_of(before), "");
}

// Every case first loads "iface: earlier", then replaces or removes engine.yml and calls
// load_settings. The reader applies YAML 1.1 types: yes becomes true and 10.1 a float. An empty
// file gives a null CONF without a message. A missing or unparsable file prints "system not
// activated? ..." and keeps the earlier mapping.
TEST_F(SettingsStore, EngineYmlLoadTable) {
  struct Case {
    const char* what;
    // std::nullopt means the file stays removed for that case.
    std::optional<std::string> content;
    Json conf;
    // Whether the "system not activated?" line is expected. When true, the expected CONF is the
    // earlier mapping and the case's conf field is not used.
    bool message;
  };
  const std::vector<Case> cases = {
      {"mapping", "iface: 10.1.2.3\nmode: edge\n", Json{{"iface", "10.1.2.3"}, {"mode", "edge"}},
       false},
      {"yes is a boolean", "mode: yes\n", Json{{"mode", true}}, false},
      {"10.1 is a float", "iface: 10.1\n", Json{{"iface", 10.1}}, false},
      {"empty file", "", nullptr, false},
      {"missing file keeps the earlier value", std::nullopt, nullptr, true},
      {"bad YAML keeps the earlier value", "iface: [1,\n", nullptr, true},
  };
  for (const auto& c : cases) {
    // A known starting value makes it visible whether the later load kept or replaced it.
    root.write(kEngineYml, "iface: earlier\n");
    reload_module();
    // ASSERT stops the test if the starting load itself went wrong, since later checks would mean
    // nothing.
    ASSERT_EQ(CONF(), (Json{{"iface", "earlier"}}));
    // The file is removed before the optional write, so the missing-file case really has no file.
    fs::remove(root.at(kEngineYml));
    if (c.content) root.write(kEngineYml, *c.content);
    console.clear();
    load_settings();
    bool printed = false;
    for (const auto& line : console.lines()) {
      // Matched as a prefix because the line goes on to name the file and the reason.
      if (line.rfind("system not activated? ", 0) == 0) printed = true;
    }
    EXPECT_EQ(printed, c.message) << c.what;
    // Failing loads must keep the earlier value, and the others must give the case's own value.
    const Json expected = c.message ? Json{{"iface", "earlier"}} : c.conf;
    EXPECT_EQ(CONF(), expected) << c.what;
  }
}

// Settings files are UTF-8: the UTF-8 byte-order mark is skipped, and a
// file in UTF-16 or UTF-32 is refused, with its mark as not UTF-8, without
// one at its first NUL byte.
TEST_F(SettingsStore, OnlyUtf8IsReadWithOrWithoutItsByteOrderMark) {
  // "iface: x\n" in UTF-16LE, 18 bytes. The explicit length is needed because the embedded NUL
  // bytes would end a C string early.
  const std::string le = std::string("i\0f\0a\0c\0e\0:\0 \0x\0\n\0", 18);
  // The same text in UTF-16BE, with the NUL byte before each character.
  const std::string be = std::string("\0i\0f\0a\0c\0e\0:\0 \0x\0\n", 18);
  // The message expected for a file that carries a UTF-16 or UTF-32 byte-order mark.
  const std::string not_utf8 = "/usr/local/etc/vod/engine.yml is not valid UTF-8 text";
  struct Case {
    const char* what;
    std::string content;
    std::string problem;  // "" when the file is read
  } cases[] = {
      {"UTF-8 with its mark", "\xef\xbb\xbfiface: x\n", ""},
      {"UTF-16LE with its mark", "\xff\xfe" + le, not_utf8},
      {"UTF-16BE with its mark", "\xfe\xff" + be, not_utf8},
      {"UTF-32LE with its mark", std::string("\xff\xfe\0\0i\0\0\0", 8), not_utf8},
      {"UTF-16LE without a mark", le,
       "/usr/local/etc/vod/engine.yml: control characters are not allowed at byte 1"},
      {"UTF-16BE without a mark", be,
       "/usr/local/etc/vod/engine.yml: control characters are not allowed at byte 0"},
  };
  // The node file is written once so that the only console lines come from engine.yml. The UTF-8
  // case expects no lines at all.
  root.write(kUuidFile, "node-1\n");
  for (const auto& c : cases) {
    root.write(kEngineYml, "iface: earlier\n");
    reload_module();
    root.write(kEngineYml, c.content);
    console.clear();
    load_settings();
    // A readable file prints nothing and replaces CONF. A refused one prints exactly one line and
    // keeps "earlier". Without a mark, the first NUL is byte 1 in the LE text and byte 0 in the BE
    // text, as the messages give.
    if (c.problem.empty()) {
      EXPECT_TRUE(console.lines().empty()) << c.what;
      EXPECT_EQ(CONF(), (Json{{"iface", "x"}})) << c.what;
    } else {
      EXPECT_EQ(console.lines(), std::vector<std::string>{"system not activated? " + c.problem})
          << c.what;
      EXPECT_EQ(CONF(), (Json{{"iface", "earlier"}})) << c.what;
    }
  }
}

// With neither file present, the load prints two lines. Only the second is checked: it must be the
// "system not activated?" line naming engine.yml. CONF stays null.
TEST_F(SettingsStore, MissingEngineYmlAtLoadLeavesConfNullAndNamesTheFile) {
  reload_module();
  EXPECT_EQ(CONF(), nullptr);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("system not activated? ", 0), 0u);
  EXPECT_NE(lines[1].find("engine.yml"), std::string::npos) << lines[1];
}

TEST_F(SettingsStore, GetEngineIsTheLoadedCopyOtherNamesReadTheirFile) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  root.write("/usr/local/etc/vod/extra.yml", "a: 1\n");
  reload_module();
  root.write(kEngineYml, "iface: 10.9.9.9\n");
  EXPECT_EQ(get(), (Json{{"iface", "10.1.2.3"}}));
  EXPECT_EQ(get("engine"), (Json{{"iface", "10.1.2.3"}}));
  EXPECT_EQ(get("extra"), (Json{{"a", 1}}));
  root.write("/usr/local/etc/vod/extra.yml", "a: 2\n");
  EXPECT_EQ(get("extra"), (Json{{"a", 2}}));
  EXPECT_ANY_THROW(get("absent"));
}

// secret.yml sits one level above the settings directory, so "../secret" would reach it if
// accepted. Names with separators or blanks, empty names, dot names and names ending in .yml all
// throw invalid_argument. "-" passes the name check and then fails to open as a missing file.
TEST_F(SettingsStore, GetRefusesNamesThatAreNotPlain) {
  root.write("/usr/local/etc/secret.yml", "a: 1\n");
  for (const char* name : {"../secret", "a/b", "", ".", "x.yml", "a b"}) {
    EXPECT_THROW(get(name), std::invalid_argument) << name;
  }
  EXPECT_THROW(get("-"), std::system_error);  // plain, just absent
}

// save(value) writes the given mapping but leaves CONF unchanged. save() with no argument writes
// CONF back, and an empty mapping is written as "{}".
TEST_F(SettingsStore, SaveWritesTheGivenMappingAndLeavesConfAlone) {
  root.write(kEngineYml, "mode: edge\n");
  reload_module();
  save(Json{{"iface", "10.1.2.3"}});
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\n");
  EXPECT_EQ(CONF(), (Json{{"mode", "edge"}}));
  save();
  EXPECT_EQ(root.read(kEngineYml), "mode: edge\n");
  save(Json::object());
  EXPECT_EQ(root.read(kEngineYml), "{}\n");
}

// A value the writer refuses throws before engine.yml changes. With the directory gone, save
// throws system_error and does not create the directory again.
TEST_F(SettingsStore, FailedSaveLeavesTheEarlierFile) {
  root.write(kEngineYml, "mode: edge\n");
  EXPECT_THROW(save(Json{{"mode", std::string("bad\xff")}}), YamlTextError);
  EXPECT_EQ(root.read(kEngineYml), "mode: edge\n");
  fs::remove_all(root.at("/usr/local/etc/vod"));
  EXPECT_THROW(save(Json{{"iface", "10.1.2.3"}}), std::system_error);
  EXPECT_FALSE(fs::exists(root.at("/usr/local/etc/vod")));
}

// One thread keeps reading CONF and the uuid while this thread alternates both files and reloads
// 50 times. Every read must be one of the two whole values. Each value is checked on its own, so a
// CONF from one load and a uuid from another still pass.
TEST_F(SettingsStore, ConcurrentReadersSeeWholeValues) {
  root.write(kUuidFile, "id-a\n");
  root.write(kEngineYml, "iface: 10.0.0.1\nmode: a\n");
  reload_module();
  // Set after the writes so the reader thread leaves its loop.
  std::atomic<bool> stop{false};
  // Counts reads that matched neither whole value, from the reader thread.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      Json conf = CONF();
      if (!(conf == Json{{"iface", "10.0.0.1"}, {"mode", "a"}} ||
            conf == Json{{"iface", "10.0.0.2"}, {"mode", "b"}})) {
        ++bad;
      }
      std::string uuid = uuid_of(VOD::getHeadersUcat());
      if (uuid != "id-a" && uuid != "id-b") ++bad;
    }
  });
  // Even rounds write the "a" files and odd rounds the "b" files.
  for (int i = 0; i < 50; ++i) {
    bool odd = i % 2;
    root.write(kUuidFile, odd ? "id-b\n" : "id-a\n");
    root.write(kEngineYml, odd ? "iface: 10.0.0.2\nmode: b\n" : "iface: 10.0.0.1\nmode: a\n");
    load_settings();
  }
  stop = true;
  reader.join();
  // Read only after join, so every increment from the reader is counted.
  EXPECT_EQ(bad, 0);
}

// ---- settings commands ----

class SettingsCommands : public SettingsStore {
 protected:
  // Sets the broker secret used by the reload, creates the redis and nginx directories the reload
  // writes into, and gives the node an identifier.
  void SetUp() override {
    SettingsStore::SetUp();
    platform::node_settings::set_broker_secret("k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn781");
    fs::create_directories(root.at("/etc/redis"));
    fs::create_directories(root.at("/etc/nginx/sites-available"));
    fs::create_directories(root.at("/etc/nginx/sites-enabled"));
    root.write(kUuidFile, "node-1\n");
  }
  // Clears the broker secret so later tests start without it.
  void TearDown() override { platform::node_settings::set_broker_secret(""); }
  // Records the service commands instead of running them. argvs lists them in order, and
  // set_script chooses each result.
  ScopedRecordingRunner runner;
};

// The command adds the key and rewrites the file in sorted order. It also updates CONF in memory,
// and it starts no service command.
TEST_F(SettingsCommands, ModeIsAddedAndTheFileKeepsSortedKeys) {
  root.write(kEngineYml, "origin: 192.0.2.1\niface: 10.1.2.3\n");
  reload_module();
  cli(Json{{"action", "mode"}, {"value", "edge"}});
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\norigin: 192.0.2.1\n");
  EXPECT_EQ(CONF(), (Json{{"origin", "192.0.2.1"}, {"iface", "10.1.2.3"}, {"mode", "edge"}}));
  EXPECT_TRUE(runner->argvs().empty());
}

// A rewrite by a command keeps a plain timestamp plain and a quoted date quoted.
TEST_F(SettingsCommands, PlainTimestampsStayPlain) {
  root.write(kEngineYml, "built: 2024-01-31\niface: 10.1.2.3\nnote: '2024-02-01'\n");
  reload_module();
  cli(Json{{"action", "mode"}, {"value", "edge"}});
  EXPECT_EQ(root.read(kEngineYml),
            "built: 2024-01-31\niface: 10.1.2.3\nmode: edge\nnote: '2024-02-01'\n");
}

// The command reads the file again before changing it, so a key added by hand survives. The
// comment is lost because the file is written from data.
TEST_F(SettingsCommands, CommandReadsTheFileFirst) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  root.write(kEngineYml, "# a comment\niface: 10.1.2.3\nadded: by-hand\n");
  cli(Json{{"action", "origin"}, {"value", "origin.example"}});
  EXPECT_EQ(root.read(kEngineYml), "added: by-hand\niface: 10.1.2.3\norigin: origin.example\n");
}

// After the file is removed, the command's read fails and prints the "system not activated?" line.
// The file is then written from the mapping in memory plus the new value.
TEST_F(SettingsCommands, RemovedFileIsRewrittenFromMemory) {
  root.write(kEngineYml, "mode: edge\n");
  reload_module();
  fs::remove(root.at(kEngineYml));
  console.clear();
  cli(Json{{"action", "iface"}, {"value", "10.7.7.7"}});
  EXPECT_EQ(console.lines().at(0).rfind("system not activated? ", 0), 0u);
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.7.7.7\nmode: edge\n");
}

// Each case lacks an argument or has a value that is not a host, not one word, or contains a line
// break, blank or control character. Each throws invalid_argument, leaves the file as it was and
// starts no service command.
TEST_F(SettingsCommands, FailuresWriteNothing) {
  struct Case {
    const char* what;
    Json kwargs;
  };
  const std::vector<Case> cases = {
      {"no action", Json{{"value", "x"}}},
      {"no value", Json{{"action", "iface"}}},
      {"iface with a line break", Json{{"action", "iface"}, {"value", "10.1.2.3\nbind 0.0.0.0"}}},
      {"iface with a blank", Json{{"action", "iface"}, {"value", "10.1.2.3 0.0.0.0"}}},
      {"origin not a host", Json{{"action", "origin"}, {"value", "http://x/"}}},
      {"mode of two words", Json{{"action", "mode"}, {"value", "edge cache"}}},
      {"mode with a line break", Json{{"action", "mode"}, {"value", "edge\n"}}},
      {"mode with a control character", Json{{"action", "mode"}, {"value", "ed\x1bge"}}},
  };
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  for (const auto& c : cases) {
    EXPECT_THROW(cli(c.kwargs), std::invalid_argument) << c.what;
    EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\n") << c.what;
  }
  EXPECT_TRUE(runner->argvs().empty());
}

// With no file at the first load there is no mapping to start from. The command prints the failed
// read, throws runtime_error and creates no file.
TEST_F(SettingsCommands, NeverLoadableSettingsAreNotCreated) {
  reload_module();
  console.clear();
  EXPECT_THROW(cli(Json{{"action", "iface"}, {"value", "10.1.2.3"}}), std::runtime_error);
  EXPECT_EQ(console.lines().at(0).rfind("system not activated? ", 0), 0u);
  EXPECT_FALSE(fs::exists(root.at(kEngineYml)));
}

// An empty string is written quoted as '' and a null as null, so both read back as given.
TEST_F(SettingsCommands, EmptyAndNullValuesStayAllowed) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  cli(Json{{"action", "origin"}, {"value", ""}});
  cli(Json{{"action", "mode"}, {"value", nullptr}});
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: null\norigin: ''\n");
}

// Actions match exactly and with case: "Reload", "IFACE" and "" print nothing, write nothing and
// start nothing.
TEST_F(SettingsCommands, UnknownActionsDoNothing) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  console.clear();
  for (const char* action : {"Reload", "restart", "IFACE", ""}) {
    cli(Json{{"action", action}, {"value", "x"}});
  }
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(runner->argvs().empty());
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\n");
}

TEST_F(SettingsCommands, ReloadWritesBrokersRestartsThemThenTheGateway) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  // The file changes after the load: brokers follow CONF, the site the file.
  root.write(kEngineYml, "iface: 10.4.4.4\n");
  console.clear();
  cli(Json{{"action", "reload"}});
  EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 10.1.2.3\n"),
            std::string::npos);
  EXPECT_NE(root.read("/etc/redis/b7.conf").find("\nport 6377\nbind ::1 127.0.0.1 10.1.2.3\n"),
            std::string::npos);
  EXPECT_NE(root.read("/etc/nginx/sites-available/vod").find("server_name 10.4.4.4;"),
            std::string::npos);
  EXPECT_EQ(runner->argvs(), (std::vector<Argv>{{"service", "vod-b9", "restart"},
                                                {"service", "vod-b7", "restart"},
                                                {"service", "nginx", "restart"}}));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"broker setup...", " [OK]"}));
}

// Restarts of the brokers exit 3 and nginx's exits 0. The redis directory is removed, so writing
// both broker files fails.
TEST_F(SettingsCommands, ReloadReportsEachFailedRestartAndGoesOn) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  // The result of each recorded call is chosen from its second word, the service name.
  runner->set_script([](const process::RecordingRunner::Call& call) {
    return process::Result{call.argv[1] == "nginx" ? 0 : 3, ""};
  });
  fs::remove_all(root.at("/etc/redis"));
  console.clear();
  // Every step runs; the failures make the reload (and the command) fail.
  EXPECT_THROW(reload(), std::runtime_error);
  // reload() and the reload command each run all three restarts, giving the six recorded calls.
  EXPECT_THROW(cli(Json{{"action", "reload"}}), std::runtime_error);
  auto lines = console.lines();
  // Keeps only the first reload's lines. Two file errors come before the two restart errors, and
  // the gateway's " [OK]" comes last. If fewer than six lines were printed, the ASSERT below
  // fails.
  lines.resize(std::min<std::size_t>(lines.size(), 6));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "broker setup...");
  EXPECT_EQ(lines[1].rfind("error ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("error ", 0), 0u);
  EXPECT_EQ(lines[3], "error service vod-b9 restart exited with status 3");
  EXPECT_EQ(lines[4], "error service vod-b7 restart exited with status 3");
  EXPECT_EQ(lines[5], " [OK]");
  EXPECT_EQ(runner->argvs().size(), 6u);
}

// Only the gateway restart fails, with status 1. The reload still throws, and the site file was
// already written before that restart.
TEST_F(SettingsCommands, ReloadFailsWhenOnlyTheGatewayRestartFails) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  runner->set_script([](const process::RecordingRunner::Call& call) {
    return process::Result{call.argv[1] == "nginx" ? 1 : 0, ""};
  });
  console.clear();
  EXPECT_THROW(reload(), std::runtime_error);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"broker setup...",
                                      "error service nginx restart exited with status 1"}));
  EXPECT_TRUE(fs::exists(root.at("/etc/nginx/sites-available/vod")));
}

// A file the reader refuses is reported at load and never rewritten by a
// later command (its second document or unread keys would be lost).
TEST_F(SettingsCommands, RefusedFileIsReportedAndLeftAsItIs) {
  // The texts are refused by the reader: two documents, more after an end marker, an alias inside
  // its own anchor, a key without a colon, a flow mapping followed by more, and an unclosed double
  // quote. Each load ends with the "system not activated?" line and a null CONF. The command
  // throws runtime_error and leaves the bytes as they were.
  for (const std::string text :
       {"iface: 10.1.2.3\n---\nmode: edge\n", "iface: 10.1.2.3\n...\nmode: edge\n",
        "iface: &x [*x]\n", "iface: 10.1.2.3\nmode\n", "{iface: 10.1.2.3}\nmode: edge\n",
        "mode: \"edge\niface: 10.0.0.1\n"}) {
    root.write(kEngineYml, text);
    console.clear();
    reload_module();
    ASSERT_FALSE(console.lines().empty());
    EXPECT_EQ(console.lines().back().rfind("system not activated? ", 0), 0u) << text;
    EXPECT_EQ(CONF(), nullptr) << text;
    EXPECT_THROW(cli(Json{{"action", "mode"}, {"value", "edge2"}}), std::runtime_error) << text;
    EXPECT_EQ(root.read(kEngineYml), text);
  }
}

// Keys the writer writes as explicit keys (long, empty, multi-line) are
// read back by the next command, which keeps them.
TEST_F(SettingsCommands, ExplicitKeysSurviveACommand) {
  std::string long_key;
  for (int i = 0; i < 300; ++i) long_key += "\xc3\xa9";
  root.write(kEngineYml, "? iface\n: 10.1.2.3\n");
  reload_module();
  EXPECT_EQ(CONF(), (Json{{"iface", "10.1.2.3"}}));
  save(Json{{"iface", "10.1.2.3"}, {long_key, "x"}, {"", "e"}, {"a\nb", "m"}});
  // At least one key after the first line is written as an explicit key in double quotes.
  EXPECT_NE(root.read(kEngineYml).find("\n? \""), std::string::npos);
  reload_module();
  cli(Json{{"action", "mode"}, {"value", "edge"}});
  const std::string text = root.read(kEngineYml);
  // Both sides are rebuilt through dump and parse so key order plays no part in the comparison.
  EXPECT_EQ(nlohmann::json::parse(platform::yaml::parse(text).dump()),
            nlohmann::json::parse(Json{
                {"iface", "10.1.2.3"}, {long_key, "x"}, {"", "e"}, {"a\nb", "m"}, {"mode", "edge"}}
                                      .dump()))
      << text;
}

// In double quotes, \N is the YAML escape for U+0085 and \_ for U+00A0. After a rewrite they must
// read back as the bytes C2 85 and C2 A0.
TEST_F(SettingsCommands, EscapedNextLineAndNoBreakSpaceSurviveASave) {
  root.write(kEngineYml, "iface: 10.1.2.3\nnote: \"a\\Nb\\_c\"\n");
  reload_module();
  cli(Json{{"action", "mode"}, {"value", "edge"}});
  EXPECT_EQ(platform::yaml::parse(root.read(kEngineYml)), (Json{{"iface", "10.1.2.3"},
                                                                {"mode", "edge"},
                                                                {"note",
                                                                 "a\xc2\x85"
                                                                 "b\xc2\xa0"
                                                                 "c"}}));
}

// Without an iface, the reload prints only "broker setup...", throws runtime_error, writes no
// broker file and restarts nothing.
TEST_F(SettingsCommands, ReloadWithoutIfaceStopsAfterItsFirstLine) {
  root.write(kEngineYml, "mode: edge\n");
  reload_module();
  console.clear();
  EXPECT_THROW(reload(), std::runtime_error);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"broker setup..."});
  EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf")));
  EXPECT_TRUE(runner->argvs().empty());
}

// A wildcard in the file, in any spelling the resolver takes, is refused
// before a broker file is written or a service restarted.
TEST_F(SettingsCommands, ReloadRefusesAWildcardBeforeAnythingChanges) {
  for (const std::string text : {"iface: 0.0.0.0\n", "iface: '::'\n", "iface: 0x0\n", "iface: 0\n",
                                 "iface: '0.0'\n", "iface: '::ffff:0.0.0.0'\n"}) {
    root.write(kEngineYml, text);
    reload_module();
    console.clear();
    // ADD_FAILURE marks a reload that returned normally. Any other exception type escapes the try
    // and fails the test.
    try {
      cli(Json{{"action", "reload"}});
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "iface must be the address or name of one interface") << text;
    }
    EXPECT_EQ(console.lines(), std::vector<std::string>{"broker setup..."}) << text;
    EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf"))) << text;
    EXPECT_FALSE(fs::exists(root.at("/etc/redis/b7.conf"))) << text;
    EXPECT_FALSE(fs::exists(root.at("/etc/nginx/sites-available/vod"))) << text;
    EXPECT_TRUE(runner->argvs().empty()) << text;
  }
}

// A value the engine set-up refuses is refused by the reload with the same
// message, before a file changes or a service restarts. Unquoted, an IPv6
// address reads as a base-60 number: 1:2:3:4:5:6:7:8 is 2895057742028.
TEST_F(SettingsCommands, ReloadRefusesAnIfaceThatNamesNoInterfaceAndChangesNothing) {
  // The message shared with the engine set-up. Unquoted, these texts read as numbers, or as
  // "1.2.3", which names neither an address nor a host.
  const std::string refused = "iface must be an IP address or a host name";
  for (const std::string text :
       {"iface: 1:2:3:4:5:6:7:8\n", "iface: 1:2:3:4:5:6:7:8 # an address\n", "iface: 10.1\n",
        "iface: 3232235777\n", "iface: 1.2.3\n"}) {
    // Earlier contents are given to all three generated files so "changes nothing" can be checked
    // byte for byte.
    root.write(kEngineYml, text);
    root.write("/etc/redis/b9.conf", "earlier b9\n");
    root.write("/etc/redis/b7.conf", "earlier b7\n");
    root.write("/etc/nginx/sites-available/vod", "earlier site\n");
    reload_module();
    console.clear();
    try {
      cli(Json{{"action", "reload"}});
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), refused) << text;
    }
    EXPECT_EQ(console.lines(), std::vector<std::string>{"broker setup..."}) << text;
    EXPECT_EQ(root.read(kEngineYml), text);
    EXPECT_EQ(root.read("/etc/redis/b9.conf"), "earlier b9\n") << text;
    EXPECT_EQ(root.read("/etc/redis/b7.conf"), "earlier b7\n") << text;
    EXPECT_EQ(root.read("/etc/nginx/sites-available/vod"), "earlier site\n") << text;
    // symlink_status makes even a link to a missing target count as existing, so no enabled-site
    // link may exist at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/etc/nginx/sites-enabled/vod")))) << text;
    EXPECT_TRUE(runner->argvs().empty()) << text;
  }
  // Quoted, the same address is one interface: the reload goes through.
  root.write(kEngineYml, "iface: '1:2:3:4:5:6:7:8'\n");
  // With the address quoted, the same value reads as a string.
  reload_module();
  cli(Json{{"action", "reload"}});
  EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 1:2:3:4:5:6:7:8\n"),
            std::string::npos);
  EXPECT_NE(root.read("/etc/nginx/sites-available/vod").find("server_name 1:2:3:4:5:6:7:8;"),
            std::string::npos);
  // The accepted reload restarts both brokers and the gateway.
  EXPECT_EQ(runner->argvs().size(), 3u);
}

// When the first restart cannot start, the reload throws SpawnError itself, makes no further calls
// and never writes the site file.
TEST_F(SettingsCommands, UnstartableRestartStopsReload) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reload_module();
  runner->set_script([](const process::RecordingRunner::Call&) -> process::Result {
    throw process::SpawnError("service: not found");
  });
  EXPECT_THROW(reload(), process::SpawnError);
  EXPECT_EQ(runner->argvs().size(), 1u);
  EXPECT_FALSE(fs::exists(root.at("/etc/nginx/sites-available/vod")));
}

// The empty string and non-ASCII letters pass. Blanks, tabs, line breaks, DEL, invalid UTF-8 and
// the other non-ASCII cases listed fail.
TEST(PlainWord, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"edge", true},   {"", true},          {"caf\xc3\xa9", true},    {"a-b_c.d", true},
      {"a b", false},   {"a\tb", false},     {"a\nb", false},          {"a\rb", false},
      {"a\x7f", false}, {"\xc2\x85", false}, {"a\xe2\x80\xa8", false}, {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_word(c.text), c.ok) << c.text;
}

// ---- the command line ----

struct CommandOutcome {
  // Stays -1 when the process could not be started.
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs vodnode with its standard output and error sent to files in `dir`.
CommandOutcome run_vodnode(const Argv& args, const fs::path& dir) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error are opened in the child and truncated, so each run starts from empty
  // files even when a directory is reused.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // posix_spawn takes non-const pointers. The strings in args outlive the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path with no PATH search, and the current environment is passed on. The
  // result is an error number, not a value in errno.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CommandOutcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0];
    return outcome;
  }
  int status = 0;
  // waitpid is repeated when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death is reported the way shells do it, as 128 plus the signal number: SIGKILL (9)
  // gives 137.
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Reads the whole file as bytes.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  outcome.out = slurp(out);
  outcome.err = slurp(err);
  return outcome;
}

class SettingsCommandLine : public ::testing::Test {
 protected:
  CommandOutcome run(const Argv& args) {
    // Every run uses the built binary, the temporary root and the settings command, followed by
    // the test's own arguments.
    Argv argv = {VODNODE_BINARY, "--root", root.dir().string(), "settings"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_vodnode(argv, outputs.dir());
  }
  // Holds the stdout and stderr files, kept apart from the settings tree.
  TempRoot outputs;
  TempRoot root;  // the path root while the test runs
};

TEST_F(SettingsCommandLine, SetsAValueAndRefusesBadOnesWithTheirMessage) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  root.write(kUuidFile, "node-1\n");
  // A good value exits 0 with nothing on standard error and updates the file.
  auto ok = run({"mode", "edge"});
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\n");

  struct Case {
    Argv args;
    std::string message;
  };
  // Each refused case must exit non-zero, print its exact message after "vodnode settings: ", and
  // leave the file as the first command wrote it.
  const std::vector<Case> cases = {
      {{"iface", "10.1.2.3\nbind 0.0.0.0"},
       "vodnode settings: iface must be an IP address or a host name\n"},
      {{"origin", "1.2.3"}, "vodnode settings: origin must be an IP address or a host name\n"},
      // A wildcard would open both brokers on every interface at the next reload.
      {{"iface", "0.0.0.0"},
       "vodnode settings: iface must be the address or name of one interface\n"},
      {{"iface", "::"}, "vodnode settings: iface must be the address or name of one interface\n"},
      {{"iface", "0x0"}, "vodnode settings: iface must be the address or name of one interface\n"},
      {{"iface", "::ffff:0.0.0.0"},
       "vodnode settings: iface must be the address or name of one interface\n"},
      {{"mode", "edge cache"},
       "vodnode settings: mode must be one word (no blanks, line breaks or control "
       "characters)\n"},
      {{"iface"}, "vodnode settings: missing required argument: 'value'\n"},
  };
  for (const auto& c : cases) {
    auto failed = run(c.args);
    EXPECT_NE(failed.exit_status, 0) << c.message;
    EXPECT_EQ(failed.err, c.message);
    EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\n") << c.message;
  }

  // A reload of a wildcard exits 1, and standard output holds only its first line.
  root.write(kEngineYml, "iface: 0x0\n");
  auto reload = run({"reload"});
  EXPECT_EQ(reload.exit_status, 1);
  EXPECT_EQ(reload.out, "broker setup...\n");
  EXPECT_EQ(reload.err, "vodnode settings: iface must be the address or name of one interface\n");
  EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf")));

  // An unquoted IPv6 address reads as a number and is refused before any broker or site file is
  // written.
  root.write(kEngineYml, "iface: 1:2:3:4:5:6:7:8\n");
  auto number = run({"reload"});
  EXPECT_EQ(number.exit_status, 1);
  EXPECT_EQ(number.out, "broker setup...\n");
  EXPECT_EQ(number.err, "vodnode settings: iface must be an IP address or a host name\n");
  EXPECT_EQ(root.read(kEngineYml), "iface: 1:2:3:4:5:6:7:8\n");
  EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf")));
  EXPECT_FALSE(fs::exists(root.at("/etc/nginx/sites-available/vod")));

  // An unknown action is no error: exit 0 and nothing on standard error.
  auto unknown = run({"restart", "x"});
  EXPECT_EQ(unknown.exit_status, 0);
  EXPECT_EQ(unknown.err, "");
}

// A file the reader refuses is named with its reason on standard error;
// standard output carries the load's own line.
TEST_F(SettingsCommandLine, ARefusedFileIsReportedWithItsReasonAndLeftAsItIs) {
  root.write(kUuidFile, "node-1\n");
  // One 100000-byte anchor referred to 2000 times expands to 200,000,000 bytes, beyond the
  // 4194304-byte limit in the expected reason.
  std::string aliases = "t: &t " + std::string(100000, 'x') + "\nl: [*t";
  for (int i = 1; i < 2000; ++i) aliases += ", *t";
  aliases += "]\niface: 10.1.2.3\n";
  struct Case {
    std::string text;
    std::string reason;
  };
  // "- iface" reads as a list, not a mapping. It gets its own message, and there is no reason line
  // to look for on standard output.
  const std::vector<Case> cases = {
      {"iface: 10.1.2.3\n---\nmode: edge\n",
       "the file holds more than one document (line 2, column 1)"},
      {aliases, "the document expands to more than 4194304 bytes"},
      {"- iface\n", ""},
  };
  for (const auto& c : cases) {
    root.write(kEngineYml, c.text);
    auto failed = run({"mode", "edge2"});
    EXPECT_NE(failed.exit_status, 0);
    const std::string expected =
        c.reason.empty()
            ? "vodnode settings: the engine settings are not a mapping; cannot set mode\n"
            : "vodnode settings: cannot set mode: /usr/local/etc/vod/engine.yml: " + c.reason +
                  "\n";
    EXPECT_EQ(failed.err, expected);
    if (!c.reason.empty()) {
      EXPECT_NE(failed.out.find("system not activated? /usr/local/etc/vod/engine.yml: " + c.reason),
                std::string::npos)
          << failed.out;
    }
    // EXPECT_TRUE prints no operands on failure, unlike EXPECT_EQ, which would print the large
    // alias text.
    EXPECT_TRUE(root.read(kEngineYml) == c.text);
  }
}

// The byte-order mark is dropped from the rewritten file, while the keys it came with are kept in
// sorted order.
TEST_F(SettingsCommandLine, AByteOrderMarkIsNotPartOfTheFile) {
  root.write(kUuidFile, "node-1\n");
  root.write(kEngineYml, "\xef\xbb\xbfiface: 10.1.2.3\norigin: o.example\n");
  auto ok = run({"mode", "edge"});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\norigin: o.example\n");
}

// Commands run at once in separate processes: each one's change survives.
TEST_F(SettingsCommandLine, ConcurrentCommandsKeepEveryChange) {
  // Each of 20 rounds runs a mode command on another thread and an origin command on this one, at
  // the same time. Both changes must be in the file afterwards, so neither command may overwrite
  // the other's change.
  root.write(kUuidFile, "node-1\n");
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  // Separate output directories keep the two commands' stdout and stderr files apart.
  fs::create_directories(outputs.dir() / "a");
  fs::create_directories(outputs.dir() / "b");
  const Argv base = {VODNODE_BINARY, "--root", root.dir().string(), "settings"};
  for (int i = 0; i < 20; ++i) {
    const std::string mode = "m" + std::to_string(i);
    const std::string origin = "o" + std::to_string(i) + ".example";
    Argv set_mode = base;
    set_mode.insert(set_mode.end(), {"mode", mode});
    Argv set_origin = base;
    set_origin.insert(set_origin.end(), {"origin", origin});
    auto first =
        std::async(std::launch::async, [&] { return run_vodnode(set_mode, outputs.dir() / "a"); });
    auto second = run_vodnode(set_origin, outputs.dir() / "b");
    // get() waits for the other thread's command, so the round's vectors outlive its lambda.
    EXPECT_EQ(first.get().exit_status, 0);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(root.read(kEngineYml),
              "iface: 10.1.2.3\nmode: " + mode + "\norigin: " + origin + "\n");
  }
}

// Whether some process waits for the lock of `dir` that another holds.
bool waits_for_lock(const fs::path& dir) {
  // Takes the directory's inode from stat, then scans /proc/locks for a waiting entry, marked by
  // "->", whose seventh field ends in ":<inode>".
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    // The size checks make sure words[6] exists and that something precedes the inode.
    if (words.size() > 6 && words[1] == "->" && words[6].size() > inode.size() &&
        words[6].compare(words[6].size() - inode.size(), inode.size(), inode) == 0) {
      return true;
    }
  }
  return false;
}

// A command waits for the lock a writer holds, leaving that writer's
// temporary file alone; once the lock is free, the temporary files of
// writers that are gone are removed.
TEST_F(SettingsCommandLine, WaitsForALiveWriterAndRemovesWhatDeadOnesLeft) {
  // The stale names are engine.yml.tmp followed by exactly six letters or digits. The others have
  // no suffix, five or seven characters, or another base name, and must be kept.
  root.write(kUuidFile, "node-1\n");
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  const fs::path dir = root.at("/usr/local/etc/vod");
  const std::vector<std::string> stale = {"engine.yml.tmpAb3xZ9", "engine.yml.tmp000000"};
  const std::vector<std::string> others = {"engine.yml.tmp", "engine.yml.tmpAb3xZ",
                                           "vod.yml.tmpAb3xZ9", "engine.yml.tmpAb3xZ90"};
  for (const auto& name : others) std::ofstream(dir / name) << "keep";
  std::optional<std::future<CommandOutcome>> command;
  {
    // The lock is held for this block. The command must block on it until the block ends.
    platform::files::DirectoryLock live(dir);
    ASSERT_TRUE(live.held());
    for (const auto& name : stale) std::ofstream(dir / name) << "iface: 10.";
    const Argv args = {VODNODE_BINARY, "--root", root.dir().string(), "settings", "mode", "edge"};
    // args is captured by copy because it goes out of scope at the end of the block while the
    // command may still run.
    command =
        std::async(std::launch::async, [&, args] { return run_vodnode(args, outputs.dir()); });
    // eventually retries until the command shows up as waiting in /proc/locks.
    EXPECT_TRUE(testing::eventually([&] { return waits_for_lock(dir); }));
    // A zero wait checks that the command has not finished, without blocking.
    EXPECT_EQ(command->wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (const auto& name : stale) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\n");
  }
  // Released at the end of the block, the lock lets the command finish.
  EXPECT_EQ(command->get().exit_status, 0);
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\n");
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A command killed at any moment leaves engine.yml whole, and the next one
// leaves no temporary file behind.
TEST_F(SettingsCommandLine, KilledCommandsLeaveNoTemporaryFiles) {
  root.write(kUuidFile, "node-1\n");
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  const fs::path dir = root.at("/usr/local/etc/vod");
  // A fixed seed makes the kill delays, each 0 to 19999 microseconds, the same from run to run.
  std::mt19937 rng(26);
  for (int i = 0; i < 30; ++i) {
    const std::string mode = "m" + std::to_string(i);
    char* argv[] = {const_cast<char*>(VODNODE_BINARY),
                    const_cast<char*>("--root"),
                    const_cast<char*>(root.dir().c_str()),
                    const_cast<char*>("settings"),
                    const_cast<char*>("mode"),
                    const_cast<char*>(mode.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to /dev/null. Standard error is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const Json conf = platform::yaml::parse(root.read(kEngineYml));
    EXPECT_EQ(conf.value("iface", ""), "10.1.2.3");
  }
  // One full run afterwards removes the temporary files the killed runs left behind.
  EXPECT_EQ(run({"mode", "edge"}).exit_status, 0);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find("engine.yml.tmp"), std::string::npos)
        << entry.path();
  }
  // The last command sets mode whatever the killed runs wrote before.
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\nmode: edge\n");
}

}  // namespace
}  // namespace qvn::vod::engine_settings
