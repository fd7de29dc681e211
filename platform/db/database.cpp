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

#include "platform/paths.hpp"

namespace qvn::platform::db {

namespace {

std::atomic<std::uint64_t> g_next_serial{1};
std::atomic<std::uint64_t> g_next_generation{1};

}  // namespace

// The open sessions of one handle that no thread holds, per bind, all of the
// current binding, and how many are lent. Closing happens outside its lock:
// what its members hand back is closed by the caller (or its own thread).
//
// Sessions given back while the setting's number are idle are kept too, but
// only for kLinger: under steady load they go straight to the next request
// (opening a connection costs more than a small query), and once the load
// drops a thread of the pool closes them.
//
// A connection in WAL mode keeps a shared lock on its database file while it
// is open, and SQLite defers closing the file of a connection closed while
// another of the process holds a lock on it (closing would drop that lock):
// the descriptor stays open, for reuse by the next connection, until no
// connection of the process has the file open. So after a burst, once no
// session is lent, the idle ones are closed too when more were closed
// meanwhile than are kept idle; the next borrower opens a fresh one.
class SessionPool {
 public:
  using Idle = std::vector<std::unique_ptr<Session>>;
  using Clock = std::chrono::steady_clock;
  // In milliseconds: a quarter of it is the trimmer's pause, which in whole
  // seconds would be none and leave it spinning on the pool's lock.
  static constexpr std::chrono::milliseconds kLinger{1000};
  static_assert(kLinger / 4 > std::chrono::milliseconds::zero());

  SessionPool() = default;
  ~SessionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (trimmer_.joinable()) trimmer_.join();
  }
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // An idle session of `bind`, lent to the calling thread, or null (the
  // caller then opens one and reports it with lent_new()).
  std::unique_ptr<Session> take(std::string_view bind, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return nullptr;
    auto it = idle_.find(bind);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    // The one given back last: its page cache is the warmest.
    std::unique_ptr<Session> session = std::move(it->second.back().session);
    it->second.pop_back();
    --idle_count_;
    ++lent_;
    session->lend_to_calling_thread();
    return session;
  }

  void lent_new() {
    std::lock_guard lock(mutex_);
    ++lent_;
  }

  // Keeps a rolled-back session for the next borrower. Answers what is to
  // be closed: the session itself when it is not `reusable` or of an
  // earlier binding, and the idle ones when the burst is over.
  Idle give_back(std::unique_ptr<Session> session, std::uint64_t generation,
                 bool reusable) noexcept {
    Idle closing;
    std::lock_guard lock(mutex_);
    if (lent_ > 0) --lent_;
    try {
      if (reusable && generation == generation_) {
        auto& idle = idle_[session->bind()];
        idle.push_back(Kept{std::move(session), Clock::now()});
        ++idle_count_;
        if (idle.size() > most_) start_trimmer();
      }
      if (session) closed_one(closing, std::move(session));
      end_of_burst(closing);
    } catch (...) {
      // No room to keep it: it is closed instead.
      if (session) session.reset();
    }
    return closing;
  }

  // A new binding: the idle sessions of the old one are answered back.
  Idle rebind(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    Idle closing;
    drain_past(0, Clock::time_point::max(), closing);
    return closing;
  }

  Idle set_most(std::size_t most) {
    std::lock_guard lock(mutex_);
    most_ = most;
    Idle closing;
    drain_past(most, Clock::time_point::max(), closing);
    return closing;
  }

  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

  std::size_t idle(std::string_view bind) const {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(bind);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  struct Kept {
    std::unique_ptr<Session> session;
    Clock::time_point since;
  };

  // With mutex_ held.
  void closed_one(Idle& closing, std::unique_ptr<Session> session) {
    if (lent_ + idle_count_ > 0) ++closed_behind_;
    closing.push_back(std::move(session));
  }

  // With mutex_ held: the idle sessions past `keep` per bind that were given
  // back before `before`, oldest first.
  void drain_past(std::size_t keep, Clock::time_point before, Idle& closing) {
    for (auto& [bind, idle] : idle_) {
      while (idle.size() > keep && idle.front().since < before) {
        --idle_count_;
        closed_one(closing, std::move(idle.front().session));
        idle.pop_front();
      }
    }
  }

  // With mutex_ held: once nothing is lent after sessions were closed
  // behind others, every idle one is closed too.
  void end_of_burst(Idle& closing) {
    if (lent_ != 0 || closed_behind_ <= most_) return;
    closed_behind_ = 0;
    drain_past(0, Clock::time_point::max(), closing);
    closed_behind_ = 0;
  }

  // With mutex_ held.
  void start_trimmer() {
    if (trimming_ || stopping_) return;
    if (trimmer_.joinable()) trimmer_.join();  // it has ended: it cleared trimming_
    trimmer_ = std::thread([this] { trim(); });
    trimming_ = true;
  }

  // Closes the sessions past the setting once they have lingered, until
  // none is left.
  void trim() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait_for(lock, kLinger / 4);
      Idle closing;
      drain_past(most_, Clock::now() - kLinger, closing);
      end_of_burst(closing);
      bool surplus = false;
      for (const auto& [bind, idle] : idle_) surplus = surplus || idle.size() > most_;
      lock.unlock();
      closing.clear();
      lock.lock();
      if (!surplus) break;
    }
    trimming_ = false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::size_t most_ = Database::kDefaultIdleSessions;
  std::map<std::string, std::deque<Kept>, std::less<>> idle_;
  std::size_t idle_count_ = 0;
  std::size_t lent_ = 0;
  // Sessions closed while others were open since the last time none was lent.
  std::size_t closed_behind_ = 0;
  bool stopping_ = false;
  bool trimming_ = false;
  std::thread trimmer_;
};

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

Database::Database() : serial_(g_next_serial++), pool_(std::make_shared<SessionPool>()) {}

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
  SessionPool::Idle closing;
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
  std::uint64_t generation = generation_.load(std::memory_order_acquire);
  std::unique_ptr<Session> session = pool_->take(bind, generation);
  if (!session) {
    std::filesystem::path path;
    std::vector<ConnectHook> hooks;
    {
      std::lock_guard lock(mutex_);
      hooks = hooks_;
      generation = generation_.load(std::memory_order_relaxed);
      if (generation == 0) throw Error("the database handle is used before init_app");
      auto it = files_.find(bind);
      if (it == files_.end()) throw Error("no database is bound as '" + std::string(bind) + "'");
      path = it->second;
    }
    // None idle: a new connection rather than a wait for another borrower,
    // who may be this request's own caller.
    auto connection = std::make_unique<Connection>(path);
    ConnectionRecord record{std::string(bind), path};
    for (const auto& hook : hooks) hook(*connection, record);
    session = std::make_unique<Session>(std::string(bind), std::move(connection));
    pool_->lent_new();
  }
  t_borrowed.slots.push_back(
      Slot{pool_, serial_, generation, std::string(bind), std::move(session)});
  return *t_borrowed.slots.back().session;
}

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

void Database::set_idle_sessions(std::size_t most) { auto closing = pool_->set_most(most); }

std::size_t Database::idle_sessions() const { return pool_->most(); }

std::size_t Database::idle_now(std::string_view bind) const { return pool_->idle(bind); }

void Database::create_all(std::string_view bind) {
  auto path = file(bind);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error("cannot create " + path.parent_path().string() + ": " + ec.message());
  Session& s = session(bind);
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
