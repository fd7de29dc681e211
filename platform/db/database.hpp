// The database handle: table declarations, binds to files, connection hooks
// and the sessions requests and jobs borrow on each bind.
//
// A Database is made empty; tables are declared on it as their modules load,
// and init_app() binds it to the files an application's configuration names
// ("sqlite:///" followed by an absolute path, resolved under the path root).
// session() lends the calling thread a Session on a bind until the thread's
// remove_sessions() (the end of its request or job) or its end, which give
// it back, rolled back. How sessions are kept, bounded and retired is
// SessionPool's (session_pool.hpp): a borrower waits a few milliseconds at
// most for a pooled session, and a thread under NoWaitForSessions not at
// all. Every new connection first gets the busy timeout and then runs the
// handle's own connection hooks. Hooks belong to one handle, so a second
// program (or a tool) may open its own handle on the same files without the
// engine's hooks.
//
// Files are opened only through SQLite's own file layer: closing any
// descriptor of a database file (or its -wal or -shm) drops every record
// lock the process holds on it, so nothing else of the process may open
// them.
//
// Rebinding (a second init_app) closes the idle sessions of the old binding;
// one still borrowed stays valid until it is given back, and is then closed.
//
// This layer is the only part of the node that talks to SQLite's C API;
// everything else reads and writes through sessions and table mappings.
//
// Thread-safety: every member may be called from any thread; a Session is
// used only by the thread that borrowed it (another thread gets a logic
// error), and is lent to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/session.hpp"
#include "platform/db/table.hpp"

namespace qvn::platform::db {

class Database;
class SessionPool;

// The web application as far as the database layer reads and writes it:
// its configuration store and the extensions bound to it.
struct App {
  struct Config {
    bool track_modifications = true;
    std::string database_uri;                  // the default bind
    std::map<std::string, std::string> binds;  // named binds
  } config;
  Database* db = nullptr;          // set by Database::init_app
  Database* migrate_db = nullptr;  // set by Migrate
};

// The schema-migration tool bound to an application and a handle: it
// creates the declared tables of every bind (Database::create_all).
class Migrate {
 public:
  Migrate(App& app, Database& db);
};

// Runs on every new connection of the Database it is registered on, after
// the busy timeout is set and before the connection is used. A hook that
// throws fails the opening, and with it the session() call.
using ConnectHook = std::function<void(Connection& connection, const ConnectionRecord& record)>;

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Registers a hook for every connection this handle opens from now on.
  void listen_connect(ConnectHook hook);

  // Registers a table under its bind. Declaring the same name again is
  // refused with std::logic_error unless the new declaration extends
  // existing (it then replaces the old one).
  void declare(const Table& table);
  // The declared tables of a bind, each after the tables its foreign keys
  // name (declaration order otherwise).
  std::vector<const Table*> tables(std::string_view bind = kMediaBind) const;

  // Binds the handle to the files of app.config (the default bind has the
  // name ""). Throws std::invalid_argument for an address that is not
  // "sqlite:///<absolute path>".
  void init_app(App& app);
  bool bound() const;
  // Where a bind's file lives. Throws Error when unbound or unknown.
  std::filesystem::path file(std::string_view bind = kMediaBind) const;

  // The session the calling thread holds on `bind`, borrowed now when it
  // holds none. Every table of the engine lives in the media bind. Throws
  // Error when the handle is unbound, the bind is unknown, or the connection
  // cannot be opened. Finding the session a thread already holds takes no
  // lock.
  Session& session(std::string_view bind = kMediaBind);

  // Gives back the calling thread's sessions of this handle (request and
  // worker end), each rolled back first. One whose rollback fails is
  // closed, and so is every session of an earlier binding; one past the
  // idle sessions kept is closed after a second unless borrowed again.
  // Never throws.
  void remove_sessions() noexcept;

  // Sessions given back that stay open per bind (default
  // kDefaultIdleSessions); lowering it closes the idle ones past it.
  void set_idle_sessions(std::size_t most);
  std::size_t idle_sessions() const;
  // Sessions with a full page cache open per bind at most.
  std::size_t pooled_sessions() const;
  // Changes whenever a borrow found the bind's file changed by another
  // program (copied over, truncated, replaced) or a session met damage in
  // it: what a connection of its own read of the file before is stale.
  std::uint64_t file_epoch(std::string_view bind = kMediaBind) const;
  // Sessions of `bind` open now and not borrowed.
  std::size_t idle_now(std::string_view bind = kMediaBind) const;
  static constexpr std::size_t kDefaultIdleSessions = 4;

  // Creates the bind's database directory, then every declared table of the
  // bind in dependency order and their indexes, all IF NOT EXISTS, in one
  // transaction of the calling thread's session, and commits. Running it
  // again changes nothing. A table that already exists must have every
  // declared column: otherwise Error names the table and the missing
  // columns, and nothing is created. Throws Error.
  void create_all(std::string_view bind = kMediaBind);

  // Identity of this handle among all handles ever made in the process.
  std::uint64_t serial() const { return serial_; }

 private:
  using Files = std::map<std::string, std::filesystem::path, std::less<>>;
  Files files() const;
  Session& borrow(std::string_view bind);

  const std::uint64_t serial_;
  // The current binding's number, 0 while unbound; written under mutex_,
  // read without it by session()'s lookup.
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  Files files_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<ConnectHook> hooks_;
  // The idle sessions, shared with the threads that borrowed from them so a
  // thread's end can give its sessions back while the handle lives.
  const std::shared_ptr<SessionPool> pool_;
};

// While one lives on a thread, the thread's borrows never wait for another
// thread to give a session back: a nested call, whose caller may hold the
// session it would wait for, opens one of its own instead.
class NoWaitForSessions {
 public:
  NoWaitForSessions();
  ~NoWaitForSessions();
  NoWaitForSessions(const NoWaitForSessions&) = delete;
  NoWaitForSessions& operator=(const NoWaitForSessions&) = delete;

 private:
  bool before_;
};

// True when one of the calling thread's borrowed sessions (of any handle)
// holds a write transaction, i.e. the database's write lock.
bool thread_holds_write_transaction() noexcept;

// Gives back the thread's sessions of `db` when it goes out of scope: the frame
// of a worker thread or of one request.
class SessionScope {
 public:
  explicit SessionScope(Database& db) : db_(db) {}
  ~SessionScope() { db_.remove_sessions(); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  Database& db_;
};

}  // namespace qvn::platform::db
