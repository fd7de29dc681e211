#include "platform/db/database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/db/session_pool.hpp"
#include "platform/paths.hpp"

namespace qvn::platform::db {

namespace {

std::atomic<std::uint64_t> g_next_serial{1};
std::atomic<std::uint64_t> g_next_generation{1};
thread_local bool t_never_wait = false;
// Set while create_all borrows: the only borrow that may lay a new database
// down in an empty file.
thread_local bool t_creating = false;

// Pooled sessions per bind: enough for every core to run a query with a
// warm page cache, and some for requests that hold theirs a while.
std::size_t pooled_per_bind() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 8, 32);
}

}  // namespace

namespace {

// A session the calling thread has borrowed. The handle is known only by its
// serial and its pool by a weak reference, so a slot never touches a handle
// that is gone. A slot of an earlier generation is never looked up again but
// lives on, since its thread may still hold the Session, until it is given
// back.
struct Slot {
  std::weak_ptr<SessionPool> pool;
  std::uint64_t db_serial;
  std::uint64_t generation;
  std::string bind;
  std::unique_ptr<Session> session;
};

// Rolls the slot's session back and returns it to its pool, which closes it
// unless it is kept idle. Runs on the borrowing thread.
void give_back(Slot& slot) noexcept {
  std::unique_ptr<Session> session = std::move(slot.session);
  bool reusable = true;
  try {
    session->rollback();
  } catch (...) {
    reusable = false;  // closing it drops what its rollback could not
  }
  if (auto pool = slot.pool.lock()) {
    // Closed here, after the pool's lock is released.
    auto closing = pool->give_back(std::move(session), slot.generation, reusable);
  }
}

// The calling thread's borrowed sessions; a thread that ends without giving
// them back gives them back here.
struct Borrowed {
  std::vector<Slot> slots;
  Borrowed() = default;
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    for (auto& slot : slots) give_back(slot);
  }
};
thread_local Borrowed t_borrowed;

constexpr std::string_view kSqliteScheme = "sqlite:///";

// SQLite matches column names without regard to ASCII case.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::filesystem::path file_of(const std::string& uri) {
  std::string_view rest(uri);
  if (rest.substr(0, kSqliteScheme.size()) != kSqliteScheme ||
      rest.size() <= kSqliteScheme.size() || rest[kSqliteScheme.size()] != '/') {
    throw std::invalid_argument("database address must be sqlite:///<absolute path>: " + uri);
  }
  return paths::resolve(rest.substr(kSqliteScheme.size()));
}

}  // namespace

Migrate::Migrate(App& app, Database& db) { app.migrate_db = &db; }

Database::Database()
    : serial_(g_next_serial++), pool_(std::make_shared<SessionPool>(pooled_per_bind())) {}

Database::~Database() = default;

void Database::listen_connect(ConnectHook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void Database::declare(const Table& table) {
  std::lock_guard lock(mutex_);
  for (auto& existing : tables_) {
    if (existing->name() != table.name() || existing->bind() != table.bind()) continue;
    if (!table.extend_existing())
      throw std::logic_error("table " + table.name() + " is already declared");
    *existing = table;
    return;
  }
  tables_.push_back(std::make_unique<Table>(table));
}

std::vector<const Table*> Database::tables(std::string_view bind) const {
  std::lock_guard lock(mutex_);
  std::vector<const Table*> declared;
  for (const auto& t : tables_) {
    if (t->bind() == bind) declared.push_back(t.get());
  }
  // Depth-first over the foreign keys, keeping declaration order among
  // independent tables; a cycle is broken where it closes.
  std::vector<const Table*> ordered;
  std::vector<int> state(declared.size(), 0);  // 0 new, 1 visiting, 2 done
  std::function<void(std::size_t)> visit = [&](std::size_t i) {
    if (state[i] != 0) return;
    state[i] = 1;
    for (const auto& dep : declared[i]->depends_on()) {
      for (std::size_t j = 0; j < declared.size(); ++j) {
        if (declared[j]->name() == dep) visit(j);
      }
    }
    state[i] = 2;
    ordered.push_back(declared[i]);
  };
  for (std::size_t i = 0; i < declared.size(); ++i) visit(i);
  return ordered;
}

void Database::init_app(App& app) {
  Files fresh;
  fresh.emplace("", file_of(app.config.database_uri));
  for (const auto& [name, uri] : app.config.binds) fresh.emplace(name, file_of(uri));
  SessionPool::Closing closing;
  {
    std::lock_guard lock(mutex_);
    files_ = std::move(fresh);
    const std::uint64_t generation = g_next_generation++;
    closing = pool_->rebind(generation);
    generation_.store(generation, std::memory_order_release);
  }
  app.db = this;
}

bool Database::bound() const { return generation_.load(std::memory_order_acquire) != 0; }

Database::Files Database::files() const {
  std::lock_guard lock(mutex_);
  if (generation_.load(std::memory_order_relaxed) == 0)
    throw Error("the database handle is used before init_app");
  return files_;
}

std::filesystem::path Database::file(std::string_view bind) const {
  auto files = this->files();
  auto it = files.find(bind);
  if (it == files.end()) throw Error("no database is bound as '" + std::string(bind) + "'");
  return it->second;
}

Session& Database::session(std::string_view bind) {
  // Every statement of a module asks for its session, so the common case
  // is a scan of the thread's few slots without a lock.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (auto& slot : t_borrowed.slots) {
    if (slot.db_serial == serial_ && slot.generation == generation && slot.bind == bind)
      return *slot.session;
  }
  return borrow(bind);
}

Session& Database::borrow(std::string_view bind) {
  std::filesystem::path path;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_.load(std::memory_order_relaxed);
    if (generation == 0) throw Error("the database handle is used before init_app");
    auto it = files_.find(bind);
    if (it == files_.end()) throw Error("no database is bound as '" + std::string(bind) + "'");
    path = it->second;
  }
  SessionPool::Closing closing;
  SessionPool::Grant grant = pool_->take(bind, generation, path, !t_never_wait, closing);
  closing.clear();
  std::unique_ptr<Session> session = std::move(grant.idle);
  if (!session) {
    try {
      std::vector<ConnectHook> hooks;
      {
        std::lock_guard lock(mutex_);
        hooks = hooks_;
      }
      // A file that is there but empty is one another program is writing
      // (a copy over it) or has cut: the hooks' journal mode would lay a new
      // database's first page down in it. Only a missing file is created,
      // and create_all may start one in an empty file.
      std::error_code missing;
      const bool exists = std::filesystem::exists(path, missing);
      auto connection = std::make_unique<Connection>(
          path, grant.kind == Session::Kind::Pooled ? kPooledCacheKib : kOverflowCacheKib, !exists);
      if (exists && !t_creating && connection->empty())
        throw Error::not_a_database("cannot open database " + path.string() +
                                    ": the file is empty");
      ConnectionRecord record{std::string(bind), path};
      for (const auto& hook : hooks) hook(*connection, record);
      session = std::make_unique<Session>(std::string(bind), std::move(connection), grant.kind,
                                          grant.epoch);
    } catch (...) {
      pool_->open_failed(bind, grant.kind);
      throw;
    }
  }
  t_borrowed.slots.push_back(
      Slot{pool_, serial_, generation, std::string(bind), std::move(session)});
  return *t_borrowed.slots.back().session;
}

NoWaitForSessions::NoWaitForSessions() : before_(t_never_wait) { t_never_wait = true; }

NoWaitForSessions::~NoWaitForSessions() { t_never_wait = before_; }

bool thread_holds_write_transaction() noexcept {
  for (const auto& slot : t_borrowed.slots) {
    if (slot.session && slot.session->in_transaction()) return true;
  }
  return false;
}

void Database::remove_sessions() noexcept {
  auto& slots = t_borrowed.slots;
  auto mine = std::stable_partition(slots.begin(), slots.end(),
                                    [this](const Slot& slot) { return slot.db_serial != serial_; });
  for (auto it = mine; it != slots.end(); ++it) give_back(*it);
  slots.erase(mine, slots.end());
}

void Database::set_idle_sessions(std::size_t most) { auto closing = pool_->set_idle_most(most); }

std::size_t Database::idle_sessions() const { return pool_->idle_most(); }

std::size_t Database::pooled_sessions() const { return pool_->most_open(); }

std::size_t Database::idle_now(std::string_view bind) const { return pool_->idle(bind); }

std::uint64_t Database::file_epoch(std::string_view bind) const { return pool_->epoch(bind); }

void Database::create_all(std::string_view bind) {
  auto path = file(bind);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error("cannot create " + path.parent_path().string() + ": " + ec.message());
  Session* borrowed = nullptr;
  {
    t_creating = true;
    struct Reset {
      ~Reset() { t_creating = false; }
    } reset;
    borrowed = &session(bind);
  }
  Session& s = *borrowed;
  const auto declared = tables(bind);
  // A table another tool made is kept as it is, so it must already hold
  // every column the engine reads and writes.
  for (const Table* table : declared) {
    std::vector<std::string> stored;
    for (const auto& row : s.query("SELECT name FROM pragma_table_info(?)", table->name()))
      stored.push_back(lower_ascii(row.get<std::string>(0).value_or("")));
    if (stored.empty()) continue;  // not there yet
    std::string missing;
    for (const auto& column : table->columns()) {
      if (std::find(stored.begin(), stored.end(), lower_ascii(column)) != stored.end()) continue;
      if (!missing.empty()) missing += ", ";
      missing += column;
    }
    if (!missing.empty()) {
      throw Error("table " + table->name() + " of " + path.string() +
                  " lacks columns the engine needs: " + missing);
    }
  }
  try {
    for (const Table* table : declared) {
      s.exec(table->ddl());
      for (const auto& index : table->indexes()) s.exec(index);
    }
    s.commit();
  } catch (...) {
    s.rollback();
    throw;
  }
}

}  // namespace qvn::platform::db
