#include "qvn/vod/content_api/vods.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace vods {
namespace {

using platform::db::Session;
using platform::db::Value;
using vod_entities::Vod;

Session& media_session() { return store_link::DB.session(); }

// Reads of one request from one snapshot: a deferred transaction opened for
// them (unless the thread has one already) and ended without writing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Session& session) : session_(session) {
    if (!session_.in_transaction()) {
      session_.exec("BEGIN");
      began_ = true;
    }
  }
  ~ReadSnapshot() {
    if (!began_) return;
    try {
      session_.rollback();
    } catch (...) {  // ending a read-only transaction loses nothing
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Session& session_;
  bool began_ = false;
};

platform::pytext::Json to_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> platform::pytext::Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value.variant());
}

// name -> selling flag, from the broker's "vods:minimal"; a later element
// with the same name wins.
std::unordered_map<std::string, bool> selling_flags() {
  auto text = broker_setup::Broker().L9.get("vods:minimal");
  if (!text) {
    throw platform::pytext::TypeError(
        "the JSON object must be str, bytes or bytearray, not NoneType");
  }
  const auto minimal = nlohmann::json::parse(*text);
  if (!minimal.is_array()) throw std::runtime_error("vods:minimal is not a JSON array of objects");
  std::unordered_map<std::string, bool> flags;
  flags.reserve(minimal.size());
  for (const auto& element : minimal) {
    if (!element.is_object())
      throw std::runtime_error("vods:minimal is not a JSON array of objects");
    auto name = element.find("name");
    if (name == element.end()) throw vod_entities::KeyError("name");
    auto selling = element.find("selling");
    const bool flag = selling != element.end() && platform::pytext::truthy(*selling);
    if (name->is_string()) {
      flags[name->get<std::string>()] = flag;
    } else if (name->is_structured()) {
      throw platform::pytext::TypeError(std::string("unhashable type: '") +
                                        platform::pytext::type_name(*name) + "'");
    }  // a number or truth value never equals a vod name
  }
  return flags;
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

long long whole(const std::string& text) { return platform::pytext::to_int(text); }

// Slice bounds of [offset, offset + limit) on a list of `n`.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t n, long long offset,
                                                std::optional<long long> limit) {
  const auto len = static_cast<__int128>(n);
  auto clip = [len](__int128 x) {
    if (x < 0) x = std::max<__int128>(x + len, 0);
    return static_cast<std::size_t>(std::min(x, len));
  };
  const std::size_t start = clip(offset);
  const std::size_t end = limit ? clip(static_cast<__int128>(offset) + *limit) : n;
  return {start, std::max(start, end)};
}

struct Listed {
  const Vod* vod;
  const std::optional<std::string>* title;
  bool selling;
};

}  // namespace

Json catalogue(const std::optional<std::string>& offset, const std::optional<std::string>& limit) {
  const auto flags = selling_flags();

  std::vector<Vod> all;
  std::unordered_map<long long, std::optional<std::string>> titles;
  {
    auto& session = media_session();
    ReadSnapshot snapshot(session);
    static const std::string vods_sql = Vod::mapping().select("ORDER BY rowid");
    all = session.all_of<Vod>(vods_sql);
    // Only the two columns shown: synopses and the rest stay on disk.
    for (const auto& row : session.query(
             "SELECT \"id_vod\", \"portuguese_title\" FROM \"metadata\" ORDER BY rowid")) {
      titles[platform::pytext::to_int(to_json(row[0]))] = row.get<std::string>(1);
    }
  }

  std::vector<Listed> listed;
  GroupWalk walk;
  for (const auto& vod : all) {
    if (!walk.take(vod.id_multimedia)) continue;
    if (!vod.id) throw std::out_of_range("None");
    auto title = titles.find(*vod.id);
    if (title == titles.end()) throw std::out_of_range(std::to_string(*vod.id));
    bool selling = false;
    if (vod.name) {
      auto flag = flags.find(*vod.name);
      selling = flag != flags.end() && flag->second;
    }
    listed.push_back({&vod, &title->second, selling});
  }

  const long long first = offset ? whole(*offset) : 0;
  const std::optional<long long> count = limit ? std::optional(whole(*limit)) : std::nullopt;

  if (listed.size() >= 2) {
    for (const auto& entry : listed) {
      if (!*entry.title) {
        throw platform::pytext::TypeError(
            "'<' not supported between instances of 'NoneType' and 'str'");
      }
    }
  }
  // std::string compares bytes unsigned: UTF-8 byte order is code point order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return **a.title < **b.title; });

  const auto [start, end] = page_bounds(listed.size(), first, count);
  Json page = Json::array();
  for (std::size_t i = start; i < end; ++i) {
    Json entry = listed[i].vod->arrayMinimal();
    entry["metadata"] =
        Json{{"portugueseTitle", *listed[i].title ? Json(**listed[i].title) : Json()},
             {"selling", listed[i].selling}};
    page.push_back(std::move(entry));
  }
  return page;
}

long long catalogue_count() {
  GroupWalk walk;
  long long count = 0;
  for (const auto& row :
       media_session().query("SELECT \"id_multimedia\" FROM \"vod\" ORDER BY rowid"))
    count += walk.take(row.get<long long>(0));
  return count;
}

Json multimedia_members(const std::string& id_multimedia) {
  Json out = Json::array();
  for (const auto& row : media_session().query(
           "SELECT \"name\" FROM \"vod\" WHERE \"id_multimedia\" = ? ORDER BY rowid",
           id_multimedia)) {
    auto name = row.get<std::string>(0);
    out.push_back(Json{{"name", name ? Json(*name) : Json()}});
  }
  return out;
}

Response read_vod(const std::string& vod_name) {
  auto stored = broker_setup::Broker().L9.get("vod:" + vod_name);
  if (!stored || stored->empty()) return Response::json(Json::array(), 404);
  return Response::json(Json::parse(*stored), 200);
}

namespace {

// <api><prefix><name> with the name as one percent-encoded segment.
std::string own_url(const char* prefix, const std::string& vod_name) {
  return platform::node_settings::addresses().api_url + prefix +
         platform::http::quote_path_segment(vod_name);
}

// The node's own API, without headers of our own. The serving node answers
// it in process, holding no request thread; over HTTP the client closes
// each connection after its answer.
void own_delete(const char* prefix, const std::string& vod_name) {
  platform::http::del(own_url(prefix, vod_name), {}, outbound::timeout());
}

}  // namespace

void delete_schedule_of(const std::string& vod_name) { own_delete("/schedule/", vod_name); }

Response delete_vod(const std::string& vod_name) {
  using platform::http::ErrorKind;
  try {
    // A refused deletion changes nothing: the purchase is asked before the
    // schedule goes.
    if (Vod::purchased(vod_name)) {
      return error_pair(403, "Movie " + vod_name + " already purchased and cannot be deleted");
    }
    delete_schedule_of(vod_name);
    // Any stored name goes with its rows; removeVodData never makes a path
    // of a name that is not one plain path component.
    if (Vod::removeVodData(vod_name)) {
      return error_pair(200, "Movie " + vod_name + " has been deleted sucessfully");
    }
    return error_pair(403, "Movie " + vod_name + " already purchased and cannot be deleted");
  } catch (const vod_entities::VodNotFoundError&) {
    return error_pair(404, "Vod not found on database");
  } catch (const nlohmann::json::parse_error&) {
    return error_pair(500, "Stashkeep error: Invalid response");
  } catch (const platform::http::Error& e) {
    if (e.kind() == ErrorKind::Http)
      return error_pair(500, "VOD-DELETE Http Error: " + std::string(e.what()));
    if (e.kind() == ErrorKind::Connection || e.connect_timeout()) {
      auto answer = error_pair(500, "VOD DELETE Error Connecting: Stashkeep not responding");
      answer.status = 503;
      return answer;
    }
    if (e.kind() == ErrorKind::Timeout)
      return error_pair(500, "VOD DELETE Timeout Error: " + std::string(e.what()));
    return error_pair(500, "VOD DELETE ERROR: " + std::string(e.what()));
  }
}

namespace {

std::vector<std::string> names_of(const std::string& body) {
  const auto request = Json::parse(body);
  if (!request.is_array()) {
    throw platform::pytext::TypeError(
        std::string("the body must be a JSON array of objects, not ") +
        platform::pytext::type_name(request));
  }
  std::vector<std::string> names;
  names.reserve(request.size());
  for (const auto& element : request) {
    if (!element.is_object()) {
      throw platform::pytext::TypeError(
          std::string("the body must be a JSON array of objects, not of ") +
          platform::pytext::type_name(element));
    }
    auto name = element.find("vod_id");
    if (name == element.end()) throw vod_entities::KeyError("vod_id");
    // A name is a text: anything else would be sent as some other text.
    if (!name->is_string()) {
      throw platform::pytext::TypeError(std::string("vod_id must be a text, not ") +
                                        platform::pytext::type_name(*name));
    }
    names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

Response bulk_delete(const std::string& body) {
  return platform::rest::guarded(400, [&]() -> Response {
    auto names = names_of(body);
    if (names.empty()) return error_pair(404, "There is no VOD to delete");
    auto token = APIScheduleAll::LOCK.try_acquire();
    if (!token) return error_pair(409, "Another thread is already running");
    // The token goes with the worker and is given back when it ends (or
    // when the thread cannot start, before start() throws).
    platform::workers::registry().start(
        "process_vod_delete", &store_link::DB,
        [token = std::move(*token), names = std::move(names)]() { process_vod_delete(names); });
    return error_pair(200, "Movies will be delete soon.");
  });
}

void process_vod_delete(const std::vector<std::string>& vods) {
  try {
    for (const auto& name : vods) own_delete("/vod/", name);
    media_rebase();
  } catch (...) {
    platform::console::line(platform::rest::current_failure_text());
  }
}

}  // namespace vods

// ---- resources ----

Response APIVods::get(const Request& request) {
  platform::rest::RequestParser parser;
  parser.add_argument("limit").add_argument("offset");
  return platform::rest::guarded(404, [&] {
    auto args = platform::rest::parse(parser, request);
    return vods::catalogue(args.text("offset"), args.text("limit"));
  });
}

Response APIVods::post(const Request& request) { return vods::bulk_delete(request.body); }

Response APIVodsCount::get(const Request&) {
  return platform::rest::guarded(404, [] { return vods::Json(vods::catalogue_count()); });
}

Response APIVodsByMultimedia::get(const Request& request) {
  return Response::json(vods::multimedia_members(request.param("id_multimedia").value_or("")));
}

Response APIVod::get(const Request& request) {
  return vods::read_vod(request.param("vod_name").value_or(""));
}

Response APIVod::del(const Request& request) {
  return vods::delete_vod(request.param("vod_name").value_or(""));
}

}  // namespace qvn::vod::content_api
