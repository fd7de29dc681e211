// Builds of a heavy listing's answer text, bounded and shared.
//
// A heavy listing (a whole list of the catalogue, the schedules or the
// file locations) is written as one text while its rows are read. Each
// build holds a claim on the process's answer budget from before it starts
// until the last holder of its text lets it go; at most a few builds of one
// listing run at once. Requests with the same key that arrive while a build
// still waits for its turn take that build's text (or failure): every read
// of a build starts after all of its takers arrived, so each of them gets
// an answer as of a moment after its own arrival. A thread with writes of
// its own pending in the media database builds alone, so that it reads
// them.
//
// A build that finds no turn or no room in the budget before its request's
// deadline throws platform::rest::Overloaded (to every taker), which the
// server answers like a shed connection.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvn::vod::content_api {

// An answer's text, shared by every request it answers.
using Text = std::shared_ptr<const std::string>;

class SharedBuilds {
 public:
  // Writes the whole text; `expected` is the size expected of it (see
  // run()), 0 when nothing is known: room to reserve.
  using Build = std::function<std::string(std::size_t expected)>;
  // A cheap guess of a text's size, for a key never built before.
  using Guess = std::function<std::size_t()>;

  // `slots`: builds that run at once (at most kMaxSlots); `held`: how many
  // times its text's size a build holds at its peak while it runs.
  SharedBuilds(std::ptrdiff_t slots, std::size_t held);
  SharedBuilds(const SharedBuilds&) = delete;
  SharedBuilds& operator=(const SharedBuilds&) = delete;

  // The text of `key`, built by `build` or taken from a build of the same
  // key still waiting for its turn. The size expected of it is that of the
  // key's last text, or what was expected of it when that was more (a guess
  // may count what the build holds besides its text); for a key never
  // built, what `guess` answers (without
  // one, or when it fails, the largest text of the listing). The build
  // claims that size, at least kLeastEstimate, times `held`. Throws what the
  // build throws, and platform::rest::Overloaded.
  Text run(const std::string& key, const Build& build, const Guess& guess = {});

  // How many requests wait for the build of `key` that has not started
  // yet, its own request included; 0 when none waits.
  std::size_t takers(const std::string& key) const;

  static constexpr std::ptrdiff_t kMaxSlots = 16;
  static constexpr std::size_t kLeastEstimate = 1024 * 1024;

 private:
  struct Queued;
  class Slot;
  // Claims room, calls `before_reading` (when given), builds and remembers
  // the text's size.
  Text build_now(const std::string& key, const Build& build, std::size_t expected,
                 const std::function<void()>& before_reading = {});
  std::size_t expected(const std::string& key, const Guess& guess) const;
  std::size_t claimed(std::size_t expected) const;
  void remember(const std::string& key, std::size_t size);

  std::counting_semaphore<kMaxSlots> slots_;
  const std::size_t held_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Queued>> queued_;  // not yet started
  // The size of each key's last text (a bounded set of keys) and the
  // largest one seen, for keys built for the first time.
  std::unordered_map<std::string, std::size_t> sizes_;
  std::size_t largest_ = 0;
};

}  // namespace qvn::vod::content_api
