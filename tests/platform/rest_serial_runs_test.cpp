// One run at a time, shared by the requests that arrived before it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/serial_runs.hpp"
#include "tests/fixtures/eventually.hpp"

namespace qvn::platform::rest {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Work that records which key ran, in what order, and holds each run until
// the test opens the gate for it.
class Recorder {
 public:
  // Each run takes the next number under the lock, records its key and tracks how many runs are
  // inside at once. It then blocks until at least that many gates are open, so open_one lets
  // exactly the next run finish. "fails" throws only after it has left.
  SerialRuns::Work work(const std::string& key) {
    return [this, key] {
      std::unique_lock lock(mu_);
      const int number = ++runs_;
      order_.push_back(key);
      if (++inside_ > most_inside_) most_inside_ = inside_;
      opened_.wait(lock, [&] { return gates_ >= number; });
      --inside_;
      if (key == "fails") throw std::runtime_error("run " + std::to_string(number) + " failed");
      return Response::json(Json(key + "#" + std::to_string(number)));
    };
  }
  void open_one() {
    std::lock_guard lock(mu_);
    ++gates_;
    opened_.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mu_);
    // A gate count far above any run number lets every present and later run through.
    gates_ = 1 << 20;
    opened_.notify_all();
  }
  int runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  int most_inside() const {
    std::lock_guard lock(mu_);
    return most_inside_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable opened_;
  // runs_ counts started runs, gates_ counts opened gates, inside_ counts runs now in their work,
  // and most_inside_ keeps the highest inside_ seen.
  int runs_ = 0, gates_ = 0, inside_ = 0, most_inside_ = 0;
  std::vector<std::string> order_;
};

// A request on its own thread; its answer's text (or "overloaded", or the
// failure's text) once joined.
struct Call {
  std::string got;
  std::thread thread;
  Call(SerialRuns& runs, Recorder& recorder, const std::string& key,
       std::chrono::milliseconds patience = testing::kPatience) {
    // The thread captures this, so a Call must stay at one address until it is joined, and Calls
    // kept in a vector are held by unique_ptr.
    thread = std::thread([&runs, &recorder, key, patience, this] {
      try {
        // patience becomes an absolute deadline counted from now, and the answer's body is read as
        // a JSON string.
        got = runs.run(key, recorder.work(key), SerialRuns::Clock::now() + patience)
                  .body->get<std::string>();
      } catch (const Overloaded&) {
        got = "overloaded";
      } catch (const std::exception& e) {
        got = e.what();
      }
    });
  }
  std::string join() {
    thread.join();
    return got;
  }
};

TEST(SerialRuns, RequestsArrivingDuringARunShareTheNextOne) {
  SerialRuns runs;
  Recorder recorder;
  Call first(runs, recorder, "k");
  // Waiting until the first run is inside its work makes the later calls arrive while it is under
  // way.
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  std::vector<std::unique_ptr<Call>> later;
  for (int i = 0; i < 6; ++i) later.push_back(std::make_unique<Call>(runs, recorder, "k"));
  // waiting counts every request not yet answered, including the one whose run is under way: 1 + 6
  // = 7.
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 7; }));
  recorder.open_all();
  // The run under way began before they came: none of them takes its answer.
  EXPECT_EQ(first.join(), "k#1");
  // All six share one run, numbered 2 because it comes after the first.
  for (auto& call : later) EXPECT_EQ(call->join(), "k#2");
  EXPECT_EQ(recorder.runs(), 2);
  EXPECT_EQ(recorder.most_inside(), 1);
  EXPECT_EQ(runs.waiting(), 0u);
}

TEST(SerialRuns, KeysRunInTheOrderTheyCameAndNeverOverlap) {
  SerialRuns runs;
  Recorder recorder;
  Call a(runs, recorder, "a");
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  Call b1(runs, recorder, "b");
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 2; }));
  Call c(runs, recorder, "c");
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 3; }));
  // b2 arrives after c yet joins b's queued run, so the order stays a, b, c and b1 and b2 both get
  // b#2.
  Call b2(runs, recorder, "b");  // joins the queued run of its key
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 4; }));
  recorder.open_all();
  EXPECT_EQ(a.join(), "a#1");
  EXPECT_EQ(b1.join(), "b#2");
  EXPECT_EQ(b2.join(), "b#2");
  EXPECT_EQ(c.join(), "c#3");
  EXPECT_EQ(recorder.order(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(recorder.most_inside(), 1);
}

TEST(SerialRuns, AWaiterPastItsDeadlineLeavesAndItsRunIsDropped) {
  SerialRuns runs;
  Recorder recorder;
  Call running(runs, recorder, "a");
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  Call impatient(runs, recorder, "b", 50ms);
  Call patient(runs, recorder, "c");
  // After 50ms, "b" gives up with Overloaded while "a" still holds the lane. With no one left
  // waiting for it, b's run is dropped and c becomes run 2.
  EXPECT_EQ(impatient.join(), "overloaded");
  recorder.open_all();
  EXPECT_EQ(running.join(), "a#1");
  EXPECT_EQ(patient.join(), "c#2");
  // Nobody waited for "b" any more: it never ran.
  EXPECT_EQ(recorder.order(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(runs.waiting(), 0u);
}

TEST(SerialRuns, AStartedRunIsAwaitedPastTheDeadline) {
  SerialRuns runs;
  Recorder recorder;
  // The 20ms deadline passes while the run is under way, and the request still waits for and
  // receives its answer.
  Call slow(runs, recorder, "a", 20ms);
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  std::this_thread::sleep_for(60ms);
  recorder.open_one();
  EXPECT_EQ(slow.join(), "a#1");
}

TEST(SerialRuns, AFailureReachesEveryRequestOfItsRunOnly) {
  SerialRuns runs;
  Recorder recorder;
  Call blocker(runs, recorder, "a");
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  Call f1(runs, recorder, "fails");
  Call f2(runs, recorder, "fails");
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 3; }));
  recorder.open_all();
  EXPECT_EQ(blocker.join(), "a#1");
  // Both requests get run 2's exception text. The next run, numbered 3, succeeds, so the failure
  // did not stop the lane.
  EXPECT_EQ(f1.join(), "run 2 failed");
  EXPECT_EQ(f2.join(), "run 2 failed");
  Call after(runs, recorder, "a");
  EXPECT_EQ(after.join(), "a#3");
}

TEST(SerialRuns, AStoppedLaneStartsNoRunButEndsTheOneUnderWay) {
  SerialRuns runs;
  Recorder recorder;
  Call running(runs, recorder, "a");
  ASSERT_TRUE(eventually([&] { return recorder.runs() == 1; }));
  Call queued(runs, recorder, "b");
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 2; }));
  struct Stopped {
    // The guard resumes waiting requests on scope exit, so the stop does not outlast this test.
    Stopped() { stop_waiting_requests(); }
    ~Stopped() { resume_waiting_requests(); }
  } stopped;
  // The queued run never starts and a new request is refused at once, while the run already under
  // way still completes.
  EXPECT_EQ(queued.join(), "overloaded");
  Call late(runs, recorder, "a");
  EXPECT_EQ(late.join(), "overloaded");
  recorder.open_all();
  EXPECT_EQ(running.join(), "a#1");
  EXPECT_EQ(recorder.order(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qvn::platform::rest
