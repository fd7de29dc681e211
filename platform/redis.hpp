// A small thread-safe pool of Redis connections.
//
// hiredis contexts are not thread-safe, so each command borrows a connection
// for its duration. Connections are opened lazily, authenticated with the
// level's password, and re-opened after a lost connection. Commands are sent
// only as argument vectors: keys and values are never spliced into a
// command text.
//
// Thread-safety: a Pool may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::platform::redis {

// Connection failure, authentication failure or an error reply. Its text
// never contains the password.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reply {
  enum class Kind { Nil, String, Integer, Array, Status } kind = Kind::Nil;
  std::string text;             // String and Status
  long long integer = 0;        // Integer
  std::vector<Reply> elements;  // Array
};

struct Config {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
  int db = 0;
  std::size_t max_idle = 8;  // connections kept for reuse
};

class Pool {
 public:
  explicit Pool(Config config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one command on a borrowed connection (opened, authenticated and
  // switched to `db` on first use) and answers the reply. A pooled
  // connection the server has closed is replaced, and the command is sent
  // once more when it was lost mid-command. Throws Error on a connection
  // failure or an error reply (also one nested in an array reply).
  //
  // Only idempotent commands may go through here (GET, SET, DEL, SISMEMBER,
  // SADD, SREM...): a connection lost after the server ran the command but
  // before its reply arrived looks like one lost before sending, and the
  // resend would run it twice. INCR, LPUSH, RPOPLPUSH and the like need a
  // path that never resends.
  Reply command(const std::vector<std::string>& argv);

  // Sends the commands in one round trip on one borrowed connection and
  // answers their replies in order. Resent whole, like command(), when a
  // pooled connection was lost, so the same rule holds: idempotent commands
  // only. Throws Error on a connection failure, or with the first error
  // reply's text once every reply has been read.
  std::vector<Reply> pipeline(const std::vector<std::vector<std::string>>& commands);

  std::optional<std::string> get(const std::string& key);  // absent key: nullopt

  // The pull function read_in_pieces() hands out: fills its argument with
  // the next piece of the value (never empty) and answers true, or answers
  // false at the end.
  using NextPiece = std::function<bool(std::string&)>;

  // Reads the text stored under `key` in pieces of at most `piece` bytes
  // (GETRANGE), so that a large value is never held whole, neither by the
  // replies nor by the caller. `read` pulls the pieces and may stop early or
  // throw. Every piece of one run comes from the same stored value: the key
  // is watched, and when another client changed it meanwhile, `read` runs
  // again from the start (after a few such runs, once more over the value
  // of one GET, handed over as a single piece). Answers false, without
  // calling `read`, when the key is absent. Throws Error like command() (a
  // key of another type: the WRONGTYPE error reply), and whatever `read`
  // throws on a value that did not change under it.
  bool read_in_pieces(const std::string& key, std::size_t piece,
                      const std::function<void(const NextPiece&)>& read);
  void set(const std::string& key, const std::string& value);
  long long del(const std::string& key);
  bool sismember(const std::string& key, const std::string& member);

  const Config& config() const { return config_; }

 private:
  struct Impl;
  Config config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::platform::redis
