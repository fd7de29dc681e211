#include "platform/db/database.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"

namespace qvn::platform::db {

namespace {

std::mutex g_hooks_mutex;
std::vector<ConnectHook> g_hooks;

std::atomic<std::uint64_t> g_next_serial{1};
std::atomic<std::uint64_t> g_next_generation{1};

// One open session of this thread; the handle is known only by its serial,
// so a slot never touches a handle that is gone.
struct Slot {
  std::uint64_t db_serial;
  std::uint64_t generation;
  std::string bind;
  std::unique_ptr<Session> session;
};
thread_local std::vector<Slot> t_slots;

constexpr std::string_view kSqliteScheme = "sqlite:///";

std::filesystem::path file_of(const std::string& uri) {
  std::string_view rest(uri);
  if (rest.substr(0, kSqliteScheme.size()) != kSqliteScheme || rest.size() <= kSqliteScheme.size() ||
      rest[kSqliteScheme.size()] != '/') {
    throw std::invalid_argument("database address must be sqlite:///<absolute path>: " + uri);
  }
  return paths::resolve(rest.substr(kSqliteScheme.size()));
}

}  // namespace

void listen_connect(ConnectHook hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks.push_back(std::move(hook));
}

void clear_connect_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks.clear();
}

Migrate::Migrate(App& app, Database& db) { app.migrate_db = &db; }

Database::Database() : serial_(g_next_serial++) {}

Database::~Database() = default;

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
  Binding fresh;
  fresh.files.emplace("", file_of(app.config.database_uri));
  for (const auto& [name, uri] : app.config.binds) fresh.files.emplace(name, file_of(uri));
  fresh.generation = g_next_generation++;
  {
    std::lock_guard lock(mutex_);
    binding_ = std::move(fresh);
    bound_ = true;
  }
  app.db = this;
}

bool Database::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

Database::Binding Database::binding() const {
  std::lock_guard lock(mutex_);
  if (!bound_) throw Error("the database handle is used before init_app");
  return binding_;
}

std::filesystem::path Database::file(std::string_view bind) const {
  auto b = binding();
  auto it = b.files.find(bind);
  if (it == b.files.end()) throw Error("no database is bound as '" + std::string(bind) + "'");
  return it->second;
}

Session& Database::session(std::string_view bind) {
  std::uint64_t generation;
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    if (!bound_) throw Error("the database handle is used before init_app");
    generation = binding_.generation;
    auto it = binding_.files.find(bind);
    if (it == binding_.files.end())
      throw Error("no database is bound as '" + std::string(bind) + "'");
    path = it->second;
  }
  for (auto it = t_slots.begin(); it != t_slots.end(); ++it) {
    if (it->db_serial != serial_ || it->bind != bind) continue;
    if (it->generation == generation) return *it->session;
    t_slots.erase(it);  // bound elsewhere since: its connection is closed here
    break;
  }
  auto connection = std::make_unique<Connection>(path);
  std::vector<ConnectHook> hooks;
  {
    std::lock_guard lock(g_hooks_mutex);
    hooks = g_hooks;
  }
  ConnectionRecord record{std::string(bind), path};
  for (const auto& hook : hooks) hook(*connection, record);
  t_slots.push_back(Slot{serial_, generation, std::string(bind),
                         std::make_unique<Session>(std::string(bind), std::move(connection))});
  return *t_slots.back().session;
}

void Database::remove_sessions() noexcept {
  for (auto it = t_slots.begin(); it != t_slots.end();) {
    if (it->db_serial != serial_) {
      ++it;
      continue;
    }
    try {
      it->session->rollback();
      ++it;
    } catch (...) {
      it = t_slots.erase(it);
    }
  }
}

void Database::create_all(std::string_view bind) {
  auto path = file(bind);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error("cannot create " + path.parent_path().string() + ": " + ec.message());
  Session& s = session(bind);
  try {
    for (const Table* table : tables(bind)) {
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
