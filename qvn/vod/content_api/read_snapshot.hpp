// Reads of one request from one snapshot of the media database.
//
// Thread-safety: works in the session it is given, which belongs to the
// calling thread.
#pragma once

#include "platform/db/session.hpp"

namespace qvn::vod::content_api {

// A deferred transaction opened for the reads (unless the thread has one
// already) and ended without writing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(platform::db::Session& session) : session_(session) {
    if (!session_.in_transaction()) {
      session_.exec("BEGIN");
      began_ = true;
    }
  }
  ~ReadSnapshot() {
    if (!began_) return;
    try {
      session_.rollback();
    } catch (...) {  // ending a read-only transaction loses nothing
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  platform::db::Session& session_;
  bool began_ = false;
};

}  // namespace qvn::vod::content_api
