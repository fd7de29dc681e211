/*
 * Imports vod records together with their multimedia group, subtitles and metadata, reads stored
 * vods back as JSON, and changes or removes them. add fills the group first and then its own
 * columns, merges itself, and only then adds subtitles and metadata that carry its id. Reading,
 * availability, quarantine and removal all run through media_session on store_link::DB. A vod
 * belongs to a group when id_multimedia is set and non-zero, and the group-aware methods then act
 * on every row sharing that id_multimedia. Removal deletes and commits rows before it touches
 * media directories or broker keys.
 */
#include "qvn/vod/vod_entities/vod.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/media_tables.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/store_link.hpp"

namespace qvn::vod::vod_entities {

namespace {

using platform::db::quote_identifier;
using platform::db::Row;
using platform::db::Table;
using platform::db::Value;
using platform::pytext::type_name;

// The upstream time layout: the whole text must match, the fraction is one
// to six digits and no zone is read.
constexpr const char* kUpstreamTime = "%Y-%m-%dT%H:%M:%S.%f";
// A media directory is this root plus one path component; media_directory refuses any other name.
constexpr const char* kMediaRoot = "/var/www/vod/";

// Any value that is not text, null included, raises TypeError, so the two upstream time columns
// cannot be null.
TimePoint upstream_time(const Json& value) {
  if (!value.is_string()) {
    throw platform::pytext::TypeError(std::string("strptime() argument 1 must be str, not ") +
                                      type_name(value));
  }
  return platform::pytext::strptime(value.get_ref<const std::string&>(), kUpstreamTime);
}

// A boolean column takes true, false, null, or a number equal to 1 or 0.
std::optional<bool> boolean_column(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    // The number is compared as a double: 1.0 gives true and 0.0 false, while 2 or 0.5 raise
    // ValueError.
    double d = value.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
    throw platform::pytext::ValueError("Value " + platform::pytext::repr(value) +
                                       " is not None, True, or False");
  }
  throw platform::pytext::TypeError("Not a boolean value: " + platform::pytext::repr(value));
}

template <class T>
Json to_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, so the key is still written.
  if (!value) return nullptr;
  return Json(*value);
}

Json value_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        // monostate is the database null; every other alternative goes straight to Json's
        // constructor.
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else {
          return Json(x);
        }
      },
      v.variant());
}

Json row_mapping(const Table& table, const std::vector<Value>& values) {
  Json out = Json::object();
  // Pairs values with column names by position and stops at the shorter list, so surplus values or
  // columns are dropped rather than shifted.
  for (std::size_t i = 0; i < values.size() && i < table.columns().size(); ++i) {
    out[table.columns()[i]] = value_json(values[i]);
  }
  return out;
}

platform::db::Session& media_session() { return store_link::DB.session(); }

std::vector<Vod> group_members(long long id_multimedia) {
  static const std::string sql =
      Vod::mapping().select("WHERE \"id_multimedia\" = ? ORDER BY \"id\"");
  return media_session().all_of<Vod>(sql, id_multimedia);
}

std::vector<long long> group_member_ids(long long id_multimedia) {
  std::vector<long long> out;
  for (const auto& row : media_session().query(
           "SELECT \"id\" FROM \"vod\" WHERE \"id_multimedia\" = ? ORDER BY \"id\"",
           id_multimedia)) {
    out.push_back(*row.get<long long>(0));
  }
  return out;
}

std::optional<Vod> first_vod_named(const std::string& vod_name) {
  static const std::string sql =
      Vod::mapping().select("WHERE \"name\" = ? ORDER BY \"id\" LIMIT 1");
  return media_session().first_of<Vod>(sql, vod_name);
}

// Joins the primary-key columns as qualified quoted names, e.g. key (a, b) of table t gives
// "t"."a", "t"."b", so queries get a fixed row order.
std::string order_by_key(const Table& table) {
  std::string out;
  for (const auto& k : table.primary_key()) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(table.name()) + "." + quote_identifier(k);
  }
  return out;
}

}  // namespace

// ---- table ----

const platform::db::Mapping<Vod>& Vod::mapping() {
  static const auto m = platform::media_tables::vod_mapping<Vod>();
  return m;
}

// ---- import ----

void Vod::add(const Json& vodUcat, platform::db::Database& Database) {
  // Runs before anything else and never throws for a bad group, so the vod's own columns are
  // filled either way.
  addMultimedia(vodUcat, Database);
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
  path = text_column(lookup(vodUcat, "path"));
  // Both times are required text; a failure here leaves the columns set before it changed.
  created_at = upstream_time(lookup(vodUcat, "created_at_vod"));
  updated_at = upstream_time(lookup(vodUcat, "updated_at_vod"));
  size = applyFunctionIfNotNull(as_int, lookup(vodUcat, "size"));
  // Every import clears quarantine rather than taking it from upstream.
  quarantine = std::nullopt;
  available = boolean_column(lookup(vodUcat, "available"));
  video_duration = text_column(lookup(vodUcat, "video_duration"));
  id_multimedia = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id_multimedia"));
  // The vod is merged before subtitles and metadata, which are filled using its id.
  Database.session().merge(*this);
  addSubtitles(lookup(vodUcat, "subtitles"), Database);
  addMetadata(vodUcat, Database);
}

void Vod::addMultimedia(const Json& vodUcat, platform::db::Database& Database) {
  Multimedia group;
  try {
    // Any std::exception from filling or merging is caught; the group keeps whatever it got before
    // the failure and is stored in multimedia anyway.
    group.add(lookup(vodUcat, "multimedia"));
    Database.session().merge(group);
  } catch (const std::exception&) {
    // A vod without a (valid) group is still imported.
  }
  multimedia = std::move(group);
}

void Vod::addSubtitles(const Json& vodUcat, platform::db::Database& Database) {
  // Null is refused as well, so a record must carry a list, though it may be empty.
  if (!vodUcat.is_array()) {
    throw platform::pytext::TypeError(
        std::string("the subtitles of a record must be a list, not ") + type_name(vodUcat));
  }
  std::vector<Subtitle> list;
  auto& session = Database.session();
  for (const auto& entry : vodUcat) {
    Subtitle subtitle;
    // Each entry gets this vod's id, which add has already set.
    subtitle.add(entry, id);
    // The copy is pushed before merging, so a merge failure leaves subtitles unchanged while
    // earlier entries stay merged in the session.
    list.push_back(subtitle);
    session.merge(subtitle);
  }
  subtitles = std::move(list);
}

void Vod::addMetadata(const Json& vodUcat, platform::db::Database& Database) {
  MetadataVod metadata;
  // metadataVod is replaced only if metadata.add returns normally.
  metadata.add(lookup(vodUcat, "metadata"), Database, id);
  metadataVod = std::move(metadata);
}

// ---- reading ----

Json Vod::arrayMinimal(bool sanitize) const {
  // Every conversion runs before the mapping exists, so a failure leaves no
  // partial answer.
  auto v_id = applyFunctionIfNotNull(as_int, id);
  // sanitize goes only to the text conversions; the integer columns use as_int without it.
  auto v_name = applyFunctionIfNotNull(as_str, name, sanitize);
  auto v_path = applyFunctionIfNotNull(as_str, path, sanitize);
  auto v_created = applyFunctionIfNotNull(as_str, created_at, sanitize);
  auto v_updated = applyFunctionIfNotNull(as_str, updated_at, sanitize);
  auto v_size = applyFunctionIfNotNull(as_int, size);
  auto v_quarantine = applyFunctionIfNotNull(as_str, quarantine, sanitize);
  // available is turned into text through as_str, like the times, not into a JSON boolean.
  auto v_available = applyFunctionIfNotNull(as_str, available, sanitize);
  auto v_duration = applyFunctionIfNotNull(as_str, video_duration, sanitize);
  auto v_group = applyFunctionIfNotNull(as_int, id_multimedia);
  Json out = Json::object();
  out["id"] = to_json(v_id);
  out["name"] = to_json(v_name);
  out["path"] = to_json(v_path);
  out["createdAt"] = to_json(v_created);
  out["updatedAt"] = to_json(v_updated);
  out["size"] = to_json(v_size);
  out["quarantine"] = to_json(v_quarantine);
  out["available"] = to_json(v_available);
  out["video_duration"] = to_json(v_duration);
  // These keys are camelCase, while prepareToJson::default_ writes the column names in snake case.
  out["idMultimedia"] = to_json(v_group);
  return out;
}

void Vod::loadMetadata() {
  // Without an id no query runs and any metadata loaded earlier is dropped.
  if (!id) {
    metadataVod = std::nullopt;
    return;
  }
  // Picks the metadata row with the lowest id among those pointing at this vod, or nullopt if
  // there is none.
  metadataVod = media_session().first_of<MetadataVod>(
      "SELECT " + MetadataVod::table().select_list() +
          " FROM \"metadata\" WHERE \"id_vod\" = ? ORDER BY \"id\" LIMIT 1",
      *id);
}

std::optional<long long> Vod::vodHasManyFiles(const std::string& vod_name) {
  auto vod = first_vod_named(vod_name);
  if (!vod) throw VodNotFoundError();
  // A null or zero id_multimedia gives nullopt; otherwise the caller gets the group id.
  if (!vod->inGroup()) return std::nullopt;
  return vod->id_multimedia;
}

std::optional<std::string> Vod::getVodOriginalTitle(const std::string& vod_name) {
  auto vod = first_vod_named(vod_name);
  if (!vod) throw VodNotFoundError();
  if (!vod->inGroup()) {
    throw std::runtime_error("vod " + vod_name + " belongs to no multimedia group");
  }
  auto group =
      media_session().first_of<Multimedia>("SELECT " + Multimedia::table().select_list() +
                                               " FROM \"multimedia\" WHERE \"id\" = ? LIMIT 1",
                                           *vod->id_multimedia);
  // A vod that points at a group with no stored row is an error, not an empty title.
  if (!group) {
    throw std::runtime_error("multimedia group " + std::to_string(*vod->id_multimedia) +
                             " of vod " + vod_name + " is not stored");
  }
  return group->original_title;
}

std::vector<platform::db::Row> Vod::fileLocationRows(const platform::db::Table& table) const {
  // An unsaved vod has no rows; otherwise the rows of table whose vod_id equals this id come back
  // in primary-key order.
  if (!id) return {};
  return media_session().query("SELECT " + table.select_list() + " FROM " +
                                   quote_identifier(table.name()) +
                                   " WHERE \"vod_id\" = ? ORDER BY " + order_by_key(table),
                               *id);
}

// ---- availability ----

bool Vod::inGroup() const { return id_multimedia && *id_multimedia != 0; }

void Vod::setAvailable(bool value) {
  // Only the one column is written: the rest of a row may have been
  // committed by another thread since it was read (a quarantine time, a
  // re-import), and writing the whole row back would undo that.
  static constexpr const char* kSetAvailable =
      "UPDATE \"vod\" SET \"available\" = ? WHERE \"id\" = ?";
  try {
    auto& session = media_session();
    if (!inGroup()) {
      // The field is set before the update, so it stays changed even if the update or commit
      // throws and the error is only logged.
      available = value;
      // The update holds the write lock, so the insert cannot race a
      // concurrent one.
      if (session.exec(kSetAvailable, value, id) == 0) session.insert_missing(*this);
      session.commit();
      return;
    }
    // A member removed since it was listed is not brought back. The group
    // is one commit; a member that fails still leaves the members before it
    // changed, as a commit per member would.
    try {
      // Members are read again at call time, so a member added since this vod was loaded is
      // updated too.
      for (long long member : group_member_ids(*id_multimedia)) {
        session.exec(kSetAvailable, value, member);
        // This object is kept in step only if its id is still among the members.
        if (member == id) available = value;
      }
    } catch (...) {
      // Updates already made before a failing member are committed, and the error is then rethrown
      // to the outer handler.
      session.commit();
      throw;
    }
    session.commit();
  } catch (const std::exception& e) {
    // Every std::exception is logged and swallowed, so callers are never told of a failure.
    platform::console::error(std::string("Error setting available: ") + e.what());
  }
}

// ---- quarantine ----

std::optional<platform::db::Row> Vod::scheduleLookup(const platform::db::Table& schedules) const {
  // The join matches vod.name to the schedule's vod_id, so schedules are looked up by vod name.
  const std::string s = quote_identifier(schedules.name());
  std::string sql = "SELECT " + schedules.select_list() + " FROM " + s +
                    " JOIN \"vod\" ON \"vod\".\"name\" = " + s + ".\"vod_id\" WHERE ";
  Value key;
  // A grouped vod finds a schedule of any member name; an ungrouped one only schedules for its own
  // name.
  if (inGroup()) {
    sql += "\"vod\".\"id_multimedia\" = ?";
    key = *id_multimedia;
  } else {
    sql += s + ".\"vod_id\" = ?";
    key = name;
  }
  // The first row by schedule key, with ties broken by vod id, is the one returned.
  sql += " ORDER BY " + order_by_key(schedules) + ", \"vod\".\"id\" LIMIT 1";
  return media_session().first(sql, key);
}

void Vod::stageQuarantine(std::optional<TimePoint> value) {
  // The field changes even without an id; the database is updated only for a saved vod, and
  // nothing is committed here.
  quarantine = value;
  if (id)
    media_session().exec("UPDATE \"vod\" SET \"quarantine\" = ? WHERE \"id\" = ?", value, *id);
}

void Vod::commitQuarantine(std::optional<TimePoint> value) {
  stageQuarantine(value);
  media_session().commit();
}

// Uses the current UTC time from platform::clock and stages it without committing.
void Vod::stageQuarantineNow() { stageQuarantine(platform::clock::now_utc()); }

void Vod::failStatusChange(const std::optional<std::string>& name, const std::string& message) {
  // Logs the name, or "None" when there is none, then always throws ScheduleStatusError with the
  // same message.
  platform::console::line("Verifying update_at of Vods - Vod: " + name.value_or("None") +
                          " -> Error: " + message);
  throw ScheduleStatusError(message);
}

// ---- removal ----

std::optional<std::filesystem::path> Vod::media_directory(const std::string& vod_name) {
  // A name that is not exactly one path component gets no directory.
  if (!platform::paths::is_single_component(vod_name)) return std::nullopt;
  return platform::paths::resolve(kMediaRoot + vod_name);
}

void Vod::delete_disk_files(const std::string& vod_id) {
  auto dir = media_directory(vod_id);
  if (!dir) return;
  std::error_code ec;
  // An error from the check counts as no directory, so nothing is started.
  if (!std::filesystem::is_directory(*dir, ec)) return;
  platform::process::Options options;
  options.discard_output = true;
  // The "--" keeps a name that starts with a dash from being read as an rm option.
  platform::process::runner().start({"/bin/rm", "-rf", "--", dir->string()}, options);
}

bool Vod::purchased(const std::string& vod_name) {
  // True as soon as this name is bought; otherwise any other named member of its group that is
  // bought counts.
  if (is_tvod_purchased(vod_name)) return true;
  auto vod = first_vod_named(vod_name);
  if (!vod || !vod->inGroup()) return false;
  for (const auto& member : group_members(*vod->id_multimedia)) {
    if (member.name && *member.name != vod_name && is_tvod_purchased(*member.name)) return true;
  }
  return false;
}

bool Vod::removeVodData(const std::string& vod_name) {
  // Only the named file is checked here; remove_data checks the other members of its group.
  if (is_tvod_purchased(vod_name)) return false;
  return remove_data(vod_name, /*ask_members=*/true);
}

void Vod::remove_unbought(const std::string& vod_name) {
  // Skips every purchase check, ignores the result and lets exceptions through.
  remove_data(vod_name, /*ask_members=*/false);
}

bool Vod::remove_data(const std::string& vod_name, bool ask_members) {
  auto vod = first_vod_named(vod_name);
  if (!vod) throw VodNotFoundError();

  // Every row of the name shares its media directory and broker key, so
  // rows of an ungrouped name all go with them.
  std::vector<Vod> members;
  if (vod->inGroup()) {
    members = group_members(*vod->id_multimedia);
    // A grouped vod whose group query returns no rows is treated as not found.
    if (members.empty()) throw VodNotFoundError();
  } else {
    members.push_back(*vod);
  }
  // A bought title is never removed, whichever file of its group was named.
  for (const auto& member : members) {
    // With ask_members false the loop leaves on its first pass, so no member is checked.
    if (!ask_members) break;
    if (member.name && *member.name != vod_name && is_tvod_purchased(*member.name)) return false;
  }

  // Rows first: until this commit nothing irreversible has happened.
  auto& session = media_session();
  if (vod->inGroup()) {
    for (const auto& member : members) {
      // Each member is deleted by its id, so rows outside the group that share a member's name
      // stay.
      session.exec("DELETE FROM \"vod\" WHERE \"id\" = ?", member.id);
    }
  } else {
    session.exec("DELETE FROM \"vod\" WHERE \"name\" = ?", vod_name);
  }
  session.commit();

  // One directory and key per name, however many rows carried it.
  std::vector<std::string> names;
  for (const auto& member : members) {
    if (!member.name) continue;  // a nameless row has no directory and no key
    // Keeps the first occurrence of each name, e.g. members named a, b, a give names a, b.
    if (std::find(names.begin(), names.end(), *member.name) == names.end())
      names.push_back(*member.name);
  }

  // The rows are gone for good, so one member's failure must not strand the
  // keys and directories of the others: every step is tried for every
  // member and the first failure is raised at the end.
  std::exception_ptr first_failure;
  auto keep_first = [&first_failure] {
    // Called only inside a catch block, where current_exception holds the active error.
    if (!first_failure) first_failure = std::current_exception();
  };
  for (const auto& name : names) {
    try {
      delete_disk_files(name);
    } catch (...) {
      keep_first();
    }
    try {
      // The broker key is "vod:" followed by the name, and the log line is printed only once del
      // has returned.
      broker_setup::Broker().L9.del("vod:" + name);
      platform::console::line("Vod-b9 Updating - delete vod:" + name);
    } catch (...) {
      keep_first();
    }
  }
  // Only the first failure is raised; later failures are dropped.
  if (first_failure) std::rethrow_exception(first_failure);
  return true;
}

// ---- JSON encoder ----

Json prepareToJson::default_(const Vod& o) {
  // Times go out as text and other columns as stored; an absent group or metadata becomes null,
  // and subtitles become an array, empty when there are none.
  Json out = Json::object();
  out["id"] = to_json(o.id);
  out["name"] = to_json(o.name);
  out["path"] = to_json(o.path);
  out["created_at"] = to_json(applyFunctionIfNotNull(as_str, o.created_at));
  out["updated_at"] = to_json(applyFunctionIfNotNull(as_str, o.updated_at));
  out["size"] = to_json(o.size);
  out["quarantine"] = to_json(applyFunctionIfNotNull(as_str, o.quarantine));
  out["video_duration"] = to_json(o.video_duration);
  out["available"] = to_json(o.available);
  out["id_multimedia"] = to_json(o.id_multimedia);
  out["multimedia"] = o.multimedia ? default_(*o.multimedia) : Json(nullptr);
  out["metadataVod"] = o.metadataVod ? default_(*o.metadataVod) : Json(nullptr);
  Json subtitles = Json::array();
  for (const auto& s : o.subtitles) subtitles.push_back(default_(s));
  out["subtitles"] = std::move(subtitles);
  return out;
}

Json prepareToJson::default_(const Multimedia& o) {
  // Keys are the table's column names, paired by position with values().
  return row_mapping(Multimedia::table(), o.values());
}

Json prepareToJson::default_(const Subtitle& o) {
  return row_mapping(Subtitle::table(), o.values());
}

Json prepareToJson::default_(const MetadataVod& o) {
  return row_mapping(MetadataVod::table(), o.values());
}

namespace vod {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Dependencies come first, so the metadata, multimedia and subtitle tables are declared before
    // the vod table.
    store_link::load();
    broker_setup::load();
    functions::load();
    metadata::load();
    multimedia::load();
    subtitle::load();
    store_link::DB.declare(Vod::table());
  });
}
}  // namespace vod

}  // namespace qvn::vod::vod_entities
