// The gateway site as nginx reads it, its link, the restart, and the
// process logger set up at load.
#include "qvn/vod/proxy_setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/yaml.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::proxy_setup {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace yaml = platform::yaml;
using Argv = process::Argv;
using testing::CapturedConsole;
using testing::ScopedRecordingRunner;
using testing::TempRoot;

const std::string kGoldenSite =
    "server {\n"
    "        listen 8171;\n"
    "\n"
    "        listen [::]:8171 ipv6only=on;\n"
    "\n"
    "           server_name 10.1.2.3;\n"
    "        root /var/www;\n"
    "        location / {\n"
    "            autoindex on;\n"
    "            autoindex_exact_size on;\n"
    "        }\n"
    "        location /images/ {\n"
    "            try_files  /html/customs/$host$uri $uri =404;\n"
    "        }\n"
    "        location ~ /images/(.+)\\.(jpg|gif|png|ioc|jpeg)_(\\d+)_(\\d+)$ {\n"
    "            try_files  /html/customs/$host$uri $uri =404;\n"
    "            autoindex on;\n"
    "            set $w $3;\n"
    "            set $h $4;\n"
    "            rewrite /images/(.+)\\.(jpg|gif|png|ioc|jpeg)_(\\d+)_(\\d+)$ /images/$1.$2 "
    "break;\n"
    "            image_filter resize $w $h;\n"
    "            image_filter_buffer 200M;\n"
    "        }\n"
    "    }\n";

// Restarting nginx is the only command config() runs.
const Argv kRestart = {"service", "nginx", "restart"};

class GatewaySite : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.at("/etc/nginx/sites-available"));
    fs::create_directories(root.at("/etc/nginx/sites-enabled"));
    root.write(kEngineSettingsFile, "iface: 10.1.2.3\n");
  }
  std::string link_target() const { return fs::read_symlink(root.at(kSiteLink)).string(); }

  TempRoot root;
  CapturedConsole console;
  ScopedRecordingRunner runner;
};

// The link target is the canonical path, not the temp-root path. The site file is checked for mode
// 0644.
TEST_F(GatewaySite, WritesGoldenSiteLinksItAndRestartsNginx) {
  config();
  EXPECT_EQ(root.read(kSiteFile), kGoldenSite);
  EXPECT_EQ(link_target(), "/etc/nginx/sites-available/vod");
  EXPECT_EQ(runner->argvs(), std::vector<Argv>{kRestart});
  EXPECT_EQ(console.lines(), std::vector<std::string>{" [OK]"});
  struct stat st {};
  ASSERT_EQ(::stat(root.at(kSiteFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// getline drops the final newline, so the text splits into exactly 24 lines, with server_name at
// index 5.
TEST_F(GatewaySite, SiteHas24LinesWithTheServerNameOnLine6) {
  std::istringstream in(site_text(Json{{"iface", "10.1.2.3"}}));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[5], "           server_name 10.1.2.3;");
  EXPECT_EQ(lines[23], "    }");
}

// Strings and numbers both appear as text. Null and the empty string both fall back to "_". The
// server_name line is index 2 of server8171's lines.
TEST_F(GatewaySite, ServerNameFollowsTheValueKind) {
  struct Case {
    Json iface;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"edge-1.example", "       server_name edge-1.example;"},
      {10, "       server_name 10;"},
      {10.1, "       server_name 10.1;"},
      {nullptr, "       server_name _;"},
      {"", "       server_name _;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server8171(Json{{"iface", c.iface}})[2], c.line) << c.iface.dump();
  }
}

// Whatever already holds the link name is kept. The site is still written, nginx restarts once per
// case and " [OK]" is printed, so the restart count equals the number of cases.
TEST_F(GatewaySite, ExistingLinkNameIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;
  };
  fs::path link = root.at(kSiteLink);
  const std::vector<Case> cases = {
      {"link elsewhere", [&] { fs::create_symlink("/srv/other", link); },
       [&] { EXPECT_EQ(link_target(), "/srv/other"); }},
      {"plain file", [&] { root.write(kSiteLink, "mine\n"); },
       [&] { EXPECT_EQ(root.read(kSiteLink), "mine\n"); }},
      {"directory", [&] { fs::create_directory(link); },
       [&] { EXPECT_TRUE(fs::is_directory(fs::symlink_status(link))); }},
  };
  for (const auto& c : cases) {
    // remove_all on a symlink removes the link, not its target, so each case starts with no link
    // name.
    fs::remove_all(link);
    c.make();
    // Cleared so each case sees only its own run's console line.
    console.clear();
    config();
    c.check();
    EXPECT_EQ(root.read(kSiteFile), kGoldenSite) << c.what;
    EXPECT_EQ(console.lines(), std::vector<std::string>{" [OK]"}) << c.what;
  }
  EXPECT_EQ(runner->argvs().size(), cases.size());
}

// The second run rewrites the whole site from the new iface. The link made by the first run stays
// pointing at the same site.
TEST_F(GatewaySite, SecondRunReplacesSiteAndKeepsLink) {
  config();
  root.write(kEngineSettingsFile, "iface: 10.9.8.7\nmode: edge\n");
  config();
  std::string site = root.read(kSiteFile);
  EXPECT_NE(site.find("server_name 10.9.8.7;"), std::string::npos);
  EXPECT_EQ(site.find("10.1.2.3"), std::string::npos);
  EXPECT_EQ(link_target(), "/etc/nginx/sites-available/vod");
}

// A nonzero restart status is reported as a line naming the command and its status, in place of "
// [OK]".
TEST_F(GatewaySite, FailedRestartPrintsItsStatusInsteadOfOk) {
  runner->set_script([](const process::RecordingRunner::Call&) { return process::Result{1, ""}; });
  config();
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"error service nginx restart exited with status 1"});
}

// The site is written before the restart is attempted, so it stays in place when spawning the
// restart throws.
TEST_F(GatewaySite, UnstartableRestartReachesCallerWithoutOk) {
  runner->set_script([](const process::RecordingRunner::Call&) -> process::Result {
    throw process::SpawnError("service: not found");
  });
  EXPECT_THROW(config(), process::SpawnError);
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(root.read(kSiteFile), kGoldenSite);
}

// Every bad settings file throws before anything is touched: the old site stays, no link appears,
// no command runs and nothing is printed. This includes an iface value carrying ';' and a newline.
TEST_F(GatewaySite, BadSettingsFileTouchesNothing) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},
      {"no iface", "mode: edge\n"},
      {"empty", ""},
      {"not a mapping", "- 10.1.2.3\n"},
      {"not YAML", "iface: [10.1.2.3\n"},
      {"injected directive", "iface: \"10.1.2.3;\\n    location /etc { root /; }\"\n"},
  };
  root.write(kSiteFile, "previous site\n");
  for (const auto& [what, content] : cases) {
    // The file is removed first, so the "missing" case has none and the other cases write fresh
    // content.
    fs::remove(root.at(kEngineSettingsFile));
    if (content) root.write(kEngineSettingsFile, *content);
    EXPECT_ANY_THROW(config()) << what;
    EXPECT_EQ(root.read(kSiteFile), "previous site\n") << what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.at(kSiteLink)))) << what;
  }
  EXPECT_TRUE(runner->argvs().empty());
  EXPECT_TRUE(console.lines().empty());
}

// The order is write site, then link, then restart. A failed site write stops both later steps.
TEST_F(GatewaySite, UnwritableSiteMakesNoLinkAndNoRestart) {
  fs::remove_all(root.at("/etc/nginx/sites-available"));
  EXPECT_ANY_THROW(config());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at(kSiteLink))));
  EXPECT_TRUE(runner->argvs().empty());
}

// The link step fails after the site is written, so nginx is not restarted and no status line is
// printed.
TEST_F(GatewaySite, MissingSitesEnabledStopsBeforeRestart) {
  fs::remove_all(root.at("/etc/nginx/sites-enabled"));
  EXPECT_ANY_THROW(config());
  EXPECT_EQ(root.read(kSiteFile), kGoldenSite);
  EXPECT_TRUE(runner->argvs().empty());
  EXPECT_TRUE(console.lines().empty());
}

// The image filter module, wherever the distribution put it.
std::optional<std::string> image_filter_module() {
  // Known module paths are tried first. Failing that, the load_module line of the module config
  // file is read.
  for (const char* p : {"/usr/lib/nginx/modules/ngx_http_image_filter_module.so",
                        "/usr/share/nginx/modules/ngx_http_image_filter_module.so"}) {
    if (fs::exists(p)) return std::string(p);
  }
  // A missing file makes the first getline fail, so the loop ends and nullopt is returned.
  std::ifstream conf("/usr/share/nginx/modules-available/mod-http-image-filter.conf");
  std::string line;
  while (std::getline(conf, line)) {
    auto at = line.find("load_module ");
    if (at == std::string::npos) continue;
    // 12 is the length of "load_module ". The path ends at ';', so "load_module /m/x.so;" gives
    // "/m/x.so".
    std::string path = line.substr(at + 12);
    path = path.substr(0, path.find(';'));
    if (fs::exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> find_nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    // The first of the fixed paths that this process can execute.
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// This runs the real nginx. The test is skipped when nginx is absent, but fails when the image
// filter module is absent, because the site uses image_filter.
TEST(GatewaySiteNginx, GeneratedSitePassesNginxTest) {
  auto nginx = find_nginx();
  if (!nginx) GTEST_SKIP() << "nginx is not installed: the site is not checked by nginx -t";
  auto module = image_filter_module();
  ASSERT_TRUE(module) << "nginx is installed without its image filter module";

  TempRoot dir;
  const fs::path base = dir.dir();
  std::ofstream(base / "vod") << site_text(Json{{"iface", "10.1.2.3"}});
  // A minimal configuration that keeps pid, logs and temp paths inside the temp dir, loads the
  // module and includes the generated site in an http block.
  std::ofstream(base / "nginx.conf")
      << "load_module " << *module << ";\n"
      << "pid " << (base / "nginx.pid").string() << ";\n"
      << "error_log " << (base / "error.log").string() << ";\n"
      << "events {}\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << (base / "body").string() << ";\n"
      << "  proxy_temp_path " << (base / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (base / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (base / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (base / "scgi").string() << ";\n"
      << "  include " << (base / "vod").string() << ";\n"
      << "}\n";
  process::RealRunner real;
  // -t only tests the configuration, -q quiets it, -e, -c and -p point the error log, config and
  // prefix at the temp dir. The status is checked and the log is shown on failure.
  auto result = real.run({*nginx, "-t", "-q", "-e", (base / "error.log").string(), "-c",
                          (base / "nginx.conf").string(), "-p", base.string() + "/"});
  std::ifstream log(base / "error.log");
  std::stringstream errors;
  errors << log.rdbuf();
  EXPECT_EQ(result.exit_status, 0) << errors.str();
}

// After load(), warnings and errors print as "LEVEL:root:message" and info records are dropped.
TEST(ProcessLogger, LoadSetsUpTheDefaultLayout) {
  CapturedConsole console;
  load();
  logger.warning("requesting rebasing...");
  logger.error("Error setting available: gone");
  platform::console::log(platform::console::Level::Info, "dropped below warning");
  EXPECT_EQ(console.log_records(),
            (std::vector<std::string>{"WARNING:root:requesting rebasing...",
                                      "ERROR:root:Error setting available: gone"}));
}

// Plain scalars follow YAML 1.1 typing: 0x1F is 31, 010 is octal 8, 1:20 is base-60 80 and 1_000
// is 1000. A date needs two-digit month and day unless a time follows. Quoted scalars and !!str
// stay strings. A \x escape in double quotes is stored as UTF-8.
TEST(SettingsReader, PlainScalarsTakeYaml11Types) {
  struct Case {
    std::string text;
    Json value;
  };
  const std::vector<Case> cases = {
      {"v: 10.1.2.3", "10.1.2.3"},
      {"v: 10.1", 10.1},
      {"v: yes", true},
      {"v: Off", false},
      {"v: 'yes'", "yes"},
      {"v: ~", nullptr},
      {"v:", nullptr},
      {"v: 0x1F", 31},
      {"v: 010", 8},
      {"v: 1:20", 80},
      {"v: 1_000", 1000},
      {"v: -7", -7},
      {"v: .inf", std::numeric_limits<double>::infinity()},
      {"v: 2024-01-31", yaml::timestamp("2024-01-31")},
      {"v: 2001-12-14 21:59:43.10 -5", yaml::timestamp("2001-12-14 21:59:43.10 -5")},
      {"v: 2024-1-3 10:00:00", yaml::timestamp("2024-1-3 10:00:00")},
      {"v: !!timestamp 2024-01-31", yaml::timestamp("2024-01-31")},
      {"v: '2024-01-31'", "2024-01-31"},
      {"v: 2024-1-3", "2024-1-3"},
      {"v: \"caf\\xe9\"", "caf\xc3\xa9"},
      {"v: !!str 5", "5"},
      {"v: edge", "edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::parse(c.text)["v"], c.value) << c.text;
  // An empty document parses to null. The << merge key copies the anchored mapping's entries into
  // node beside its own.
  EXPECT_EQ(yaml::parse(""), nullptr);
  EXPECT_EQ(yaml::parse("base: &b {iface: 10.1.2.3}\nnode:\n  <<: *b\n  mode: edge\n")["node"],
            (Json{{"mode", "edge"}, {"iface", "10.1.2.3"}}));
  // An unclosed flow sequence and a !!timestamp tag on text that is not a time both throw
  // YamlError.
  EXPECT_THROW(yaml::parse("v: [1,\n"), yaml::YamlError);
  EXPECT_THROW(yaml::parse("v: !!timestamp soon"), yaml::YamlError);
}

// A timestamp is not a JSON string but keeps its source text. timestamp_text gives nullopt for
// plain strings and binary values.
TEST(SettingsReader, TimestampsKeepTheirTextAndAreNotTexts) {
  Json value = yaml::parse("v: 2001-12-14t21:59:43.10-05:00")["v"];
  EXPECT_FALSE(value.is_string());
  EXPECT_EQ(yaml::timestamp_text(value), "2001-12-14t21:59:43.10-05:00");
  EXPECT_EQ(yaml::timestamp_text(Json("2001-12-14")), std::nullopt);
  EXPECT_EQ(yaml::timestamp_text(Json::binary({'2', '0'})), std::nullopt);
}

}  // namespace
}  // namespace qvn::vod::proxy_setup
