#include "platform/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = RecordingRunner::Call::Kind;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using qvn::testing::eventually;

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 once the
// process is gone (reaped).
// The fields of /proc/<pid>/stat after the command name (the state
// first), or none when there is no such process.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream after(stat.substr(close + 1));
  for (std::string field; after >> field;) fields.push_back(field);
  return fields;
}

char proc_state(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() ? 0 : fields[0][0];
}

// The parent of the process `pid`, or 0 when there is none.
pid_t proc_parent(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 1 ? std::stoi(fields[1]) : 0;
}

// When the process `pid` started (in clock ticks after boot), or 0 when
// there is none: tells a process from a later one given its number again.
unsigned long long proc_start(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

// Whether the process that started at `start` as `pid` is gone, reaped:
// its number may meanwhile belong to another process.
bool gone(pid_t pid, unsigned long long start) {
  return proc_state(pid) == 0 || proc_start(pid) != start;
}

// Points this process's fd 1 at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(RecordingRunner, RecordsEveryKindOfCallThroughTheProcessRunner) {
  testing::ScopedRecordingRunner recorder([](const RecordingRunner::Call& call) {
    Result r;
    if (call.argv[0] == "dpkg") r.exit_status = 1;
    if (call.kind == Kind::Shell) r.output = "scripted\n";
    return r;
  });

  Options in_dir;
  in_dir.cwd = "/var/www/vod";
  EXPECT_EQ(runner().run({"systemctl", "restart", "vod-b9"}).exit_status, 0);
  EXPECT_EQ(runner().run({"dpkg", "-s", "nfs-common"}).exit_status, 1);
  runner().start({"rm", "-rf", "/var/www/vod/some title"}, in_dir);
  EXPECT_EQ(runner().shell("ls | wc -l").output, "scripted\n");

  auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, Kind::Run);
  EXPECT_EQ(calls[2].kind, Kind::Start);
  EXPECT_EQ(calls[2].cwd, std::filesystem::path("/var/www/vod"));
  EXPECT_FALSE(calls[0].cwd.has_value());
  EXPECT_EQ(calls[3].kind, Kind::Shell);
  EXPECT_THAT(recorder->argvs(),
              ElementsAre(Argv{"systemctl", "restart", "vod-b9"}, Argv{"dpkg", "-s", "nfs-common"},
                          Argv{"rm", "-rf", "/var/www/vod/some title"},
                          Argv{"/bin/sh", "-c", "ls | wc -l"}));
}

TEST(RecordingRunner, ScriptedSpawnErrorReachesTheCallerAndIsStillRecorded) {
  testing::ScopedRecordingRunner recorder(
      [](const RecordingRunner::Call&) -> Result { throw SpawnError("no such program"); });
  EXPECT_THROW(runner().run({"showmount", "-e", "10.0.0.1"}), SpawnError);
  EXPECT_THAT(recorder->argvs(), ElementsAre(Argv{"showmount", "-e", "10.0.0.1"}));
}

TEST(RecordingRunner, LeavingTheScopeRestoresARealRunner) {
  { testing::ScopedRecordingRunner recorder; }
  Options capture;
  capture.capture_output = true;
  EXPECT_EQ(runner().run({"echo", "real"}, capture).output, "real\n");
}

TEST(RealRunner, ReportsExitStatus) {
  struct Case {
    Argv argv;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  RealRunner r;
  for (const auto& c : cases) EXPECT_EQ(r.run(c.argv).exit_status, c.status) << c.argv.back();
}

TEST(RealRunner, CapturesStdoutAndPassesArgumentsVerbatim) {
  RealRunner r;
  Options capture;
  capture.capture_output = true;
  // No shell between us and the child: metacharacters arrive as text.
  auto result = r.run({"printf", "%s|%s", "$HOME; rm -rf /", "a b"}, capture);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "$HOME; rm -rf /|a b");

  // More than a pipe buffer, NUL bytes included.
  EXPECT_EQ(r.run({"head", "-c", "200000", "/dev/zero"}, capture).output,
            std::string(200000, '\0'));
}

TEST(RealRunner, FeedsStandardInputWhileCapturingAndSurvivesAChildThatIgnoresIt) {
  RealRunner r;
  Options options;
  options.capture_output = true;
  // More than both pipe buffers: input and output must flow at once.
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  options.input = text;
  EXPECT_EQ(r.run({"cat"}, options).output, text);
  // A child that exits without reading: the write ends, the process lives.
  EXPECT_EQ(r.run({"true"}, options).exit_status, 0);
  options.input = "";
  EXPECT_EQ(r.run({"cat"}, options).output, "");
}

TEST(RealRunner, DiscardedErrorOutputGoesToDevNull) {
  RealRunner r;
  Options options;
  options.capture_output = true;
  options.discard_error = true;
  EXPECT_THAT(r.run({"readlink", "/proc/self/fd/2"}, options).output, HasSubstr("/dev/null"));
  // Otherwise the child's stderr is this process's.
  options.discard_error = false;
  EXPECT_EQ(r.run({"readlink", "/proc/self/fd/2"}, options).output,
            std::filesystem::read_symlink("/proc/self/fd/2").string() + "\n");
}

TEST(RealRunner, ShellRunsALine) {
  RealRunner r;
  Options capture;
  capture.capture_output = true;
  auto result = r.shell("echo $((2 + 3)); exit 4", capture);
  EXPECT_EQ(result.output, "5\n");
  EXPECT_EQ(result.exit_status, 4);
}

TEST(RealRunner, RunsInTheGivenWorkingDirectory) {
  testing::TempRoot root;
  RealRunner r;
  Options options;
  options.capture_output = true;
  options.cwd = root.dir();
  EXPECT_EQ(r.run({"pwd"}, options).output, root.dir().string() + "\n");

  options.cwd = root.dir() / "missing";
  EXPECT_THROW(r.run({"pwd"}, options), SpawnError);
}

TEST(RealRunner, MissingProgramIsASpawnError) {
  RealRunner r;
  try {
    r.run({"qvn-no-such-program", "x"});
    FAIL() << "expected SpawnError";
  } catch (const SpawnError& e) {
    EXPECT_THAT(e.what(), HasSubstr("qvn-no-such-program"));
  }
  EXPECT_THROW(r.start({"qvn-no-such-program"}), SpawnError);
  EXPECT_THROW(r.run({}), SpawnError);
}

TEST(RealRunner, ParentOutputIsFlushedBeforeTheChildWritesAndDiscardIsSilent) {
  testing::TempRoot root;
  auto file = root.dir() / "stdout.txt";
  RealRunner r;
  {
    StdoutToFile redirect(file);
    std::printf("parent first\n");  // fully buffered: stdout is a file now
    r.run({"echo", "child"});
    Options quiet;
    quiet.discard_output = true;
    r.run({"echo", "discarded"}, quiet);
    std::printf("parent last\n");
  }
  EXPECT_EQ(slurp(file), "parent first\nchild\nparent last\n");
}

TEST(RealRunner, CapturesFromManyThreadsWithoutMixingOutputs) {
  RealRunner r;
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Options capture;
      capture.capture_output = true;
      for (int n = 0; n < 10; ++n) outputs[i] += r.run({"echo", std::to_string(i)}, capture).output;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string expected;
    for (int n = 0; n < 10; ++n) expected += std::to_string(i) + "\n";
    EXPECT_EQ(outputs[i], expected);
  }
}

TEST(RealRunner, StartDoesNotWaitAndTheChildIsReaped) {
  testing::TempRoot root;
  auto pid_file = root.dir() / "pid";
  RealRunner r;
  r.start({"sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 30",
           pid_file.string()});

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  pid_t pid = std::stoi(slurp(pid_file));
  // start() came back while the child sleeps.
  ASSERT_TRUE(eventually([&] {
    char s = proc_state(pid);
    return s != 0 && s != 'Z';
  }));
  const unsigned long long start = proc_start(pid);
  ASSERT_NE(start, 0u);

  ::kill(pid, SIGTERM);
  // A child nobody waits for would stay a zombie ('Z') forever.
  EXPECT_TRUE(eventually([&] { return gone(pid, start); })) << "state " << proc_state(pid);
}

TEST(RealRunner, ShortLivedStartedChildrenLeaveNoZombies) {
  testing::TempRoot root;
  RealRunner r;
  for (int i = 0; i < 5; ++i) {
    auto pid_file = root.dir() / ("pid" + std::to_string(i));
    r.start({"sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", pid_file.string()});
  }
  for (int i = 0; i < 5; ++i) {
    auto pid_file = root.dir() / ("pid" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    pid_t pid = std::stoi(slurp(pid_file));
    // Gone, or its number given to a process that is not our child.
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0 || proc_parent(pid) != ::getpid(); }))
        << "pid " << pid;
  }
}

// Descriptors this process holds without close-on-exec, as pooled broker
// connections and accepted clients would be: a file and both ends of a
// socket pair, at fixed numbers the child can look for.
class InheritableDescriptors {
 public:
  static constexpr int kNumbers[] = {57, 60, 61};

  InheritableDescriptors() {
    int file = ::open("/dev/null", O_RDONLY);
    int pair[2];
    if (file < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    // dup2 leaves the copies without close-on-exec.
    ok_ = ::dup2(file, kNumbers[0]) == kNumbers[0] && ::dup2(pair[0], kNumbers[1]) == kNumbers[1] &&
          ::dup2(pair[1], kNumbers[2]) == kNumbers[2];
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
  }
  ~InheritableDescriptors() {
    for (int fd : kNumbers) ::close(fd);
  }
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(RealRunner, ChildrenGetNoDescriptorAboveStderr) {
  testing::TempRoot root;
  InheritableDescriptors held;
  ASSERT_TRUE(held.ok());
  // The child lists which of the held numbers it can see, and whether its
  // standard descriptors are there, into the file named by its argument.
  const std::string line =
      "seen=; for n in 0 1 2 57 60 61; do [ -e /proc/$$/fd/$n ] && seen=\"$seen $n\"; done; "
      "echo \"seen:$seen\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  struct Case {
    const char* name;
    bool start;
    bool capture;
    bool discard;
  } cases[] = {
      {"run, stdout inherited", false, false, false},
      {"run, stdout captured", false, true, false},
      {"run, stdout discarded", false, false, true},
      {"start", true, false, false},
  };
  RealRunner r;
  for (const auto& c : cases) {
    auto out = root.dir() / (std::string("fds-") + (c.start ? "start" : "run") +
                             std::to_string(c.capture) + std::to_string(c.discard));
    Options options;
    options.capture_output = c.capture;
    options.discard_output = c.discard;
    Argv argv{"sh", "-c", line, out.string()};
    if (c.start) {
      r.start(argv, options);
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); })) << c.name;
    } else {
      EXPECT_EQ(r.run(argv, options).exit_status, 0) << c.name;
    }
    EXPECT_EQ(slurp(out), "seen: 0 1 2\n") << c.name;
  }
  // The parent's copies stay open.
  for (int fd : InheritableDescriptors::kNumbers) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
}

}  // namespace
}  // namespace qvn::platform::process
