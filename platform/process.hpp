// Child processes behind one seam.
//
// The engine starts service restarts, archivers and removals as argument
// vectors (never through a shell unless running a shell line is the job).
// Modules call runner(); tests install a RecordingRunner to see and script
// what would have run.
//
// Thread-safety: runners may be used from any thread; set_runner() is for
// start-up and tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::platform::process {

using Argv = std::vector<std::string>;

// The child could not be started at all (program missing, fork failure...).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::optional<std::filesystem::path> cwd;  // working directory of the child
  bool capture_output = false;               // collect stdout (stderr stays inherited)
  bool discard_output = false;               // stdout to /dev/null
  bool discard_error = false;                // stderr to /dev/null
  // Text for the child's standard input, which is closed after it; without
  // it stdin is inherited. Honoured by run() and shell() only.
  std::optional<std::string> input;
};

struct Result {
  int exit_status = 0;  // exit code; 128 + signal number when killed; -1 if unknown
  std::string output;   // captured stdout when asked for
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs argv and waits for it. Throws SpawnError when it cannot start.
  virtual Result run(const Argv& argv, const Options& options = {}) = 0;
  // Starts argv without waiting; the child is reaped in the background and
  // never left a zombie. capture_output means discard here (nobody would
  // read it). Throws SpawnError when it cannot start.
  virtual void start(const Argv& argv, const Options& options = {}) = 0;
  // Runs `/bin/sh -c line` and waits. Only for places whose job is to run a
  // shell line.
  virtual Result shell(const std::string& line, const Options& options = {}) = 0;
};

// posix_spawnp-based runner. Flushes stdout before spawning. Children start
// with no blocked signals and default signal handling, inherit stdin (unless
// fed) and stderr (unless discarded) and the environment, and get no other descriptor of this
// process (sockets and files above 2 are closed in the child, whatever their close-on-exec flag).
class RealRunner : public Runner {
 public:
  Result run(const Argv& argv, const Options& options = {}) override;
  void start(const Argv& argv, const Options& options = {}) override;
  Result shell(const std::string& line, const Options& options = {}) override;
};

// Records every call and answers from a script; for tests.
class RecordingRunner : public Runner {
 public:
  struct Call {
    enum class Kind { Run, Start, Shell } kind;
    Argv argv;  // for Shell: {"/bin/sh", "-c", line}
    std::optional<std::filesystem::path> cwd;
    Options options;  // as passed (cwd repeats options.cwd)
  };
  // Decides the outcome of a call: return a Result, or throw SpawnError.
  // Without a script every call answers exit status 0 and no output. The
  // call is recorded before the script runs.
  using Script = std::function<Result(const Call&)>;

  explicit RecordingRunner(Script script = {});
  Result run(const Argv& argv, const Options& options = {}) override;
  void start(const Argv& argv, const Options& options = {}) override;
  Result shell(const std::string& line, const Options& options = {}) override;

  std::vector<Call> calls() const;
  // Just the argument vectors, in call order.
  std::vector<Argv> argvs() const;
  void set_script(Script script);

 private:
  Result record(Call call);
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Script script_;
};

// The process-wide runner (a RealRunner until replaced). A replaced runner
// stays alive, so a reference obtained earlier remains valid.
Runner& runner();
// Installs `runner` and returns the one it replaces (so a scope can put it
// back); nullptr installs a fresh RealRunner.
std::shared_ptr<Runner> set_runner(std::shared_ptr<Runner> runner);

}  // namespace qvn::platform::process
