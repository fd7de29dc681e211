/*
 * Serves the schedules routes: pages of the schedules table joined to vod, and creating,
 * re-waiting and removing schedules from a literal list. It also covers cleanup by status,
 * reading, patching and deleting one schedule, the download queue's next entry and the weekly
 * download window. Every query goes through the calling thread's session of store_link::DB. The
 * write paths commit each element on its own and roll back quietly on failure, so no half-done
 * element reaches a later commit. List pages up to kLightRows are written by their request alone,
 * larger ones through builds(), and the resources at the end parse arguments and call into the
 * schedules namespace, mostly under guarded().
 */
#include "qvn/vod/content_api/schedules.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/signals.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/shared_builds.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace schedules {

using platform::db::Value;
namespace pytext = platform::pytext;
namespace console = platform::console;

namespace {
platform::db::Session& session() { return store_link::DB.session(); }
}  // namespace

namespace {

std::string failure_text() { return platform::rest::current_failure_text(); }

// str.upper() for the status texts, which are ASCII.
std::string upper(std::string text) {
  // Only ASCII a to z change, so "waiting" becomes "WAITING" and the bytes of multi-byte
  // characters stay as they are.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A value of an element as the schedules table stores it: text as it is,
// an integer as its decimal text (the column's text affinity), null as
// null. Anything else is refused rather than stored in some form.
Value column_text(const Json& value, const char* key) {
  // An integer such as 42 is stored as the text "42"; a boolean, float, array or object throws
  // TypeError naming the key.
  if (value.is_null()) return Value();
  if (value.is_string()) return Value(value.get<std::string>());
  if (value.is_number_integer()) return Value(pytext::str(value));
  throw pytext::TypeError(std::string(key) + " must be text, not " + pytext::type_name(value));
}

// element["vod_id"]: throws for an element that is no mapping or lacks it.
const Json& vod_id_of(const Json& element) { return vod_entities::lookup(element, "vod_id"); }

// How a vod_id appears in the printed lines.
std::string shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

bool is_integrity_error(const std::exception& e) {
  const auto* db_error = dynamic_cast<const platform::db::Error*>(&e);
  // Masking the extended result code to its low byte matches every constraint variant (unique, not
  // null and the rest); create reports these as UID errors and goes on with the next element.
  return db_error && (db_error->code() & 0xff) == 19;  // SQLITE_CONSTRAINT
}

const std::string& schedule_select() {
  // Built once on first use from the entity's select list and shared by every first_where and the
  // cleanup query.
  static const std::string sql =
      "SELECT " + Schedule::table().select_list() + " FROM \"schedules\"";
  return sql;
}

// The first schedule (lowest id) meeting `condition`, its `?` bound in
// order.
template <class... A>
std::optional<Schedule> first_where(const std::string& condition, const A&... binds) {
  // `condition` is spliced into the SQL text, so callers pass fixed texts only and every value
  // goes through `binds`.
  const std::string sql = schedule_select() + " WHERE " + condition + " ORDER BY \"id\" LIMIT 1";
  return session().first_of<Schedule>(sql, binds...);
}

// The code points of a UTF-8 text, each as a text: how a literal text is
// walked.
Json characters(const std::string& text) {
  Json out = Json::array();
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four, so "aé" gives ["a", "é"]. A truncated sequence at the end is cut short by substr, and
    // i then passes the size, which ends the loop.
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// "HH:MM:SS.ffffff" shown as "HH:MM:SS", keeping a fraction that is not
// zero.
Json shown_time(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  const auto point = stored->find('.');
  // "08:30:00.000000" gives "08:30:00", "08:30:00.500000" stays as stored, and a text without a
  // point stays whole; an empty fraction after the point is dropped as well.
  if (point != std::string::npos && stored->find_first_not_of('0', point + 1) == std::string::npos)
    return stored->substr(0, point);
  return *stored;
}

// A "%H:%M" text as the stored time of day, seconds zero.
std::string stored_time(const Json& value, const char* key) {
  if (!value.is_string())
    throw pytext::TypeError(std::string(key) + " must be text, not " + pytext::type_name(value));
  const auto parsed = pytext::strptime(value.get<std::string>(), "%H:%M");
  // Only the time of day is kept: the parsed point minus the midnight of its day, added to the
  // zero time point, so "07:05" is stored with zero seconds and a zero fraction.
  const auto since_midnight = parsed - std::chrono::floor<std::chrono::days>(parsed);
  return pytext::strftime(pytext::TimePoint{} + since_midnight, "%H:%M:%S.%f");
}

// One list row: the schedule shaped by Schedule::fields() (as
// platform::rest::shape renders each kind), then `id_multimedia`. Built
// straight from the stored values: a page is rendered for every request.
Json list_row(const platform::db::Row& row) {
  // Static, so the field map is built once; the members follow its order and id_multimedia is
  // appended last.
  static const FieldMap map = Schedule::fields();
  Json item = Json::object();
  auto& members = item.get_ref<Json::object_t&>();
  members.reserve(map.size() + 1);
  for (const auto& [key, kind] : map) {
    const auto& stored = row[key].variant();
    Json value;
    // Text passes through except for DateTime fields, which are parsed from the database form and
    // rendered as RFC 822; a stored null leaves `value` as a JSON null.
    if (const auto* text = std::get_if<std::string>(&stored)) {
      value = kind == platform::rest::FieldKind::DateTime
                  ? Json(pytext::rfc822(pytext::parse_db_datetime(*text)))
                  : Json(*text);
    } else if (!std::holds_alternative<std::monostate>(stored)) {
      // Numbers stored in a text column: rendered as shape() renders them.
      const Json number = std::holds_alternative<long long>(stored)
                              ? Json(std::get<long long>(stored))
                              : Json(std::get<double>(stored));
      value = platform::rest::shape(Json{{key, number}}, FieldMap{{key, kind}})[key];
    }
    members.emplace_back(key, std::move(value));
  }
  // id_multimedia comes from the joined vod row, so a schedule without a matching vod gets null.
  const auto group = row.get<long long>("id_multimedia");
  members.emplace_back("id_multimedia", group ? Json(*group) : Json(nullptr));
  return item;
}

}  // namespace

std::pair<long long, long long> slice(long long size, long long offset,
                                      std::optional<long long> limit) {
  // A limit that is not given passes no bound, so the page runs to the end of the list.
  return pytext::page_bounds(size, offset,
                             limit ? std::optional<pytext::Whole>(*limit) : std::nullopt);
}

namespace {

// The page of the whole rendered list, but only its rows are read and
// handed to `visit`, one at a time. Positions that count back from the end
// need the list's size; others cut the same rows from a list as long as any
// table can be.
template <class Visit>
void each_listed(const pytext::Whole& first, const std::optional<pytext::Whole>& count,
                 const std::optional<std::string>& status, Visit visit) {
  static const std::string from =
      " FROM \"schedules\" AS s LEFT OUTER JOIN \"vod\" AS v ON v.\"name\" = s.\"vod_id\"";
  const std::string where = status ? " WHERE s.\"status\" = ?" : "";
  // The filter is matched upper-cased, so "failed" finds FAILED rows; status_value is not bound
  // when no status is given.
  const Value status_value = status ? Value(upper(*status)) : Value();

  long long size = LLONG_MAX;
  // The count query runs only when `first`, or `first` plus `count`, is negative. Otherwise the
  // size is taken as LLONG_MAX, which no table reaches, so the bounds are the same as with the
  // real size; offset 5 and limit 10 give start 5 and 10 rows without a count.
  if (first.negative() || (count && (first + *count).negative())) {
    const std::string sql = "SELECT count(*)" + from + where;
    size = *(status ? session().scalar(sql, status_value) : session().scalar(sql)).as<long long>();
  }
  const auto [start, end] = pytext::page_bounds(size, first, count);
  const long long rows = end - start;

  // Each column is aliased to its Schedule field name so that list_row can read it by key; the
  // joined vod adds only id_multimedia.
  static const std::string columns =
      "SELECT s.\"id\" AS \"id\", s.\"vod_id\" AS \"vod_id\", s.\"title_metadata\" AS "
      "\"title_metadata\", s.\"start_datetime\" AS \"start_datetime\", s.\"end_datetime\" AS "
      "\"end_datetime\", s.\"status\" AS \"status\", s.\"alert_message\" AS \"alert_message\", "
      "s.\"download_type\" AS \"download_type\", v.\"id_multimedia\" AS \"id_multimedia\"";
  // LIMIT and OFFSET cut the page in the database, so only its rows are read.
  const std::string sql = columns + from + where + " LIMIT ? OFFSET ?";
  if (status) {
    session().each(sql, visit, status_value, rows, start);
  } else {
    session().each(sql, visit, rows, start);
  }
}

// Pages of at most this many rows are written by their request alone;
// larger ones are built as shared texts.
constexpr long long kLightRows = 1000;
// About what the text of one row takes.
constexpr std::size_t kRowText = 256;

// Builds of large pages: a few at once, each holding its text as it grows.
SharedBuilds& builds() {
  static SharedBuilds shared(4, 2);
  return shared;
}

// The page's text as the server encodes an answer, each row written as it
// is read.
std::string page_text(const pytext::Whole& first, const std::optional<pytext::Whole>& count,
                      const std::optional<std::string>& status, std::size_t expected) {
  std::string out;
  // Reserves the expected size plus a sixteenth of it, and three bytes for "[", "]" and the line
  // end; an expected size of 0 reserves just those three.
  out.reserve(expected + expected / 16 + 3);
  out += '[';
  each_listed(first, count, status, [&](const platform::db::Row& row) {
    // A comma goes before every row but the first: right after "[" the text holds one character.
    if (out.size() > 1) out += ',';
    // Compact output without ASCII escaping; invalid UTF-8 in a stored text is replaced instead of
    // throwing.
    out += list_row(row).dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  out += "]\n";
  return out;
}

}  // namespace

Json list(const std::optional<std::string>& offset, const std::optional<std::string>& limit,
          const std::optional<std::string>& status) {
  // Bounds are whole numbers of any size parsed from text; a missing offset is 0, and a missing
  // limit reads to the end. A text that does not parse throws to the caller.
  const pytext::Whole first = offset ? pytext::Whole::parse(*offset) : 0;
  const std::optional<pytext::Whole> count =
      limit ? std::optional(pytext::Whole::parse(*limit)) : std::nullopt;
  Json page = Json::array();
  // Builds the page as a JSON tree, where list_text writes the same rows straight into text.
  each_listed(first, count, status,
              [&](const platform::db::Row& row) { page.push_back(list_row(row)); });
  return page;
}

Text list_text(const std::optional<std::string>& offset, const std::optional<std::string>& limit,
               const std::optional<std::string>& status) {
  const pytext::Whole first = offset ? pytext::Whole::parse(*offset) : 0;
  const std::optional<pytext::Whole> count =
      limit ? std::optional(pytext::Whole::parse(*limit)) : std::nullopt;
  // A page of a limit of at most kLightRows rows (a slice is never longer
  // than its limit) is small.
  const auto limited = count && !count->negative() ? count->value() : std::nullopt;
  if (limited && *limited <= kLightRows)
    return std::make_shared<const std::string>(page_text(first, count, status, 0));
  // The key names the exact page, so offset 0, limit 5000 and no status give "0|5000|*", and
  // requests with the same key share one build.
  const std::string key = first.text() + "|" + (count ? count->text() : "-") + "|" +
                          (status ? "=" + upper(*status) : "*");
  // Before a first build: the rows there are (no more than the limit) at
  // what a row's text takes.
  auto guess = [&]() -> std::size_t {
    // Counts the whole table, not the rows of the status, then caps the count at the limit: 3000
    // rows with limit 2000 guess 2000 × 256 bytes.
    auto rows = *session().scalar("SELECT count(*) FROM \"schedules\"").as<long long>();
    if (limited) rows = std::min(rows, *limited);
    return static_cast<std::size_t>(rows) * kRowText;
  };
  return builds().run(
      key, [&](std::size_t expected) { return page_text(first, count, status, expected); }, guess);
}

Json walkable(const std::optional<std::string>& schedules) {
  if (!schedules) throw pytext::ValueError("schedules: no literal list given (None)");
  // Walks the literal as iteration would: a list gives its elements, a text its characters, a
  // mapping its keys, and any other literal throws TypeError. A missing argument throws ValueError
  // before anything is parsed.
  Json value = pytext::literal_eval(*schedules);
  if (value.is_array()) return value;
  if (value.is_string()) return characters(value.get<std::string>());
  if (value.is_object()) {
    Json keys = Json::array();
    for (const auto& item : value.items()) keys.push_back(item.key());
    return keys;
  }
  throw pytext::TypeError(std::string("'") + pytext::type_name(value) + "' object is not iterable");
}

Creation create(const Json& elements, const std::string& download_type) {
  // For "cloud" and "local" an existing schedule with the same vod_id and title is only reported;
  // any other type sets it back to WAITING and stores the new type.
  const bool reported_only = download_type == "cloud" || download_type == "local";
  Creation outcome;
  std::size_t done = 0;
  for (const auto& element : elements) {
    // Given the elements handled so far and the total, before each element's work.
    platform::signals::stop_point(done++, elements.size());
    // The element's lines name its vod_id: without one nothing can be said
    // about it, which ends the request.
    const Json& vod_id = vod_id_of(element);
    try {
      const Value name = column_text(vod_id, "vod_id");
      const Value title =
          column_text(vod_entities::lookup(element, "title_metadata"), "title_metadata");
      // IS instead of = lets a null title match a null stored title.
      auto existing = first_where("\"vod_id\" IS ? AND \"title_metadata\" IS ?", name, title);
      if (existing && reported_only) {
        console::line("- Schedule '" + shown(vod_id) + "' já existe.");
      } else if (existing) {
        // The new type is stored only with the new status: a failed
        // change leaves the schedule as it was.
        auto [failed, message] = existing->setStatus("WAITING");
        if (failed) {
          console::line(message);
          continue;
        }
        session().exec("UPDATE \"schedules\" SET \"download_type\" = ? WHERE \"id\" = ?",
                       download_type, existing->id);
        // Each element commits on its own, so the elements stored before a failing one stay
        // stored.
        session().commit();
        ++outcome.stored;
      } else {
        session().exec(
            "INSERT INTO \"schedules\" (\"vod_id\", \"title_metadata\", \"status\", "
            "\"download_type\") VALUES (?, ?, 'WAITING', ?)",
            name, title, download_type);
        session().commit();
        ++outcome.stored;
      }
    } catch (const std::exception& e) {
      // A failure rolls back only this element, and the loop goes on with the next one.
      rollback_quietly();
      if (is_integrity_error(e)) {
        console::line("Erro de UID para <" + shown(vod_id) + ">");
        console::line("- Ignorando...");
      } else {
        // Only the first database refusal is kept; POST turns it into an error only when no
        // element was stored.
        if (!outcome.refusal && refused_by_database(e)) outcome.refusal = e.what();
        console::line("Erro ao processar <" + shown(vod_id) + ">: " + e.what());
      }
    }
  }
  return outcome;
}

void rewait(const Json& elements) {
  std::size_t done = 0;
  for (const auto& element : elements) {
    platform::signals::stop_point(done++, elements.size());
    try {
      // Inside the try, unlike in create: an element without vod_id is logged and skipped here.
      const Json& vod_id = vod_id_of(element);
      // Only a FAILED schedule goes back to WAITING; any other state is reported and the element
      // is skipped.
      auto schedule =
          first_where("\"vod_id\" = ? AND \"status\" = 'FAILED'", column_text(vod_id, "vod_id"));
      if (!schedule) {
        console::line("- Schedule '" + shown(vod_id) + "' não está FAILED.");
        continue;
      }
      auto [failed, message] = schedule->setStatus("WAITING");
      if (failed) console::line(message);
    } catch (...) {
      rollback_quietly();
      console::line(failure_text());
    }
  }
}

void remove(const Json& elements) {
  std::size_t done = 0;
  for (const auto& element : elements) {
    platform::signals::stop_point(done++, elements.size());
    try {
      const Json& vod_id = vod_id_of(element);
      const Value name = column_text(vod_id, "vod_id");
      // Only WAITING, DOWNLOADING or FAILED schedules are removed, together with their vod data. A
      // COMPLETED one or an unknown name is skipped without a line, and a null vod_id binds null,
      // which "=" never matches.
      auto schedule = first_where(
          "\"vod_id\" = ? AND \"status\" IN ('WAITING', 'DOWNLOADING', 'FAILED')", name);
      if (!schedule) continue;
      schedule->del();
      vod_entities::Vod::removeVodData(*name.as<std::string>());
    } catch (...) {
      // A removal that failed before its commit leaves its deletions
      // pending; no later commit may write half of it.
      rollback_quietly();
      console::line(failure_text());
    }
  }
}

std::pair<int, Json> cleanup(const std::optional<std::string>& status) {
  // A missing status means FAILED. The text is upper-cased before the check, so "waiting" is
  // accepted and COMPLETED gets 400.
  const std::string status_filter = upper(status.value_or("FAILED"));
  static const std::vector<std::string> valid_status = {"WAITING", "DOWNLOADING", "FAILED"};
  if (std::find(valid_status.begin(), valid_status.end(), status_filter) == valid_status.end())
    return {400, Json{{"status", "400"}, {"message", "Invalid status '" + status_filter + "'"}}};
  try {
    const auto found = session().all_of<Schedule>(
        schedule_select() + " WHERE \"status\" = ? ORDER BY \"id\"", status_filter);
    if (found.empty())
      return {200, Json{{"status", "200"},
                        {"message", "No schedules found with status " + status_filter}}};
    long long deleted_count = 0;
    std::size_t done = 0;
    // Each schedule is deleted on its own: a failed delete is logged and not counted, and a failed
    // data removal rolls back only what is pending.
    for (auto schedule : found) {
      platform::signals::stop_point(done++, found.size());
      const std::string vod_id = schedule.vod_id.value_or("None");
      try {
        schedule.del();  // rolls back when it fails
        ++deleted_count;
      } catch (const std::exception& e) {
        console::line("Erro ao remover " + vod_id + " do banco: " + e.what());
        continue;
      }
      try {
        vod_entities::Vod::removeVodData(vod_id);
      } catch (...) {
        rollback_quietly();  // nothing half-removed reaches a later commit
      }
    }
    // Writes whatever the loop left pending, in one commit.
    session().commit();
    return {200, Json{{"message", std::to_string(deleted_count) + "  '" + status_filter +
                                      "' schedules deleted."}}};
  } catch (...) {
    rollback_quietly();
    const std::string text = failure_text();
    console::line(text);
    // 503 when a stop signal ended the work, else 500; the body repeats the code as text.
    const int code = platform::rest::stopped_by_signal() ? 503 : 500;
    return {code, Json{{"status", std::to_string(code)}, {"message", text}}};
  }
}

std::optional<Schedule> by_name(const std::string& vod_name) {
  return first_where("\"vod_id\" = ?", vod_name);
}

std::optional<Schedule> patch(const std::string& vod_name, const std::optional<std::string>& status,
                              const std::optional<std::string>& alert_message) {
  // Status and alert message are set independently, so a failure in one is logged and the other is
  // still tried. For a missing schedule the "No schedule" line is logged twice and an empty result
  // is returned.
  auto schedule = by_name(vod_name);
  const std::string missing = "No schedule for vod '" + vod_name + "'";
  try {
    if (!schedule) throw std::runtime_error(missing);
    auto [failed, message] = schedule->setStatus(status);
    if (failed) console::line(message);
  } catch (...) {
    console::line(failure_text());
  }
  try {
    if (!schedule) throw std::runtime_error(missing);
    auto [failed, message] = schedule->setAlertMessage(alert_message);
    if (failed) console::line(message);
  } catch (...) {
    console::line(failure_text());
  }
  return schedule;
}

int remove_one(const std::string& vod_name, const engine_settings::VOD& vod_config) {
  // Looks up by vod_id first; otherwise it looks up the upstream record's portugueseTitle among
  // the stored titles. Only 200 or 404 is returned, and the upstream call's errors propagate.
  auto schedule = by_name(vod_name);
  if (!schedule) {
    const Json record = outbound::upstream_get(vod_config.getUrlVodUcat(vod_name)).json();
    const Json& title =
        vod_entities::lookup(vod_entities::lookup(record, "metadata"), "portugueseTitle");
    if (title.is_null()) return 404;  // no stored title is null
    schedule = first_where("\"title_metadata\" = ?", column_text(title, "portugueseTitle"));
    if (!schedule) return 404;
  }
  schedule->del();
  return 200;
}

long long count() {
  return *session().scalar("SELECT count(*) FROM \"schedules\"").as<long long>();
}

std::optional<Schedule> next_in_queue() {
  // The lowest-id WAITING schedule comes first, then DOWNLOADING, then a FAILED one whose
  // start_datetime is before today's midnight (UTC), so one that failed today waits until the next
  // day.
  if (auto waiting = first_where("\"status\" = 'WAITING'")) return waiting;
  if (auto downloading = first_where("\"status\" = 'DOWNLOADING'")) return downloading;
  const auto midnight = std::chrono::floor<std::chrono::days>(platform::clock::now_utc());
  return first_where("\"status\" = 'FAILED' AND \"start_datetime\" < ?",
                     Value(pytext::TimePoint(midnight)));
}

Json window() {
  // Both times come from the first configuration row, and every row adds its weekday; with no rows
  // the answer holds an empty weekday list and midnight for both times.
  const auto now = platform::clock::now_utc();
  Json answer = {{"weekday", Json::array()},
                 {"start_time", "00:00:00"},
                 {"finish_time", "00:00:00"},
                 {"serverHour", pytext::str_datetime(now) + "+00:00"}};
  const auto rows = session().query(
      "SELECT \"weekday\", \"start_time\", \"finish_time\" FROM \"schedules_configurations\" "
      "ORDER BY \"id\"");
  if (!rows.empty()) {
    answer["start_time"] = shown_time(rows.front().get<std::string>(1));
    answer["finish_time"] = shown_time(rows.front().get<std::string>(2));
  }
  for (const auto& row : rows) {
    const auto day = row.get<std::string>(0);
    answer["weekday"].push_back(day ? Json(*day) : Json(nullptr));
  }
  return answer;
}

void replace_window(const Json& weekday, const Json& start_time, const Json& finish_time) {
  if (!weekday.is_string())
    throw pytext::TypeError(std::string("weekday must be text, not ") + pytext::type_name(weekday));
  // Every value is checked and the times are parsed before the transaction, so a bad value leaves
  // the stored window unchanged.
  const std::string days = weekday.get<std::string>();
  const std::string start = stored_time(start_time, "start_time");
  const std::string finish = stored_time(finish_time, "finish_time");
  try {
    // The delete and the inserts share one transaction, and a failure rolls them all back, so the
    // old window stays whole.
    session().begin();
    session().exec("DELETE FROM \"schedules_configurations\"");
    std::size_t from = 0;
    while (true) {
      // Splits on commas without trimming: "mon,tue" gives the rows "mon" and "tue", a text
      // without a comma gives one row, and an empty text one empty row; every row gets the same
      // times.
      const auto comma = days.find(',', from);
      session().exec(
          "INSERT INTO \"schedules_configurations\" (\"weekday\", \"start_time\", "
          "\"finish_time\") VALUES (?, ?, ?)",
          days.substr(from, comma == std::string::npos ? std::string::npos : comma - from), start,
          finish);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    session().commit();
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

}  // namespace schedules

// ---- resources ----

using platform::rest::Args;
using platform::rest::ArgType;
using platform::rest::guarded;
using platform::rest::Location;
using platform::rest::RequestParser;

namespace {

const RequestParser& schedules_parser() {
  static const RequestParser parser = [] {
    RequestParser p;
    // Built once: `schedules` is read from the JSON body, and limit, offset and status take
    // add_argument's defaults.
    p.add_argument("schedules", ArgType::Str, false, Location::Json)
        .add_argument("limit")
        .add_argument("offset")
        .add_argument("status");
    return p;
  }();
  return parser;
}

const RequestParser& schedule_parser() {
  static const RequestParser parser = [] {
    RequestParser p;
    p.add_argument("end_datetime", ArgType::Str, false, Location::Json)
        .add_argument("start_datetime", ArgType::Str, false, Location::Json)
        .add_argument("status", ArgType::Str, true, Location::Json)
        .add_argument("alert_message", ArgType::Str, false, Location::Json);
    return p;
  }();
  return parser;
}

const RequestParser& window_parser() {
  static const RequestParser parser = [] {
    RequestParser p;
    // Raw keeps the JSON values as sent, so replace_window can refuse values that are not text
    // itself.
    p.add_argument("weekday", ArgType::Raw, true, Location::Json)
        .add_argument("start_time", ArgType::Raw, true, Location::Json)
        .add_argument("finish_time", ArgType::Raw, true, Location::Json);
    return p;
  }();
  return parser;
}

Response schedule_answer(const std::optional<Schedule>& schedule) {
  // A missing schedule answers an empty response, not 404.
  return schedule ? Response::json(schedule->row()) : Response::empty();
}

// A missing route parameter becomes an empty name, which is then looked up as it stands.
std::string vod_name(const Request& request) { return request.param("vod_name").value_or(""); }

}  // namespace

Response APISchedules::get(const Request& request) {
  return guarded(400, [&] {
    const Args args = parse(schedules_parser(), request);
    return Response::raw_bytes(
        schedules::list_text(args.text("offset"), args.text("limit"), args.text("status")),
        "application/json");
  });
}

Response APISchedules::post(const Request& request) {
  return guarded(400, [&] {
    try {
      const Args args = parse(schedules_parser(), request);
      // download_type comes from the query string and is "cloud" unless given.
      const std::string type = request.query_value("download_type").value_or("cloud");
      const auto created = schedules::create(schedules::walkable(args.text("schedules")), type);
      // A list of which the database refused every write is no success.
      if (created.stored == 0 && created.refusal) throw std::runtime_error(*created.refusal);
      return Response::empty();
    } catch (...) {
      // Rolls back whatever is pending before guarded answers the error.
      rollback_quietly();
      throw;
    }
  });
}

Response APISchedules::put(const Request& request) {
  return guarded(400, [&] {
    const Args args = parse(schedules_parser(), request);
    schedules::rewait(schedules::walkable(args.text("schedules")));
    return Json(true);
  });
}

Response APISchedules::del(const Request& request) {
  return guarded(400, [&] {
    const Args args = parse(schedules_parser(), request);
    schedules::remove(schedules::walkable(args.text("schedules")));
    return Json(true);
  });
}

Response APISchedulesCleanup::del(const Request& request) {
  // cleanup answers its own failures with their codes, so no guard is used here.
  auto [code, body] = schedules::cleanup(request.query_value("status"));
  return Response::json(std::move(body), code);
}

Response APISchedulesCount::get(const Request&) {
  return guarded(400, [] { return Json(schedules::count()); });
}

Response APISchedulesQueue::get(const Request&) {
  return schedule_answer(schedules::next_in_queue());
}

// Every verb reads vod.json first, as the resource's upstream client is
// made for each request: without it the request fails before its handler.
Response APISchedule::get(const Request& request) {
  [[maybe_unused]] const engine_settings::VOD vod_config;
  return schedule_answer(schedules::by_name(vod_name(request)));
}

Response APISchedule::patch(const Request& request) {
  [[maybe_unused]] const engine_settings::VOD vod_config;
  return guarded(500, [&] {
    const Args args = parse(schedule_parser(), request);
    return schedule_answer(
        schedules::patch(vod_name(request), args.text("status"), args.text("alert_message")));
  });
}

Response APISchedule::del(const Request& request) {
  const engine_settings::VOD vod_config;
  return guarded(500, [&] {
    // vod_config gives remove_one the upstream URL for the title fallback.
    const int code = schedules::remove_one(vod_name(request), vod_config);
    // The body carries only the code as text, e.g. {"status": "404"}.
    return Response::json(Json{{"status", std::to_string(code)}}, code);
  });
}

Response APISchedulesConfigurations::get(const Request&) {
  return Response::json(schedules::window());
}

Response APISchedulesConfigurations::post(const Request& request) {
  try {
    const Args args = parse(window_parser(), request);
    schedules::replace_window(args.raw("weekday"), args.raw("start_time"), args.raw("finish_time"));
    return Response::empty();
  } catch (...) {
    return Response::empty(500);  // the field map answers three nulls
  }
}

}  // namespace qvn::vod::content_api
