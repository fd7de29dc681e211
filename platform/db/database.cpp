#include "platform/db/database.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"

namespace qvn::platform::db {

namespace {

std::atomic<std::uint64_t> g_next_serial{1};
std::atomic<std::uint64_t> g_next_generation{1};

// One open session of this thread; the handle is known only by its serial,
// so a slot never touches a handle that is gone. A slot of an earlier
// generation is never handed out again but lives on, since its thread may
// still hold the Session, until remove_sessions() or the thread's end.
struct Slot {
  std::uint64_t db_serial;
  std::uint64_t generation;
  std::string bind;
  std::unique_ptr<Session> session;
};
thread_local std::vector<Slot> t_slots;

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
  if (rest.substr(0, kSqliteScheme.size()) != kSqliteScheme || rest.size() <= kSqliteScheme.size() ||
      rest[kSqliteScheme.size()] != '/') {
    throw std::invalid_argument("database address must be sqlite:///<absolute path>: " + uri);
  }
  return paths::resolve(rest.substr(kSqliteScheme.size()));
}

}  // namespace

Migrate::Migrate(App& app, Database& db) { app.migrate_db = &db; }

Database::Database() : serial_(g_next_serial++) {}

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
  {
    std::lock_guard lock(mutex_);
    files_ = std::move(fresh);
    generation_.store(g_next_generation++, std::memory_order_release);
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
  // is a scan of the thread's few slots without the handle's lock.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (auto& slot : t_slots) {
    if (slot.db_serial == serial_ && slot.generation == generation && slot.bind == bind)
      return *slot.session;
  }
  return open_session(bind);
}

Session& Database::open_session(std::string_view bind) {
  std::uint64_t generation;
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
  for (auto& slot : t_slots) {
    if (slot.db_serial == serial_ && slot.generation == generation && slot.bind == bind)
      return *slot.session;  // rebound while this thread looked
  }
  auto connection = std::make_unique<Connection>(path);
  ConnectionRecord record{std::string(bind), path};
  for (const auto& hook : hooks) hook(*connection, record);
  t_slots.push_back(Slot{serial_, generation, std::string(bind),
                         std::make_unique<Session>(std::string(bind), std::move(connection))});
  return *t_slots.back().session;
}

void Database::remove_sessions() noexcept {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (auto it = t_slots.begin(); it != t_slots.end();) {
    if (it->db_serial != serial_) {
      ++it;
      continue;
    }
    bool keep = it->generation == generation;
    try {
      it->session->rollback();
    } catch (...) {
      keep = false;
    }
    // Closing a session rolls back what its rollback could not.
    it = keep ? std::next(it) : t_slots.erase(it);
  }
}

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
