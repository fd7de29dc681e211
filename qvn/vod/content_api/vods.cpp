#include "qvn/vod/content_api/vods.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/signals.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/read_snapshot.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace vods {
namespace {

using platform::db::Session;
using vod_entities::Vod;

Session& media_session() { return store_link::DB.session(); }

}  // namespace

long long catalogue_count() {
  auto& session = media_session();
  ReadSnapshot snapshot(session);
  // One pass in table order: every ungrouped row, and each group once.
  // Groups held as reals or texts (stored by other tools) are read as the
  // row reader reads them, so the first that is no whole number fails the
  // count as it fails the list.
  long long ungrouped = 0;
  std::unordered_set<long long> groups;
  session.each("SELECT \"id_multimedia\" FROM \"vod\" ORDER BY rowid",
               [&](const platform::db::Row& row) {
                 if (const auto group = row.get<long long>(0)) {
                   groups.insert(*group);
                 } else {
                   ++ungrouped;
                 }
               });
  return ungrouped + static_cast<long long>(groups.size());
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
    // A refused deletion changes nothing: the purchase is asked once, before
    // the schedule goes, and not again once the schedule is gone.
    if (Vod::purchased(vod_name)) {
      return error_pair(403, "Movie " + vod_name + " already purchased and cannot be deleted");
    }
    delete_schedule_of(vod_name);
    // Any stored name goes with its rows; the removal never makes a path of
    // a name that is not one plain path component.
    Vod::remove_unbought(vod_name);
    return error_pair(200, "Movie " + vod_name + " has been deleted sucessfully");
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
    std::size_t done = 0;
    for (const auto& name : vods) {
      platform::signals::stop_point(done++, vods.size());
      own_delete("/vod/", name);
    }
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
    return Response::raw_bytes(vods::catalogue(args.text("offset"), args.text("limit")),
                               "application/json");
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
