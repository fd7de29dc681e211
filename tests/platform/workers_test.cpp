// Bulk-job lock and worker threads: the lock comes back on every way a
// worker ends, a worker's failure is logged and ends only that worker, and
// what a worker leaves uncommitted is rolled back.
#include "platform/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/db/database.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::workers {
namespace {

using namespace std::chrono_literals;

// Only one token can hold the lock at a time; a second try_acquire yields an empty optional while
// the first holds it.
TEST(JobLock, TakenOnceUntilTheTokenGoes) {
  JobLock lock;
  std::optional<JobLock::Token> first = lock.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock.try_acquire());

  // Moving hands the hold over; the moved-from token releases nothing.
  JobLock::Token moved = std::move(*first);
  // Destroying the moved-from token inside the optional must leave the lock held, which the next
  // two checks confirm.
  first.reset();
  EXPECT_TRUE(moved.holds());
  EXPECT_TRUE(lock.held());
  moved.release();
  EXPECT_FALSE(lock.held());
  moved.release();  // a second release must not free a later holder's lock
  auto again = lock.try_acquire();
  ASSERT_TRUE(again);
  moved.release();
  EXPECT_TRUE(lock.held());
}

TEST(JobLock, ReleasedFromAnotherThread) {
  JobLock lock;
  auto token = lock.try_acquire();
  ASSERT_TRUE(token);
  // The token is moved into the thread's closure, so the release runs on that thread; joining
  // first ensures it has finished before held() is checked.
  std::thread([t = std::move(*token)]() mutable { t.release(); }).join();
  EXPECT_FALSE(lock.held());
}

// How a worker body ends.
enum class Ending { Returns, Throws, ThrowsNonStandard };

// Each case gets its own console, lock and registry, so a log line or a hold from one case cannot
// reach the next.
TEST(WorkerRegistry, ReleasesTheLockAndLogsHoweverTheWorkerEnds) {
  struct Case {
    Ending ending;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Ending::Returns, {}},
      {Ending::Throws, {"ERROR:root:Exception in thread bulk: upstream gone"}},
      {Ending::ThrowsNonStandard, {"ERROR:root:Exception in thread bulk: unknown error"}},
  };
  for (const Case& c : cases) {
    testing::CapturedConsole console;
    JobLock lock;
    Registry registry;
    auto token = lock.try_acquire();
    ASSERT_TRUE(token);
    std::atomic<bool> ran{false};
    // The body never calls release: the lock must come back only because the closure owning the
    // token is destroyed when the worker ends, by return or by throw.
    registry.start("bulk", nullptr, [t = std::move(*token), &ran, ending = c.ending] {
      ran = true;
      if (ending == Ending::Throws) throw std::runtime_error("upstream gone");
      // An int is not a std::exception, so this case checks that such throws are caught too and
      // logged as "unknown error".
      if (ending == Ending::ThrowsNonStandard) throw 42;
    });
    registry.join_all();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(lock.held()) << static_cast<int>(c.ending);
    EXPECT_EQ(console.log_records(), c.log);
    EXPECT_EQ(registry.size(), 0u);
  }
}

TEST(WorkerRegistry, ThreadThatCannotStartReleasesTheLock) {
  JobLock lock;
  // The thread factory always throws the error std::thread raises when the system cannot start
  // another thread.
  Registry registry([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto token = lock.try_acquire();
  ASSERT_TRUE(token);
  bool ran = false;
  // start passes the factory's error on; the closure is destroyed without running, which frees the
  // lock and registers nothing.
  EXPECT_THROW(registry.start("bulk", nullptr, [t = std::move(*token), &ran] { ran = true; }),
               std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(registry.size(), 0u);
}

TEST(WorkerRegistry, JoinAllWaitsForRunningWorkers) {
  Registry registry;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    registry.start("w" + std::to_string(i), nullptr, [&finished] {
      std::this_thread::sleep_for(50ms);
      ++finished;
    });
  }
  // The sleeps keep the workers running when join_all is called, so finished == 3 shows it waited
  // for every one, and size() == 0 shows it dropped them.
  registry.join_all();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(WorkerRegistry, WorkerSessionIsRolledBackWhenItEnds) {
  testing::TempRoot root;
  std::filesystem::create_directories(root.at("/var/db/vod"));
  db::Database database;
  db::App app;
  app.config.database_uri = "sqlite:////var/db/vod/core.db";
  app.config.binds["media"] = "sqlite:////var/db/vod/media.db";
  database.init_app(app);
  database.session().exec("CREATE TABLE jobs (name TEXT)");
  database.session().commit();

  // A returning worker and a throwing one are both checked, because the uncommitted insert must be
  // rolled back either way.
  for (bool fails : {false, true}) {
    testing::CapturedConsole console;  // the failing worker logs
    Registry registry;
    // The worker's insert is never committed; passing the database lets the registry deal with the
    // worker's session when it ends.
    registry.start("bulk", &database, [&database, fails] {
      database.session().exec("INSERT INTO jobs VALUES (?)", std::string("pending"));
      if (fails) throw std::runtime_error("after the insert");
    });
    registry.join_all();
    // Nothing stored, and the write lock is free again for this thread.
    EXPECT_EQ(*database.session().scalar("SELECT count(*) FROM jobs").as<long long>(), 0) << fails;
    database.session().exec("INSERT INTO jobs VALUES ('mine')");
    // Rolling back leaves the table empty for the next case's count.
    database.session().rollback();
  }
  database.remove_sessions();
}

}  // namespace
}  // namespace qvn::platform::workers
