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
  // Writes the whole text; `expected` is the size a build of the same key
  // (else the largest build) last wrote, 0 when none did: room to reserve.
  using Build = std::function<std::string(std::size_t expected)>;

  // `slots`: builds that run at once (at most kMaxSlots); `held`: how many
  // times its text's size a build holds at its peak while it runs.
  SharedBuilds(std::ptrdiff_t slots, std::size_t held);
  SharedBuilds(const SharedBuilds&) = delete;
  SharedBuilds& operator=(const SharedBuilds&) = delete;

  // The text of `key`, built by `build` or taken from a build of the same
  // key still waiting for its turn. Throws what the build throws, and
  // platform::rest::Overloaded.
  Text run(const std::string& key, const Build& build);

  // The budget claimed for a build of `key`: the size expected, at least
  // kLeastEstimate, times `held`.
  std::size_t estimate(const std::string& key) const;

  static constexpr std::ptrdiff_t kMaxSlots = 16;
  static constexpr std::size_t kLeastEstimate = 1024 * 1024;

 private:
  struct Queued;
  class Slot;
  Text build_now(const std::string& key, const Build& build);
  std::size_t expected(const std::string& key) const;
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
