#include "platform/db/session.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace qvn::platform::db {

namespace {

void bind_all(sqlite3_stmt* stmt, std::span<const Value> binds, sqlite3* db) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != binds.size()) {
    throw Error("statement expects " + std::to_string(expected) + " values, got " +
                std::to_string(binds.size()));
  }
  for (std::size_t i = 0; i < binds.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& x) -> int {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<X, long long>) {
            return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(x));
          } else if constexpr (std::is_same_v<X, double>) {
            return sqlite3_bind_double(stmt, index, x);
          } else {
            // Not copied: the values outlive the statement's run, and
            // StatementReset unbinds them before the caller gets them back.
            return sqlite3_bind_text64(stmt, index, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        binds[i].variant());
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  }
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_NULL:
      return Value();
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return Value(std::string(text ? text : "", static_cast<std::size_t>(n)));
    }
  }
}

// Statements that must not open the write transaction: pragmas (the
// journal mode cannot change inside one) and transaction control itself.
bool outside_transaction(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  for (const char* w : {"PRAGMA", "BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE",
                        "VACUUM", "ATTACH", "DETACH"}) {
    if (word == w) return true;
  }
  return false;
}

// Leaves a cached statement ready for its next use, whatever happened.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// After every commit in log mode: notes it, and checkpoints as SQLite's own
// automatic checkpoint (which this hook replaces) would.
int on_commit(void* connection, sqlite3* db, const char* schema, int pages) {
  *static_cast<bool*>(connection) = true;
  if (pages >= Connection::kAutoCheckpointPages)
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// SQLite counts every allocation under one process-wide lock unless told
// not to before its first use; nothing reads those counts, and request
// threads allocating at once would queue on that lock. Too late (another
// part of the process used SQLite first), the counting simply stays on.
void stop_memory_counts() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

}  // namespace

Connection::Connection(const std::filesystem::path& file, int cache_kib, bool create) {
  stop_memory_counts();
  // A connection is used by one thread at a time (Session checks it), so
  // SQLite's own per-call locking would only cost time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  // Closes what was opened and throws, naming the file.
  const auto cannot_open = [&](const std::string& message, int code) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error("cannot open database " + file.string() + ": " + message, code);
  };
  if (rc != SQLITE_OK) cannot_open(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), rc);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotBytes, kLookasideSlots);
  sqlite3_extended_result_codes(db_, 1);
  // A double-quoted name that matches no column must be an error, never a
  // text literal (which would e.g. index a constant).
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_wal_hook(db_, on_commit, &committed_);
  const std::string cache =
      "PRAGMA cache_size=-" + std::to_string(cache_kib) + ";PRAGMA mmap_size=0";
  if (sqlite3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    cannot_open(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Connection::~Connection() {
  for (auto& cached : lru_) sqlite3_finalize(cached.prepared.stmt);
  sqlite3_close_v2(db_);
}

void Connection::checkpoint() {
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) fail();
}

bool Connection::empty() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA page_count", -1, &stmt, nullptr) != SQLITE_OK) fail();
  const int rc = sqlite3_step(stmt);
  const bool none = rc == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) fail();
  return none;
}

void Connection::fail() { fail(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_)); }

void Connection::fail(std::string message, int code) {
  Error error(message, code);
  if (error.broken_file()) broken_ = true;
  throw error;
}

void Connection::execute(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail();
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    int code = sqlite3_extended_errcode(db_);
    std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    fail(std::move(message), code);
  }
  sqlite3_finalize(stmt);
}

Connection::Prepared Connection::prepare(std::string_view sql) {
  // The address alone proves nothing: the text there may have changed.
  auto hit = addressed_.find(sql.data());
  if (hit == addressed_.end() || hit->second->sql != sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) return prepare_new(sql);
    if (addressed_.size() >= kAddressed) addressed_.clear();
    hit = addressed_.insert_or_assign(sql.data(), found->second).first;
  }
  lru_.splice(lru_.begin(), lru_, hit->second);
  return hit->second->prepared;
}

Connection::Prepared Connection::prepare_new(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) fail();
  if (!stmt) throw Error("empty statement");
  // One statement per call: trailing SQL would silently not run.
  for (; tail && *tail; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      sqlite3_finalize(stmt);
      throw Error("more than one statement in one call");
    }
  }
  Prepared prepared{stmt, !sqlite3_stmt_readonly(stmt) && !outside_transaction(sql)};
  if (lru_.size() >= kCachedStatements) {
    // No statement of this connection is running here (each call resets
    // its statement before returning), so the oldest can go.
    addressed_.clear();
    statements_.erase(lru_.back().sql);
    sqlite3_finalize(lru_.back().prepared.stmt);
    lru_.pop_back();
  }
  lru_.push_front(Cached{std::string(sql), prepared});
  statements_.emplace(lru_.front().sql, lru_.begin());
  if (addressed_.size() >= kAddressed) addressed_.clear();
  addressed_.emplace(sql.data(), lru_.begin());
  return prepared;
}

Session::Session(std::string bind, std::unique_ptr<Connection> connection, Kind kind,
                 std::uint64_t epoch)
    : owner_(std::this_thread::get_id()),
      bind_(std::move(bind)),
      connection_(std::move(connection)),
      kind_(kind),
      epoch_(epoch) {}

void Session::check_thread() const {
  // The connection runs without SQLite's own locking: a second thread would
  // corrupt it rather than wait.
  if (std::this_thread::get_id() != owner_)
    throw std::logic_error("the " + bind_ + " session is used from a thread other than its own");
}

Session::~Session() {
  if (connection_ && sqlite3_get_autocommit(connection_->db_) == 0) {
    try {
      connection_->execute("ROLLBACK");
    } catch (...) {
      // Closing the connection drops the transaction anyway.
    }
  }
}

bool Session::in_transaction() const {
  check_thread();
  return sqlite3_get_autocommit(connection_->db_) == 0;
}

void Session::begin_if_writing(bool writes) {
  // in_transaction checks the thread.
  if (writes && !in_transaction()) connection_->execute("BEGIN IMMEDIATE");
}

int Session::exec_values(std::string_view sql, std::span<const Value> binds) {
  check_thread();
  sqlite3* db = connection_->db_;
  auto [stmt, writes] = connection_->prepare(sql);
  StatementReset reset{stmt};
  bind_all(stmt, binds, db);
  begin_if_writing(writes);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) connection_->fail();
  return sqlite3_changes(db);
}

std::vector<Row> Session::query_values(std::string_view sql, std::span<const Value> binds,
                                       std::size_t max_rows) {
  std::vector<Row> rows;
  each_values(
      sql, binds, [&rows](Row& row) { rows.push_back(std::move(row)); }, max_rows);
  return rows;
}

void Session::each_values(std::string_view sql, std::span<const Value> binds,
                          const std::function<void(Row&)>& visit, std::size_t max_rows) {
  check_thread();
  sqlite3* db = connection_->db_;
  auto [stmt, writes] = connection_->prepare(sql);
  StatementReset reset{stmt};
  bind_all(stmt, binds, db);
  begin_if_writing(writes);
  const int n = sqlite3_column_count(stmt);
  auto columns = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
  int rc = SQLITE_DONE;
  for (std::size_t count = 0; count < max_rows && (rc = sqlite3_step(stmt)) == SQLITE_ROW;
       ++count) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    Row row(columns, std::move(values));
    visit(row);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) connection_->fail();
}

void Session::check_row(const Table& table, std::span<const Value> values) const {
  if (values.size() != table.columns().size()) {
    throw std::invalid_argument("merge into " + table.name() + ": " +
                                std::to_string(values.size()) + " values for " +
                                std::to_string(table.columns().size()) + " columns");
  }
  if (table.primary_key().size() > 1) {
    for (std::size_t i = 0; i < table.specs().size(); ++i) {
      if (table.specs()[i].key && values[i].is_null())
        throw Error("merge into " + table.name() + ": key column " + table.specs()[i].name +
                    " is null");
    }
  }
}

void Session::merge(const Table& table, std::span<const Value> values) {
  check_row(table, values);
  exec_values(table.merge_sql(), values);
}

bool Session::insert_missing(const Table& table, std::span<const Value> values) {
  check_row(table, values);
  return exec_values(table.insert_missing_sql(), values) > 0;
}

long long Session::last_insert_rowid() const {
  check_thread();
  return static_cast<long long>(sqlite3_last_insert_rowid(connection_->db_));
}

void Session::begin() { begin_if_writing(true); }

void Session::commit() {
  if (!in_transaction()) return;  // checks the thread
  try {
    connection_->execute("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
}

void Session::rollback() {
  if (!in_transaction()) return;  // checks the thread
  connection_->execute("ROLLBACK");
}

}  // namespace qvn::platform::db
