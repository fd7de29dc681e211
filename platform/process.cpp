#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "platform/signals.hpp"

extern char** environ;

namespace qvn::platform::process {
namespace {

// Closes a descriptor on every exit path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string describe(const Argv& argv) { return argv.empty() ? std::string("(empty)") : argv[0]; }

[[noreturn]] void fail(const Argv& argv, const std::string& what, int err) {
  throw SpawnError("cannot start " + describe(argv) + ": " + what + std::strerror(err));
}

enum class Stdout { Inherit, Capture, Discard };

// Starts argv and answers its pid. With Stdout::Capture, `read_end` receives
// the parent's end of the child's stdout pipe.
// With `stdin_write_end`, the child's stdin is a pipe whose writing end the
// caller receives there.
pid_t spawn(const Argv& argv, const std::optional<std::filesystem::path>& cwd, Stdout out,
            Fd* read_end, Fd* stdin_write_end = nullptr, bool discard_error = false) {
  if (argv.empty()) throw SpawnError("cannot start an empty argument vector");

  // Whatever the parent printed must reach the terminal before the child's output.
  std::cout.flush();
  std::fflush(stdout);

  FileActions actions;
  SpawnAttr attr;
  Fd write_end;
  if (out == Stdout::Capture) {
    int fds[2];
    // Close-on-exec keeps the pipe out of children spawned by other threads
    // meanwhile; dup2 onto fd 1 clears the flag in this child only.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(argv, "pipe: ", errno);
    *read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  } else if (out == Stdout::Discard) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (discard_error)
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Fd stdin_read_end;
  if (stdin_write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(argv, "pipe: ", errno);
    stdin_read_end = Fd(fds[0]);
    *stdin_write_end = Fd(fds[1]);
    posix_spawn_file_actions_adddup2(actions.get(), stdin_read_end.get(), STDIN_FILENO);
  }
  // Pooled broker connections, accepted clients and database files of this
  // process are no business of the child (a child outliving a connection
  // would keep it open); only 0-2, with the pipes already in place, pass.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0)
    fail(argv, "", rc);
  if (cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), cwd->c_str()); rc != 0)
      fail(argv, "", rc);
  }

  // A child starts with no blocked signals and default handling of the
  // signals a server commonly ignores or blocks, whatever this thread does.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed chdir or exec of the child as the return value.
  int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) {
    if (cwd) fail(argv, "(working directory " + cwd->string() + ") ", rc);
    fail(argv, "", rc);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

// Writes `text` to `fd` and closes it. A child that exits without reading
// all of its input ends the write with EPIPE instead of killing the process.
void feed(Fd fd, std::string text) {
  signals::SigpipeGuard guard;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
}

void* reap(void* arg) {
  wait_for(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg)));
  return nullptr;
}

// One detached thread per started child waits for that pid only, so it never
// steals another waiter's child; it touches no shared state and may outlive
// the caller. A small stack keeps thousands of pending removals cheap.
void start_reaper(pid_t pid) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, reap,
                          reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
  pthread_attr_destroy(&attr);
  // Out of threads: waiting here is slower, but leaves no zombie.
  if (rc != 0) wait_for(pid);
}

}  // namespace

Result RealRunner::run(const Argv& argv, const Options& options) {
  Stdout out = options.capture_output   ? Stdout::Capture
               : options.discard_output ? Stdout::Discard
                                        : Stdout::Inherit;
  Fd read_end;
  Fd stdin_write_end;
  pid_t pid = spawn(argv, options.cwd, out, &read_end, options.input ? &stdin_write_end : nullptr,
                    options.discard_error);
  // A separate writer: the child may fill its stdout pipe before it has
  // read all of its input.
  std::thread writer;
  if (options.input) writer = std::thread(feed, std::move(stdin_write_end), *options.input);
  Result result;
  if (out == Stdout::Capture) {
    result.output = read_all(read_end.get());
    read_end.reset();
  }
  if (writer.joinable()) writer.join();
  result.exit_status = wait_for(pid);
  return result;
}

void RealRunner::start(const Argv& argv, const Options& options) {
  // Nobody would read a pipe of a child that is not awaited, and a full pipe
  // would stall it: capture_output here means the output is discarded.
  Stdout out =
      (options.capture_output || options.discard_output) ? Stdout::Discard : Stdout::Inherit;
  pid_t pid = spawn(argv, options.cwd, out, nullptr, nullptr, options.discard_error);
  start_reaper(pid);
}

Result RealRunner::shell(const std::string& line, const Options& options) {
  return run({"/bin/sh", "-c", line}, options);
}

RecordingRunner::RecordingRunner(Script script) : script_(std::move(script)) {}

Result RecordingRunner::record(Call call) {
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    script = script_;
  }
  // The script runs unlocked: it may be slow or call back into the runner.
  if (!script) return {};
  return script(call);
}

Result RecordingRunner::run(const Argv& argv, const Options& options) {
  return record({Call::Kind::Run, argv, options.cwd, options});
}

void RecordingRunner::start(const Argv& argv, const Options& options) {
  record({Call::Kind::Start, argv, options.cwd, options});
}

Result RecordingRunner::shell(const std::string& line, const Options& options) {
  return record({Call::Kind::Shell, {"/bin/sh", "-c", line}, options.cwd, options});
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Argv> RecordingRunner::argvs() const {
  std::lock_guard lock(mu_);
  std::vector<Argv> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

void RecordingRunner::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

namespace {
std::mutex runner_mu;
std::shared_ptr<Runner> current;
// Replaced runners stay alive: a caller may still hold the reference that
// runner() gave it.
std::vector<std::shared_ptr<Runner>> retired;
}  // namespace

Runner& runner() {
  std::lock_guard lock(runner_mu);
  if (!current) current = std::make_shared<RealRunner>();
  return *current;
}

std::shared_ptr<Runner> set_runner(std::shared_ptr<Runner> replacement) {
  std::lock_guard lock(runner_mu);
  std::shared_ptr<Runner> previous = current ? current : std::make_shared<RealRunner>();
  if (current) retired.push_back(std::move(current));
  current = replacement ? std::move(replacement) : std::make_shared<RealRunner>();
  return previous;
}

}  // namespace qvn::platform::process
