// The database handle: table declarations, binds to files, connection hooks
// and the calling thread's session per bind.
//
// A Database is made empty; tables are declared on it as their modules load,
// and init_app() binds it to the files an application's configuration names
// ("sqlite:///" followed by an absolute path, resolved under the path root).
// session() gives the calling thread its own Session on a bind, opening one
// connection per thread and bind and keeping it open; every new connection
// first gets the busy timeout and then runs the handle's own connection
// hooks. Hooks belong to one handle, so a second program (or a tool) may
// open its own handle on the same files without the engine's hooks. remove_sessions() is the end of a request or worker thread: it rolls
// back whatever the thread left uncommitted.
//
// Rebinding (a second init_app) makes every thread open fresh connections on
// its next session() call. A session of the old binding stays valid (a
// thread may still hold it) until the thread's remove_sessions() or its end,
// which close it; it is never handed out again.
//
// Thread-safety: every member may be called from any thread; a Session is
// used only by the thread that got it.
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

// The web application as far as the database layer reads and writes it:
// its configuration store and the extensions bound to it.
struct App {
  struct Config {
    bool track_modifications = true;
    std::string database_uri;                   // the default bind
    std::map<std::string, std::string> binds;   // named binds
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

  // The calling thread's session on `bind`. Every table of the engine lives
  // in the media bind. Throws Error when the handle is unbound, the bind is
  // unknown, or the connection cannot be opened. Finding the session a thread
  // already has takes no lock.
  Session& session(std::string_view bind = kMediaBind);

  // Rolls back the calling thread's sessions of this handle (request and
  // worker end). Connections of the current binding stay open for the
  // thread's next use; one whose rollback fails is closed, and so is every
  // session of an earlier binding. Never throws.
  void remove_sessions() noexcept;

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
  Session& open_session(std::string_view bind);

  const std::uint64_t serial_;
  // The current binding's number, 0 while unbound; written under mutex_,
  // read without it by session()'s lookup.
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  Files files_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<ConnectHook> hooks_;
};

// Removes the thread's sessions of `db` when it goes out of scope: the frame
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
