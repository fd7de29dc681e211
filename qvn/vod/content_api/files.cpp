#include "qvn/vod/content_api/files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "platform/db/database.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/upstream_urls.hpp"

namespace qvn::vod::content_api {
namespace files {
namespace {

namespace pytext = platform::pytext;

std::mutex cache_mutex;
std::shared_ptr<TitleListStore> cache_store;
std::atomic<platform::workers::Registry*> worker_registry{nullptr};

// Pages up to this many titles look their schedules up by name.
constexpr std::size_t kNamesPerQuery = 500;

// What reading a missing key of an entry raises.
const Json& at(const Json& entry, const char* key) {
  if (!entry.is_object()) throw std::invalid_argument(std::string("not an object: ") + key);
  auto it = entry.find(key);
  if (it == entry.end()) throw std::out_of_range(std::string("'") + key + "'");
  return *it;
}

// A hashable identity for a JSON value compared by equality: numbers equal
// in value share one (7, 7.0 and true are one group id, as the language has it).
std::string identity(const Json& value) {
  if (value.is_array() || value.is_object())
    throw std::invalid_argument(std::string("unhashable type: '") + pytext::type_name(value) + "'");
  if (value.is_string()) return "s" + value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>() ? "n1" : "n0";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)))
      return "n" + std::to_string(static_cast<long long>(d));
  }
  return "n" + value.dump();
}

// Sum of sizes: whole numbers stay whole; any float makes a float.
Json add_sizes(const Json& total, const Json& size) {
  const bool numbers = total.is_number() && size.is_number() && !size.is_boolean();
  if (!numbers)
    throw std::invalid_argument(std::string("unsupported operand type(s) for +: '") +
                                pytext::type_name(total) + "' and '" + pytext::type_name(size) +
                                "'");
  if (total.is_number_float() || size.is_number_float())
    return total.get<double>() + size.get<double>();
  return total.get<long long>() + size.get<long long>();
}

// Stable sort by `titleMetadata`: texts by code point (byte order of
// UTF-8), numbers by value; anything else, or a mix, cannot be compared.
void sort_by_title(Json& list) {
  if (list.size() < 2) {
    for (const auto& e : list) at(e, "titleMetadata");
    return;
  }
  bool texts = true, numbers = true;
  for (const auto& e : list) {
    const Json& t = at(e, "titleMetadata");
    texts = texts && t.is_string();
    numbers = numbers && t.is_number();
  }
  if (!texts && !numbers)
    throw std::invalid_argument("'<' not supported between titles of different or unordered types");
  std::vector<std::pair<const Json*, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(&list[i]["titleMetadata"], i);
  if (texts) {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return a.first->template get_ref<const std::string&>() <
             b.first->template get_ref<const std::string&>();
    });
  } else {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return a.first->template get<double>() < b.first->template get<double>();
    });
  }
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

// Steps 4 to 8 of the worker in `session`.
void schedule_loop(platform::db::Session& session, const Json& vods,
                   const std::optional<std::string>& location) {
  try {
    std::unordered_set<std::string> known;
    for (const auto& row : session.query("SELECT vod_id FROM schedules"))
      if (auto name = row.get<std::string>(0)) known.insert(std::move(*name));
    std::unordered_set<std::string> added;
    std::vector<std::pair<std::string, const Json*>> rows;  // name, title
    rows.reserve(vods.size());
    for (const auto& entry : vods) {
      const Json& name = at(entry, "name");
      std::string key = name.is_string() ? name.get<std::string>() : pytext::str(name);
      if (known.count(key) || added.count(key)) {
        platform::console::line("Movie " + key + " already scheduled. Skipping.");
        continue;
      }
      rows.emplace_back(key, &at(entry, "titleMetadata"));
      added.insert(std::move(key));
    }
    if (rows.empty()) return;
    static constexpr std::string_view kInsert =
        "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
        "VALUES (?, ?, 'WAITING', ?)";
    const platform::db::Value type =
        location ? platform::db::Value(*location) : platform::db::Value();
    std::array<platform::db::Value, 3> binds;
    binds[2] = type;
    session.begin();
    for (auto& [name, title] : rows) {
      binds[0] = platform::db::Value(std::move(name));
      if (title->is_null())
        binds[1] = platform::db::Value();
      else
        binds[1] = title->is_string() ? platform::db::Value(title->get_ref<const std::string&>())
                                      : platform::db::Value(pytext::str(*title));
      session.exec_values(kInsert, binds);
    }
    session.commit();
    platform::console::line("Movies have been scheduled successfully!");
  } catch (...) {
    const std::string error = platform::rest::current_failure_text();
    rollback_quietly(session);
    platform::console::line("Error scheduling movies: " + error);
  }
}

}  // namespace

List TitleListStore::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void TitleListStore::set_data(List list) {
  std::lock_guard lock(mutex_);
  data_ = std::move(list);
}

std::shared_ptr<TitleListStore> cache() {
  std::lock_guard lock(cache_mutex);
  return cache_store;
}

void set_cache(std::shared_ptr<TitleListStore> store) {
  std::lock_guard lock(cache_mutex);
  cache_store = std::move(store);
}

Json groupByMedia(Json vods) {
  Json result = Json::array();
  result.get_ref<Json::array_t&>().reserve(vods.size());
  // Group id -> members (indexes into vods), in first-member order.
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < vods.size(); ++i) {
    Json& vod = vods[i];
    const Json& id = at(vod, "id_multimedia");
    if (id.is_null()) {
      vod["numberMedia"] = 1;
      result.push_back(std::move(vod));
      continue;
    }
    auto [it, fresh] = group_of.emplace(identity(id), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (const auto& members : groups) {
    Json total = 0;
    for (std::size_t m : members) total = add_sizes(total, at(vods[m], "size"));
    Json& entry = vods[members.back()];
    entry["numberMedia"] = members.size();
    entry["size"] = std::move(total);
    result.push_back(std::move(entry));
  }
  return result;
}

Json get_vod_list() {
  const engine_settings::VOD vod;
  Json grouped = groupByMedia(
      outbound::upstream_array(outbound::upstream_get(vod.getUrlMinimalUcat("0", std::nullopt))));
  Json illustrated = Json::array();
  illustrated.get_ref<Json::array_t&>().reserve(grouped.size());
  for (auto& entry : grouped)
    if (pytext::truthy(at(entry, "have_poster")) && pytext::truthy(at(entry, "have_thumbnail")))
      illustrated.push_back(std::move(entry));

  const Json availables =
      outbound::upstream_array(outbound::upstream_get(vod.getUrlAvailablesUcat()));
  std::unordered_set<std::string> available;
  available.reserve(availables.size());
  for (const auto& name : availables)
    if (!name.is_array() && !name.is_object()) available.insert(identity(name));

  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(illustrated.size());
  for (auto& entry : illustrated) {
    const Json& name = at(entry, "name");
    if (!name.is_array() && !name.is_object() && available.count(identity(name)))
      list.push_back(std::move(entry));
  }
  sort_by_title(list);
  return list;
}

Json get_global_vod_data(const Json& vods, const std::optional<std::string>& param_offset,
                         const std::optional<std::string>& param_limit) {
  const pytext::Whole offset = param_offset ? pytext::Whole::parse(*param_offset) : 0;
  std::optional<pytext::Whole> limit;
  if (param_limit) limit = pytext::Whole::parse(*param_limit);
  const auto [first, last] =
      pytext::page_bounds(static_cast<long long>(vods.size()), offset, limit);
  return getVodsStatus(vods, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
}

Json getVodsStatus(const Json& vods, std::size_t first, std::size_t last) {
  Json page = Json::array();
  std::vector<std::string> names;
  names.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    page.push_back(vods[i]);
    const Json& name = at(page.back(), "name");
    names.push_back(name.is_string() ? name.get<std::string>() : pytext::str(name));
  }

  // The status of the last row of each name of the page, in the order the
  // query returns rows. A small page asks for its names only (the vod_id
  // index); a large one reads the whole table once.
  std::unordered_map<std::string_view, std::optional<std::string>> index;
  for (const auto& name : names) index.emplace(name, std::nullopt);
  std::unordered_map<std::string_view, bool> scheduled;  // name -> has a row
  auto& session = store_link::DB.session();
  auto take = [&](const platform::db::Row& row) {
    auto name = row.get<std::string>(0);
    if (!name) return;
    auto it = index.find(*name);
    if (it == index.end()) return;
    it->second = row.get<std::string>(1);
    scheduled[it->first] = true;
  };
  if (index.size() <= kNamesPerQuery) {
    std::string sql = "SELECT vod_id, status FROM schedules WHERE vod_id IN (";
    std::vector<platform::db::Value> binds;
    binds.reserve(index.size());
    for (const auto& [name, status] : index) {
      sql += binds.empty() ? "?" : ", ?";
      binds.emplace_back(name);
    }
    sql += ")";
    if (!binds.empty())
      for (const auto& row : session.query_values(sql, binds)) take(row);
  } else {
    for (const auto& row : session.query("SELECT vod_id, status FROM schedules")) take(row);
  }

  std::vector<std::size_t> ask;  // positions in `page` that need the broker
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& status = index.find(names[k])->second;
    if (scheduled.count(names[k]) && status != "COMPLETED") {
      page[k]["status"] = "In Schedule";
    } else {
      ask.push_back(k);
      keys.push_back("vod:" + names[k]);
    }
  }
  if (!keys.empty()) {
    const auto found = broker_setup::Broker().L9.get_many(keys);
    for (std::size_t k = 0; k < ask.size(); ++k)
      page[ask[k]]["status"] = found[k] ? "Downloaded" : "Available";
  }
  return page;
}

List stored_list() {
  auto store = cache();
  if (!store) throw std::logic_error("type object 'APIFiles' has no attribute 'cache'");
  List list = store->data();
  if (!list) {
    list = std::make_shared<const Json>(get_vod_list());
    store->set_data(list);
    broker_setup::Broker().L9.set("files-count", std::to_string(list->size()));
  }
  return list;
}

long long files_count() {
  const auto text = broker_setup::Broker().L9.get("files-count");
  return text ? pytext::to_int(*text) : pytext::to_int(Json());
}

std::string file_locations(const std::optional<std::string>& location) {
  static constexpr const char* kAll =
      "SELECT vod.id AS vod_id, vod.name AS name, file_location.location AS file_location "
      "FROM vod JOIN file_location ON vod.id = file_location.vod_id";
  static constexpr const char* kOne =
      "SELECT vod.id AS vod_id, vod.name AS name, file_location.location AS file_location "
      "FROM vod JOIN file_location ON vod.id = file_location.vod_id "
      "WHERE file_location.location = ?";
  // Written row by row as the rows are read: a tree of every row would take
  // many times the text's size. Each value is encoded as the answer encoder
  // encodes it (compact, invalid UTF-8 replaced).
  auto text = [](const platform::db::Row& row, std::size_t i, std::string& out) {
    auto v = row.get<std::string>(i);
    if (!v) {
      out += "null";
      return;
    }
    // Printable ASCII without quote or backslash is written as it is.
    const bool plain = std::all_of(v->begin(), v->end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      out += '"';
      out += *v;
      out += '"';
    } else {
      out += Json(std::move(*v)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  };
  std::string out = "[";
  auto write = [&](const platform::db::Row& row) {
    auto id = row.get<long long>(0);
    out += out.size() > 1 ? ",{\"vod_id\":" : "{\"vod_id\":";
    out += id ? std::to_string(*id) : "null";
    out += ",\"name\":";
    text(row, 1, out);
    out += ",\"location\":";
    text(row, 2, out);
    out += '}';
  };
  auto& session = store_link::DB.session();
  if (location && !location->empty()) {
    session.each(kOne, write, *location);
  } else {
    session.each(kAll, write);
  }
  out += ']';
  return out;
}

Json get_available_vod_list() {
  const Json all = get_global_vod_data(get_vod_list());
  Json available = Json::array();
  for (const auto& entry : all) {
    const Json& status = entry["status"];
    if (status.get_ref<const std::string&>().find("Available") != std::string::npos)
      available.push_back(entry);
  }
  return available;
}

Scheduling schedule_all(const Json& available, const std::optional<std::string>& location,
                        platform::db::Database& engine) {
  if (available.empty()) return Scheduling::NothingAvailable;
  if (!engine.bound()) throw platform::db::Error("the media database is not bound");
  auto token = APIScheduleAll::LOCK.try_acquire();
  if (!token) return Scheduling::Busy;
  platform::workers::Registry* registry = worker_registry.load();
  if (!registry) registry = &platform::workers::registry();
  // The token moves into the worker; a start that fails destroys it, which
  // frees the lock before the failure reaches the handler.
  registry->start("process_vods", &engine,
                  [&engine, vods = available, location, hold = std::move(*token)]() mutable {
                    process_vods(engine, vods, location, std::move(hold));
                  });
  return Scheduling::Started;
}

void process_vods(platform::db::Database& engine, const Json& vods,
                  const std::optional<std::string>& location,
                  platform::workers::JobLock::Token token) {
  // `token` outlives `scope`: the lock is free whenever this returns or
  // throws, and only after the worker's session holds no transaction.
  platform::db::SessionScope scope(engine);
  schedule_loop(engine.session(), vods, location);
  (void)token;
}

void process_storage_location(const Json& vods, platform::db::Session& thread_session) {
  schedule_loop(thread_session, vods, std::string("local"));
}

void set_worker_registry(platform::workers::Registry* registry) { worker_registry.store(registry); }

}  // namespace files

// ---- the resources ----

Response APIFiles::get(const Request& request) {
  return platform::rest::guarded(500, [&] {
    const files::List list = files::stored_list();
    platform::rest::RequestParser parser;
    parser.add_argument("limit").add_argument("offset");
    const auto args = platform::rest::parse(parser, request);
    return files::get_global_vod_data(*list, args.text("offset"), args.text("limit"));
  });
}

Response APIFilesCount::get(const Request&) {
  return platform::rest::guarded(400, [] { return Json(files::files_count()); });
}

Response APIFileLocation::get(const Request& request) {
  return platform::rest::guarded(500, [&] {
    std::string text = files::file_locations(request.query_value("location"));
    text += '\n';  // as the server ends every JSON answer
    return Response::raw_bytes(std::move(text), "application/json");
  });
}

Response APIScheduleAll::post(const Request& request) {
  return platform::rest::guarded(400, [&]() -> Response {
    const auto location = request.query_value("location");
    const Json available = files::get_available_vod_list();
    switch (files::schedule_all(available, location, store_link::DB)) {
      case files::Scheduling::NothingAvailable:
        return error_pair(404, "There is no Available vods to add");
      case files::Scheduling::Busy:
        return error_pair(409, "Another thread is already running");
      case files::Scheduling::Started:
        break;
    }
    return error_pair(200, "Movies are being scheduled soon");
  });
}

}  // namespace qvn::vod::content_api
