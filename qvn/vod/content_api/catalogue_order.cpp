#include "qvn/vod/content_api/catalogue_order.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/pytext.hpp"
#include "qvn/vod/store_link.hpp"

namespace qvn::vod::content_api::vods {
namespace {

using platform::db::Session;
using platform::db::Value;
namespace pytext = platform::pytext;

std::atomic<std::size_t> watched_reads{0};
std::atomic<std::size_t> own_reads{0};

pytext::Json to_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> pytext::Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value.variant());
}

// The grouping rule: every ungrouped vod, and the first vod of each group.
class GroupWalk {
 public:
  bool take(const std::optional<long long>& id_multimedia) {
    if (!id_multimedia) return true;
    return taken_.insert(*id_multimedia).second;
  }

 private:
  std::unordered_set<long long> taken_;
};

// Titles of the metadata rows, keyed by the whole number of their id_vod;
// a later row of the same id_vod replaces an earlier one. Texts are kept
// in one buffer.
class Titles {
 public:
  // Reads every metadata row. Throws what converting an id_vod throws.
  explicit Titles(Session& session) {
    std::size_t order = 0;
    session.each("SELECT \"id_vod\", \"portuguese_title\" FROM \"metadata\" ORDER BY rowid",
                 [&](const platform::db::Row& row) {
                   const long long id = pytext::to_int(to_json(row[0]));
                   auto title = row.get<std::string>(1);
                   Ref ref{id, order++, texts_.size(), kNull};
                   if (title) {
                     ref.size = title->size();
                     texts_ += *title;
                   }
                   refs_.push_back(ref);
                 });
    std::sort(refs_.begin(), refs_.end(), [](const Ref& a, const Ref& b) {
      return a.id != b.id ? a.id < b.id : a.order < b.order;
    });
  }

  // The title stored for `id`: nullopt when no row has it, a null
  // optional inside when the row's title is null.
  std::optional<std::optional<std::string_view>> find(long long id) const {
    auto it = std::upper_bound(refs_.begin(), refs_.end(), id,
                               [](long long key, const Ref& r) { return key < r.id; });
    if (it == refs_.begin() || (it - 1)->id != id) return std::nullopt;
    const Ref& ref = *(it - 1);
    if (ref.size == kNull) return std::optional<std::string_view>();
    return std::optional<std::string_view>(std::string_view(texts_).substr(ref.at, ref.size));
  }

 private:
  static constexpr std::size_t kNull = static_cast<std::size_t>(-1);
  struct Ref {
    long long id;
    std::size_t order;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Ref> refs_;
  std::string texts_;
};

// Fills `order` from what `session` reads; a row the list cannot take ends
// it with its failure.
void fill(Session& session, CatalogueOrder& order) {
  struct Row {
    long long rowid;
    std::optional<long long> id;
    std::optional<long long> group;
  };
  std::vector<Row> rows;
  session.each(
      "SELECT rowid, \"id\", \"id_multimedia\" FROM \"vod\" ORDER BY rowid",
      [&](const platform::db::Row& row) {
        rows.push_back({*row.get<long long>(0), row.get<long long>(1), row.get<long long>(2)});
      });
  order.table_rows = rows.size();
  const Titles titles(session);

  struct Listed {
    long long rowid;
    std::optional<std::string_view> title;  // into `titles` until copied
  };
  std::vector<Listed> listed;
  GroupWalk walk;
  for (const auto& row : rows) {
    if (!walk.take(row.group)) continue;
    if (!row.id) throw std::out_of_range("None");
    auto title = titles.find(*row.id);
    if (!title) throw std::out_of_range(std::to_string(*row.id));
    listed.push_back({row.rowid, *title});
  }
  rows = {};

  std::size_t bytes = 0;
  for (const auto& l : listed) bytes += l.title ? l.title->size() : 0;
  order.titles.reserve(bytes);
  for (const auto& l : listed) {
    if (l.title) order.titles += *l.title;
  }
  order.entries.reserve(listed.size());
  std::size_t at = 0;
  for (const auto& l : listed) {
    std::optional<std::string_view> title;
    if (l.title) {
      title = std::string_view(order.titles).substr(at, l.title->size());
      at += l.title->size();
    } else {
      order.untitled = listed.size() >= 2;
    }
    order.entries.push_back({l.rowid, title});
  }
  if (order.untitled) return;  // the sort would fail: the page says so
  // Stable: ties keep table order.
  std::stable_sort(order.entries.begin(), order.entries.end(),
                   [](const CatalogueOrder::Entry& a, const CatalogueOrder::Entry& b) {
                     return a.title->compare(*b.title) < 0;  // bytes unsigned: code point order
                   });
}

bool same_catalogue(const CatalogueOrder& a, const CatalogueOrder& b) {
  if (a.failure || b.failure || a.untitled != b.untitled || a.table_rows != b.table_rows ||
      a.entries.size() != b.entries.size() || a.titles != b.titles)
    return false;
  return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(),
                    [](const CatalogueOrder::Entry& x, const CatalogueOrder::Entry& y) {
                      return x.rowid == y.rowid && x.title == y.title;
                    });
}

// The connection that watches the media database for commits, with the
// order it read last. A session belongs to one thread: the watch has a
// thread of its own, which answers the questions of every page in turn,
// each batch after one look at the database.
class Watch {
 public:
  Watch() : thread_([this] { run(); }) {}
  ~Watch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Order latest() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

  bool unchanged(const Order& order) {
    Ask ask{order, {}};
    auto answer = ask.answer.get_future();
    {
      std::lock_guard lock(mu_);
      if (stop_) throw std::runtime_error("the catalogue watch has stopped");
      asks_.push_back(&ask);
    }
    wake_.notify_one();
    return answer.get();
  }

 private:
  struct Ask {
    Order order;
    std::promise<bool> answer;
  };

  // The file now bound: a file replaced under the same path, or rewritten
  // in place by another program, is another database, as the session pool
  // found when the asking page borrowed its session.
  struct File {
    std::filesystem::path path;
    std::uint64_t epoch = 0;
    bool operator==(const File&) const = default;
  };
  static File bound_file() { return {store_link::DB.file(), store_link::DB.file_epoch()}; }

  static long long data_version(Session& session) {
    return *session.scalar("PRAGMA data_version").as<long long>();
  }

  void run() {
    std::unique_ptr<Session> session;
    File file;
    Order current;
    long long version = 0;
    for (;;) {
      std::vector<Ask*> batch;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || !asks_.empty(); });
        batch.swap(asks_);
        if (stop_ && batch.empty()) break;
      }
      try {
        const File now = bound_file();
        if (!session || !(now == file)) {
          session.reset();
          current = nullptr;
          session = std::make_unique<Session>(
              "catalogue", std::make_unique<platform::db::Connection>(
                               now.path, platform::db::kOverflowCacheKib, /*create=*/false));
          file = now;
        }
        // Asked outside a transaction, the count includes every commit so far.
        if (!current || data_version(*session) != version) {
          session->exec("BEGIN");
          struct End {
            Session& session;
            ~End() {
              try {
                session.rollback();
              } catch (...) {  // a read-only transaction loses nothing
              }
            }
          } end{*session};
          version = data_version(*session);  // begins the read
          auto read = read_order(*session);
          ++watched_reads;
          // A change elsewhere in the file keeps the order the pages hold.
          if (!current || !same_catalogue(*current, *read)) current = read;
          std::lock_guard lock(mu_);
          latest_ = current;
        }
        for (Ask* ask : batch) ask->answer.set_value(current && ask->order == current);
      } catch (...) {
        session.reset();
        current = nullptr;
        for (Ask* ask : batch) ask->answer.set_exception(std::current_exception());
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Ask*> asks_;  // guarded by mu_
  bool stop_ = false;       // guarded by mu_
  Order latest_;            // guarded by mu_
  std::thread thread_;      // last: starts once the rest is ready
};

Watch& watch() {
  static Watch w;
  return w;
}

}  // namespace

Order read_order(Session& session) {
  auto order = std::make_shared<CatalogueOrder>();
  try {
    fill(session, *order);
  } catch (const platform::db::Error&) {
    throw;  // the database's, not the rows'
  } catch (...) {
    order->failure = std::current_exception();
    order->entries.clear();
  }
  return order;
}

Order page_order(Session& session, std::optional<ReadSnapshot>& snapshot) {
  if (session.in_transaction()) {  // with the thread's own writes, if any
    ++own_reads;
    return read_order(session);
  }
  // A commit may land between the order's check and the snapshot's start:
  // the check comes after the snapshot began, and a failed one starts both
  // again. Past a few tries the page reads its own.
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    Order order = watch().latest();
    snapshot.emplace(session);
    // The first read fixes what the snapshot holds.
    session.scalar("SELECT 1 FROM \"vod\" LIMIT 1");
    bool unchanged = false;
    try {
      unchanged = watch().unchanged(order);
    } catch (const std::exception&) {  // the page's own read meets it, or not
      break;
    }
    if (unchanged) return order;
    snapshot.reset();
  }
  snapshot.reset();
  snapshot.emplace(session);
  ++own_reads;
  return read_order(session);
}

OrderReads order_reads() { return {watched_reads.load(), own_reads.load()}; }

}  // namespace qvn::vod::content_api::vods
