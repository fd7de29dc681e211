// A connection to one SQLite file and the per-thread session over it.
//
// A Session is the unit of work of one thread on one bind. Reads run in
// autocommit; the first statement that writes opens a transaction with
// BEGIN IMMEDIATE, so the thread holds the write lock from its first write
// until commit() or rollback(), and every later query of the thread sees its
// own pending writes. A commit therefore writes everything the thread left
// pending. Pragmas run outside the transaction. A second writer waits (busy timeout, 5000 ms) for
// the first one's commit instead of failing at once.
//
// Foreign keys are checked per statement: a row whose foreign key names no
// stored row fails at the write that stores it, with Error.
//
// Prepared statements are cached per connection, the least recently used
// finalized once kCachedStatements are held, so texts built on the fly
// cannot grow the cache without bound.
//
// Thread-safety: a Session and its Connection belong to one thread at a
// time: Database::session lends each to one thread until it is given back,
// so the connection is opened without SQLite's per-call locking. A Session
// records the thread that borrowed it and throws std::logic_error when any
// other thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/db/table.hpp"
#include "platform/db/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qvn::platform::db {

inline constexpr int kBusyTimeoutMs = 5000;
// The page cache of a pooled session: a count's index over 100,000 rows
// stays in it between requests. The pooled sessions are few (see
// SessionPool), so this bounds the process's page caches.
inline constexpr int kPooledCacheKib = 4096;
// The page cache of a session opened past the pooled ones: it lives for one
// request, and as many may be open as requests run at once.
inline constexpr int kOverflowCacheKib = 128;
// And its pool of small allocations: SQLite's default holds 120 KiB per
// connection.
inline constexpr int kLookasideSlots = 64;
inline constexpr int kLookasideSlotBytes = 128;

// What the pool knows about a new connection; handed to connection hooks.
struct ConnectionRecord {
  std::string bind;
  std::filesystem::path file;
};

class Connection {
 public:
  // Opens the database file through SQLite's own file layer, without
  // memory-mapped reads (a read through a mapping dies with SIGBUS when
  // another program shrinks the file), and sets the busy timeout, a page
  // cache of `cache_kib` and the lookaside. A missing file is created only
  // when `create` is set. Throws Error when the file cannot be opened (e.g.
  // a missing directory).
  explicit Connection(const std::filesystem::path& file, int cache_kib = kOverflowCacheKib,
                      bool create = true);

  // True when the file holds no database yet (it is empty): the first
  // statement that writes, or a journal mode change, would lay a new one
  // down over whatever another program is about to write there.
  bool empty();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to its end and discards whatever it answers. Never
  // opens a transaction. Throws Error.
  void execute(std::string_view sql);

  // Whether a statement met a damaged or unreadable file: what the page
  // cache holds of it may be wrong, so the connection is not to be reused.
  bool broken() const { return broken_; }

  // Whether a transaction was committed since the last call.
  bool take_committed() {
    const bool committed = committed_;
    committed_ = false;
    return committed;
  }
  // Copies what the log holds into the database file as far as no reader
  // needs the log's older pages, without waiting for anyone. Throws Error.
  void checkpoint();
  // Log pages after which the committing connection checkpoints at once
  // (SQLite's own default).
  static constexpr int kAutoCheckpointPages = 1000;

  // How many prepared statements the cache holds (at most kCachedStatements).
  std::size_t cached_statements() const { return statements_.size(); }
  static constexpr std::size_t kCachedStatements = 128;

 private:
  friend class Session;
  struct Prepared {
    sqlite3_stmt* stmt;
    // Changes rows or schema, so it belongs in the write transaction.
    // Pragmas and transaction control never open one.
    bool writes;
  };
  // A cached prepared statement, reset and cleared; throws Error on bad SQL.
  Prepared prepare(std::string_view sql);
  Prepared prepare_new(std::string_view sql);
  // Throws SQLite's current error, noting a damaged file.
  [[noreturn]] void fail();
  [[noreturn]] void fail(std::string message, int code);

  struct Cached {
    std::string sql;
    Prepared prepared;
  };
  // Most recently used first. Nodes stay put until evicted, so the lookups
  // below may point at them.
  using Lru = std::list<Cached>;
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept {
      return std::hash<std::string_view>{}(sql);
    }
  };
  // By text (a view of the node's own copy).
  using Statements = std::unordered_map<std::string_view, Lru::iterator, SqlHash>;
  // By the address of the caller's text: most SQL of the engine is a
  // literal or a table's stored text, so a repeat costs one compare with
  // the cached text instead of a hash of it. Emptied whenever a statement
  // is evicted, and when it grows past kAddressed (texts built on the fly
  // come and go).
  using Addressed = std::unordered_map<const char*, Lru::iterator>;
  static constexpr std::size_t kAddressed = 256;

  sqlite3* db_ = nullptr;
  bool broken_ = false;
  bool committed_ = false;
  Lru lru_;
  Statements statements_;
  Addressed addressed_;
};

class Session {
 public:
  // Pooled sessions are kept between borrowers; overflow ones are closed
  // when given back (see SessionPool).
  enum class Kind { Pooled, Overflow };

  // The calling thread becomes the session's owner.
  Session(std::string bind, std::unique_ptr<Connection> connection, Kind kind = Kind::Pooled,
          std::uint64_t epoch = 0);
  // Rolls back whatever is uncommitted and closes the connection.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& bind() const { return bind_; }
  const Connection& connection() const { return *connection_; }
  Kind kind() const { return kind_; }
  // The file's epoch in its pool when the session was opened.
  std::uint64_t epoch() const { return epoch_; }
  bool broken() const { return connection_->broken(); }

  // Runs a statement with its values bound in order (`?` placeholders).
  // Returns the number of rows it changed. Throws Error; a failed statement
  // undoes only itself, the transaction stays open.
  template <class... A>
  int exec(std::string_view sql, const A&... binds) {
    std::array<Value, sizeof...(A)> values{Value(binds)...};
    return exec_values(sql, values);
  }
  int exec_values(std::string_view sql, std::span<const Value> binds);

  // Every row a query answers. Throws Error.
  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... binds) {
    std::array<Value, sizeof...(A)> values{Value(binds)...};
    return query_values(sql, values);
  }
  std::vector<Row> query_values(std::string_view sql, std::span<const Value> binds,
                                std::size_t max_rows = SIZE_MAX);

  // Hands each row a query answers to `visit` as it is stepped, so a large
  // result never sits in memory whole; the Row passed is valid only during
  // the call, and `visit` must not run the same SQL text on this session
  // (it shares the cached statement). Throws Error, and whatever `visit`
  // throws (the statement is reset either way).
  template <class F, class... A>
  void each(std::string_view sql, F&& visit, const A&... binds) {
    std::array<Value, sizeof...(A)> values{Value(binds)...};
    each_values(sql, values, std::function<void(Row&)>(std::forward<F>(visit)));
  }
  // At most `max_rows` rows are stepped.
  void each_values(std::string_view sql, std::span<const Value> binds,
                   const std::function<void(Row&)>& visit, std::size_t max_rows = SIZE_MAX);

  // The first row a query answers (in the query's own order), or nullopt.
  template <class... A>
  std::optional<Row> first(std::string_view sql, const A&... binds) {
    std::array<Value, sizeof...(A)> values{Value(binds)...};
    auto rows = query_values(sql, values, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }

  // The first column of the first row; null when there is no row.
  template <class... A>
  Value scalar(std::string_view sql, const A&... binds) {
    auto row = first(sql, binds...);
    return row && row->size() > 0 ? (*row)[0] : Value();
  }

  // Rows mapped through T::from_row(const Row&).
  template <class T, class... A>
  std::vector<T> all_of(std::string_view sql, const A&... binds) {
    std::vector<T> out;
    for (const auto& row : query(sql, binds...)) out.push_back(T::from_row(row));
    return out;
  }
  template <class T, class... A>
  std::optional<T> first_of(std::string_view sql, const A&... binds) {
    auto row = first(sql, binds...);
    if (!row) return std::nullopt;
    return T::from_row(*row);
  }

  // Stores a row by its primary key: inserts it, or overwrites every other
  // column of the stored row with that key (rows that refer to it stay).
  // `values` are in the table's column order. A single integer key that is
  // null gets its value from the database (see last_insert_rowid()); a
  // composite key with a null part is refused, since it would never match a
  // stored row. Throws Error (constraint failures included) or
  // std::invalid_argument for a wrong number of values.
  void merge(const Table& table, std::span<const Value> values);
  // A table struct: T::table() and row.values().
  template <class T>
  void merge(const T& row) {
    auto values = row.values();
    merge(T::table(), values);
  }
  // Inserts the row unless one with its key is stored; a stored row stays
  // as it is. Answers whether a row was inserted. Throws as merge.
  bool insert_missing(const Table& table, std::span<const Value> values);
  template <class T>
  bool insert_missing(const T& row) {
    auto values = row.values();
    return insert_missing(T::table(), values);
  }

  // The rowid of the last row this session inserted.
  long long last_insert_rowid() const;

  // Opens the write transaction now (BEGIN IMMEDIATE) unless one is open:
  // for a read whose answer decides what is written, so that no other
  // thread commits in between. Throws Error (busy after the timeout).
  void begin();

  // Ends the open transaction, writing everything pending. A failed commit
  // is rolled back before the Error is thrown, so the write lock is never
  // kept. Without an open transaction it does nothing.
  void commit();
  // Drops everything pending. Without an open transaction it does nothing.
  void rollback();
  bool in_transaction() const;

 private:
  friend class SessionPool;
  // The calling thread becomes the owner: the session is lent to it.
  void lend_to_calling_thread() { owner_ = std::this_thread::get_id(); }
  void begin_if_writing(bool writes);
  // Throws std::logic_error unless called on the owner thread.
  void check_thread() const;
  void check_row(const Table& table, std::span<const Value> values) const;

  std::thread::id owner_;
  std::string bind_;
  std::unique_ptr<Connection> connection_;
  Kind kind_;
  std::uint64_t epoch_;
};

}  // namespace qvn::platform::db
