#include "qvn/vod/content_api/files.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "platform/db/database.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/shared_builds.hpp"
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
// Broker keys asked for in one round trip.
constexpr std::size_t kKeysPerRoundTrip = 1000;
// Pages of at most this many titles are written by their request alone;
// larger ones are built as shared texts.
constexpr std::size_t kLightPage = 1000;

// The cold build of the title list under way, if any: requests that find
// no list while it runs take what it gives, the list or the failure.
std::mutex cold_mutex;
std::shared_ptr<std::shared_future<List>> cold_build;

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

// The answer encoder's text of a value (compact, invalid UTF-8 replaced).
std::string encode(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text parsed from upstream as the answer encoder writes it: the reader
// has checked its UTF-8, so only control characters, quotes and
// backslashes need escaping.
void write_text(std::string& out, const std::string& text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (!plain) {
    out += encode(Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Number>
void write_number(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A member that a step reads, or why it fails there.
const Json& required(const std::optional<Json>& member, const char* key) {
  if (!member) throw std::out_of_range(std::string("'") + key + "'");
  return *member;
}

// What the build reads of one element of the minimal list, picked out as it
// is read. Members that hold arrays or objects are picked from a tree of the
// element instead (`tree`).
struct Read {
  bool object = false;
  bool tree = false;  // a read member is not a plain value, or a key repeats
  bool number_media = false, status = false;  // the entry holds these members
  std::optional<Json> id, size, poster, thumbnail, name, title;
  std::size_t size_at = 0, size_end = 0;  // where the text holds the value of `size`
};

// The members of `entry` that the build reads.
void pick(Read& read, const Json& entry) {
  auto member = [&](const char* key) -> std::optional<Json> {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return *it;
  };
  read.id = member("id_multimedia");
  read.size = member("size");
  read.poster = member("have_poster");
  read.thumbnail = member("have_thumbnail");
  read.name = member("name");
  read.title = member("titleMetadata");
  read.number_media = entry.contains("numberMedia");
  read.status = entry.contains("status");
}

// A member's truth, or its absence, kept for the step that reads it.
enum class Truth : std::uint8_t { Absent, False, True };
Truth truth_of(const std::optional<Json>& member) {
  if (!member) return Truth::Absent;
  return pytext::truthy(*member) ? Truth::True : Truth::False;
}
bool truthy(Truth truth, const char* key) {
  if (truth == Truth::Absent) throw std::out_of_range(std::string("'") + key + "'");
  return truth == Truth::True;
}

// A grouped entry on its way through the filters and the sort.
struct Entry {
  std::string text;
  bool status = false;
  Truth poster = Truth::Absent, thumbnail = Truth::Absent;
  std::optional<Json> name, title;
};

Entry entry_of(Read& read, std::string text) {
  return Entry{std::move(text),          read.status,          truth_of(read.poster),
               truth_of(read.thumbnail), std::move(read.name), std::move(read.title)};
}

// The availables list as sets: texts looked up without building a key;
// other plain values by their identity. Arrays and objects name nothing.
struct Availables {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts;
  std::unordered_set<std::string> others;

  bool contains(const Json& name) const {
    if (name.is_string())
      return texts.find(std::string_view(name.get_ref<const std::string&>())) != texts.end();
    if (name.is_array() || name.is_object()) return false;
    return others.count(identity(name)) > 0;
  }

  // Reader events: the plain elements of the list; nested values skipped.
  // A value outside a list is refused.
  int depth = 0;
  bool add(const Json& value) {
    if (depth == 0) return false;
    if (depth == 1) {
      if (value.is_string())
        texts.insert(value.get<std::string>());
      else
        others.insert(identity(value));
    }
    return true;
  }
  bool null() { return add(Json()); }
  bool boolean(bool b) { return add(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return add(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return add(Json(n)); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return add(Json(n)); }
  bool string(Json::string_t& text) {
    if (depth == 0) return false;
    if (depth == 1) texts.insert(text);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // not in JSON text
  bool start_object(std::size_t) {
    if (depth == 0) return false;
    return ++depth, true;
  }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return ++depth, true; }
  bool end_array() { return --depth, true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }
};

// Reads the body of an upstream answer that must be a 200 JSON array through
// `reader`, which refuses a text that is not one at its first event; any
// other answer fails as outbound::upstream_array fails.
template <class Reader>
void read_array(const platform::http::Response& answer, Reader& reader) {
  if (answer.status == 200 && Json::sax_parse(answer.body, &reader)) return;
  outbound::upstream_array(answer);  // throws for whatever is not a JSON array
  throw std::logic_error("the upstream answer was refused as a list");
}

// The build from the minimal list on: grouping as the elements arrive, then
// group sizes, the artwork filter, the availables list, names and the sort.
class Build {
 public:
  // One element of the minimal list, `text` its encoded form, in list
  // order. The first grouping failure is kept until the list has been read
  // whole: a text that is not JSON fails first.
  void take(Read& read, const std::string& text) {
    if (failure_) return;
    try {
      if (!read.object) at(Json(), "id_multimedia");  // throws: not an object
      Json tree;
      if (read.tree) {
        tree = Json::parse(text);
        pick(read, tree);
      }
      const Json& id = required(read.id, "id_multimedia");
      if (!id.is_null()) {
        auto [it, fresh] = group_of_.emplace(identity(id), groups_.size());
        if (fresh) groups_.emplace_back();
        Group& group = groups_[it->second];
        group.sizes.push_back(std::move(read.size));
        group.spliced = !read.tree && !read.number_media;
        group.size_at = read.size_at;
        group.size_end = read.size_end;
        group.last = entry_of(read, text);
      } else if (read.tree || read.number_media) {
        if (!read.tree) tree = Json::parse(text);
        tree["numberMedia"] = 1;
        entries_.push_back(entry_of(read, encode(tree)));
      } else {
        static constexpr std::string_view kOne = ",\"numberMedia\":1}";
        std::string single;
        single.reserve(text.size() - 1 + kOne.size());
        single.append(text, 0, text.size() - 1).append(kOne);
        entries_.push_back(entry_of(read, std::move(single)));
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  Titles finish(const engine_settings::VOD& vod) {
    if (failure_) std::rethrow_exception(failure_);
    // Each group becomes its last member with the member count and the
    // total size, after every single-file title.
    for (auto& group : groups_) {
      Json total = 0;
      for (const auto& size : group.sizes) total = add_sizes(total, required(size, "size"));
      group.last.text = group.spliced ? spliced(group, total) : retold(group, std::move(total));
      entries_.push_back(std::move(group.last));
    }
    groups_ = {};
    group_of_ = {};

    keep([](const Entry& e) {
      return truthy(e.poster, "have_poster") && truthy(e.thumbnail, "have_thumbnail");
    });
    Availables available;
    available.texts.reserve(entries_.size());
    read_array(outbound::upstream_get(vod.getUrlAvailablesUcat()), available);
    keep([&](const Entry& e) { return available.contains(required(e.name, "name")); });
    return sorted();
  }

 private:
  struct Group {
    std::vector<std::optional<Json>> sizes;  // of every member, in list order
    Entry last;
    // The last member's text can take the total and the count as it is:
    // `size` stands once at [size_at, size_end) and there is no
    // `numberMedia` (which goes last).
    bool spliced = false;
    std::size_t size_at = 0, size_end = 0;
  };

  static std::string spliced(const Group& group, const Json& total) {
    const std::string& text = group.last.text;
    std::string out;
    out.reserve(text.size() + 32);
    out.append(text, 0, group.size_at);
    out += encode(total);
    out.append(text, group.size_end, text.size() - 1 - group.size_end);
    out += ",\"numberMedia\":";
    write_number(out, group.sizes.size());
    out += '}';
    return out;
  }
  static std::string retold(const Group& group, Json total) {
    Json tree = Json::parse(group.last.text);
    tree["numberMedia"] = group.sizes.size();
    tree["size"] = std::move(total);
    return encode(tree);
  }

  // Keeps the entries that pass `test`, in order; a test that throws ends it.
  template <class Test>
  void keep(Test test) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (test(entries_[i])) {
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        ++kept;
      }
    entries_.resize(kept);
  }

  // Stable sort by `titleMetadata`: texts by code point (byte order of
  // UTF-8), numbers by value; anything else, or a mix, cannot be compared.
  Titles sorted() {
    bool texts = true, numbers = true;
    for (const auto& e : entries_) {
      const Json& title = required(e.title, "titleMetadata");
      texts = texts && title.is_string();
      numbers = numbers && title.is_number();
    }
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (entries_.size() >= 2) {
      if (!texts && !numbers)
        throw std::invalid_argument(
            "'<' not supported between titles of different or unordered types");
      if (texts) {
        // The titles side by side in one text: the comparisons stay in cache.
        std::size_t bytes = 0;
        for (const auto& e : entries_) bytes += e.title->get_ref<const std::string&>().size();
        std::string pool;
        pool.reserve(bytes);
        for (const auto& e : entries_) pool += e.title->get_ref<const std::string&>();
        std::vector<std::pair<std::string_view, std::size_t>> keys;
        keys.reserve(entries_.size());
        for (std::size_t i = 0, at = 0; i < entries_.size(); ++i) {
          const std::size_t size = entries_[i].title->get_ref<const std::string&>().size();
          keys.emplace_back(std::string_view(pool).substr(at, size), i);
          at += size;
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
      } else {
        std::vector<std::pair<double, std::size_t>> keys;
        keys.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i)
          keys.emplace_back(entries_[i].title->get<double>(), i);
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
      }
    }
    Titles titles;
    titles.reserve(entries_.size());
    for (std::size_t i : order) {
      Entry& e = entries_[i];
      const Json& name = *e.name;
      // Copied, not moved: the texts made while the list was read lie
      // between the build's scratch values. Kept there, they would hold the
      // scratch's freed chunks apart, and the next request on this thread
      // would pay for sorting every fragment (about 9 ms at 100,000 titles).
      titles.push_back(
          Title{e.text, name.is_string() ? name.get<std::string>() : pytext::str(name), e.status});
    }
    return titles;
  }

  std::exception_ptr failure_;
  std::vector<Entry> entries_;  // single-file titles in list order, then the groups
  std::unordered_map<std::string, std::size_t> group_of_;  // identity -> groups_
  std::vector<Group> groups_;                              // in the order their first members came
};

// Reads the minimal list as events, writing each element's encoded text as
// it goes and picking out the members the build reads; each element is
// handed to the build when it ends. No tree of the list is made.
class MinimalReader {
 public:
  explicit MinimalReader(Build& build) : build_(build) {}

  bool null() {
    if (!begin_value()) return false;
    text_ += "null";
    return end_value([] { return Json(); });
  }
  bool boolean(bool b) {
    if (!begin_value()) return false;
    text_ += b ? "true" : "false";
    return end_value([b] { return Json(b); });
  }
  bool number_integer(Json::number_integer_t n) {
    if (!begin_value()) return false;
    write_number(text_, n);
    return end_value([n] { return Json(n); });
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (!begin_value()) return false;
    write_number(text_, n);
    return end_value([n] { return Json(n); });
  }
  bool number_float(Json::number_float_t n, const Json::string_t&) {
    if (!begin_value()) return false;
    text_ += encode(Json(n));
    return end_value([n] { return Json(n); });
  }
  bool string(Json::string_t& text) {
    if (!begin_value()) return false;
    write_text(text_, text);
    return end_value([&text] { return Json(text); });
  }
  bool binary(Json::binary_t&) { return false; }  // not in JSON text

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) {
    if (open_.empty() && !in_list_) return in_list_ = true;  // the list itself
    return open(false);
  }
  bool key(Json::string_t& key) {
    Open& object = open_.back();
    if (!object.first) text_ += ',';
    object.first = false;
    const std::size_t at = text_.size();
    write_text(text_, key);
    const std::string_view written(text_.data() + at, text_.size() - at);
    for (std::size_t k = object.keys; k < keys_.size(); ++k)
      if (std::string_view(text_.data() + keys_[k].first, keys_[k].second) == written)
        read_.tree = true;  // the tree keeps the first place and the last value
    keys_.emplace_back(at, written.size());
    text_ += ':';
    value_at_ = text_.size();
    if (open_.size() == 1) member_ = member(key);
    return true;
  }
  bool end_object() { return close('}'); }
  bool end_array() {
    if (open_.empty()) return in_list_ = false, true;  // the list's end
    return close(']');
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct Open {
    bool object;
    bool first = true;
    std::size_t keys;  // where this object's keys start in keys_
  };

  std::optional<Json>* member(std::string_view key) {
    if (key == "id_multimedia") return &read_.id;
    if (key == "size") return &read_.size;
    if (key == "have_poster") return &read_.poster;
    if (key == "have_thumbnail") return &read_.thumbnail;
    if (key == "name") return &read_.name;
    if (key == "titleMetadata") return &read_.title;
    if (key == "numberMedia") read_.number_media = true;
    if (key == "status") read_.status = true;
    return nullptr;
  }

  // Before any value: false for one outside the list (the text is not a
  // list). Starts a new element, or writes the separator inside an array.
  bool begin_value() {
    if (!in_list_) return false;
    if (open_.empty()) {
      read_ = Read{};
      text_.clear();
      keys_.clear();
    } else if (!open_.back().object) {
      if (!open_.back().first) text_ += ',';
      open_.back().first = false;
    }
    return true;
  }
  // After a plain value: picked when it is a read member, handed on when it
  // is an element.
  template <class Value>
  bool end_value(Value value) {
    if (open_.size() == 1 && member_) {
      *member_ = value();
      if (member_ == &read_.size) read_.size_at = value_at_, read_.size_end = text_.size();
      member_ = nullptr;
    }
    if (open_.empty()) build_.take(read_, text_);
    return true;
  }
  bool open(bool object) {
    if (!begin_value()) return false;
    if (open_.empty()) {
      read_.object = object;
    } else if (open_.size() == 1 && member_) {
      read_.tree = true;  // a read member that is not a plain value
      member_ = nullptr;
    }
    text_ += object ? '{' : '[';
    open_.push_back(Open{object, true, keys_.size()});
    return true;
  }
  bool close(char end) {
    text_ += end;
    keys_.resize(open_.back().keys);
    open_.pop_back();
    if (open_.empty()) build_.take(read_, text_);
    return true;
  }

  Build& build_;
  bool in_list_ = false;
  std::vector<Open> open_;  // the containers open inside the current element
  std::vector<std::pair<std::size_t, std::size_t>> keys_;  // keys written, per open object
  std::optional<Json>* member_ = nullptr;  // where the next value of the element goes
  std::size_t value_at_ = 0;               // where the text of the last key's value starts
  Read read_;
  std::string text_;  // the current element's text; its capacity is reused
};

// The status of each name: "In Schedule" when the last schedule row of the
// name is not "COMPLETED", else "Downloaded" when the broker key
// "vod:<name>" exists, else "Available". A small set of names is looked up
// by name (the vod_id index); a large one reads the whole table once. One
// pipelined broker round trip for the names that need the broker.
std::vector<const char*> statuses(const std::vector<std::string_view>& names) {
  // The status of the last row of each name, in the order the query
  // returns rows.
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
    session.each("SELECT vod_id, status FROM schedules", take);
  }

  std::vector<const char*> out(names.size(), "In Schedule");
  std::vector<std::size_t> ask;  // positions that need the broker
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& status = index.find(names[k])->second;
    if (!scheduled.count(names[k]) || status == "COMPLETED") {
      ask.push_back(k);
      keys.push_back("vod:" + std::string(names[k]));
    }
  }
  // The broker's answers are whole values: asked for a bounded number of
  // keys at a time, however many names there are.
  std::vector<std::string> batch;
  for (std::size_t from = 0; from < keys.size(); from += kKeysPerRoundTrip) {
    const std::size_t to = std::min(keys.size(), from + kKeysPerRoundTrip);
    batch.assign(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(from)),
                 std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(to)));
    const auto found = broker_setup::Broker().L9.get_many(batch);
    for (std::size_t k = from; k < to; ++k)
      out[ask[k]] = found[k - from] ? "Downloaded" : "Available";
  }
  return out;
}

// The page bounds of a list of `size` entries (offset converted first).
std::pair<std::size_t, std::size_t> page_of(std::size_t size,
                                            const std::optional<std::string>& param_offset,
                                            const std::optional<std::string>& param_limit) {
  const pytext::Whole offset = param_offset ? pytext::Whole::parse(*param_offset) : 0;
  std::optional<pytext::Whole> limit;
  if (param_limit) limit = pytext::Whole::parse(*param_limit);
  const auto [first, last] = pytext::page_bounds(static_cast<long long>(size), offset, limit);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// A stored entry with its status, as the answer encoder writes it: the
// status goes last, or in the place of the entry's own.
void write_with_status(std::string& out, const Title& title, const char* status) {
  if (title.status) {
    Json entry = Json::parse(title.text);
    entry["status"] = status;
    out += encode(entry);
    return;
  }
  out.append(title.text, 0, title.text.size() - 1);
  out += ",\"status\":\"";
  out += status;
  out += "\"}";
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

Titles build_titles() {
  const engine_settings::VOD vod;
  Build build;
  {
    MinimalReader reader(build);
    read_array(outbound::upstream_get(vod.getUrlMinimalUcat("0", std::nullopt)), reader);
  }  // the body is dropped before the availables list is fetched
  return build.finish(vod);
}

Json get_vod_list() {
  const Titles titles = build_titles();
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(titles.size());
  for (const auto& title : titles) list.push_back(Json::parse(title.text));
  return list;
}

Json get_global_vod_data(const Json& vods, const std::optional<std::string>& param_offset,
                         const std::optional<std::string>& param_limit) {
  const auto [first, last] = page_of(vods.size(), param_offset, param_limit);
  return getVodsStatus(vods, first, last);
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
  const auto status = statuses(std::vector<std::string_view>(names.begin(), names.end()));
  for (std::size_t k = 0; k < names.size(); ++k) page[k]["status"] = status[k];
  return page;
}

namespace {

// The page [first, last) of `titles` with its statuses, as the answer's
// JSON text without the final line end.
std::string write_page(const Titles& titles, std::size_t first, std::size_t last) {
  std::vector<std::string_view> names;
  names.reserve(last - first);
  std::size_t bytes = 2;
  for (std::size_t i = first; i < last; ++i) {
    names.emplace_back(titles[i].name);
    bytes += titles[i].text.size() + 32;
  }
  const auto status = statuses(names);
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    write_with_status(out, titles[i], status[i - first]);
  }
  out += ']';
  return out;
}

SharedBuilds& page_builds();

}  // namespace

std::string page_text(const Titles& titles, const std::optional<std::string>& param_offset,
                      const std::optional<std::string>& param_limit) {
  const auto [first, last] = page_of(titles.size(), param_offset, param_limit);
  return write_page(titles, first, last);
}

Text page_answer(const List& list, const std::optional<std::string>& param_offset,
                 const std::optional<std::string>& param_limit) {
  const auto [first, last] = page_of(list->size(), param_offset, param_limit);
  auto answer = [&] {
    std::string text = write_page(*list, first, last);
    text += '\n';  // as the server ends every JSON answer
    return text;
  };
  if (last - first <= kLightPage) return std::make_shared<const std::string>(answer());
  // The stored list never changes: its identity and the bounds name the page.
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(list.get())) + ":" +
                          std::to_string(first) + ":" + std::to_string(last);
  auto size = [&] {
    std::size_t bytes = 3;
    for (std::size_t i = first; i < last; ++i) bytes += (*list)[i].text.size() + 32;
    return bytes;
  };
  return page_builds().run(
      key, [&](std::size_t) { return answer(); }, size);
}

List stored_list() {
  auto store = cache();
  if (!store) throw std::logic_error("type object 'APIFiles' has no attribute 'cache'");
  List list = store->data();
  if (list) return list;
  std::promise<List> built;
  std::shared_ptr<std::shared_future<List>> running;
  {
    std::lock_guard lock(cold_mutex);
    list = store->data();  // stored meanwhile
    if (list) return list;
    running = cold_build;
    if (!running) cold_build = std::make_shared<std::shared_future<List>>(built.get_future());
  }
  if (running) {
    if (!platform::rest::wait_for_turn(
            [&](auto until) { return running->wait_until(until) == std::future_status::ready; }))
      throw platform::rest::Overloaded();
    return running->get();  // the same list, or the same failure
  }
  {
    // However the build ends, the next request that finds no list builds
    // anew, and the build's pages go back to the system, not to this
    // thread's arena.
    struct Ended {
      ~Ended() {
        {
          std::lock_guard lock(cold_mutex);
          cold_build.reset();
        }
        ::malloc_trim(0);
      }
    } ended;
    try {
      list = std::make_shared<const Titles>(build_titles());
      store->set_data(list);
    } catch (...) {
      built.set_exception(std::current_exception());
      throw;
    }
    built.set_value(list);
  }
  broker_setup::Broker().L9.set("files-count", std::to_string(list->size()));
  return list;
}

long long files_count() {
  auto& broker = broker_setup::Broker().L9;
  auto text = broker.get("files-count");
  if (!text) {
    // The count goes with the list it counts: a broker that lost the key
    // (restarted empty) gets it again from the stored list.
    auto store = cache();
    if (List list = store ? store->data() : nullptr) {
      text = std::to_string(list->size());
      broker.set("files-count", *text);
    }
  }
  return text ? pytext::to_int(*text) : pytext::to_int(Json());
}

namespace {

std::string location_text(const std::optional<std::string>& location, std::size_t expected) {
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
  std::string out;
  out.reserve(expected + expected / 16 + 2);
  out += '[';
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

// Builds of the file-location listing: a few at once, each holding its
// text as it grows.
SharedBuilds& location_builds() {
  static SharedBuilds shared(4, 2);
  return shared;
}

// Builds of large pages of the title list: a few at once, each holding the
// statuses of its names and its text.
SharedBuilds& page_builds() {
  static SharedBuilds shared(4, 3);
  return shared;
}

}  // namespace

std::string file_locations(const std::optional<std::string>& location) {
  return location_text(location, 0);
}

Text file_locations_text(const std::optional<std::string>& location) {
  const std::optional<std::string> filter =
      location && !location->empty() ? location : std::nullopt;
  const std::string key = filter ? "=" + *filter : "*";
  // Before a first build: the rows there are at what a row's text takes.
  auto guess = [] {
    auto rows = store_link::DB.session().scalar("SELECT count(*) FROM file_location");
    return static_cast<std::size_t>(*rows.as<long long>()) * 80;
  };
  return location_builds().run(
      key,
      [&](std::size_t expected) {
        std::string text = location_text(filter, expected);
        text += '\n';  // as the server ends every JSON answer
        return text;
      },
      guess);
}

Json get_available_vod_list() {
  const Titles titles = build_titles();
  std::vector<std::string_view> names;
  names.reserve(titles.size());
  for (const auto& title : titles) names.emplace_back(title.name);
  const auto status = statuses(names);
  Json available = Json::array();
  for (std::size_t i = 0; i < titles.size(); ++i)
    if (std::string_view(status[i]).find("Available") != std::string_view::npos) {
      Json entry = Json::parse(titles[i].text);
      entry["status"] = status[i];
      available.push_back(std::move(entry));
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
    return Response::raw_bytes(files::page_answer(list, args.text("offset"), args.text("limit")),
                               "application/json");
  });
}

Response APIFilesCount::get(const Request&) {
  return platform::rest::guarded(400, [] { return Json(files::files_count()); });
}

Response APIFileLocation::get(const Request& request) {
  return platform::rest::guarded(500, [&] {
    return Response::raw_bytes(files::file_locations_text(request.query_value("location")),
                               "application/json");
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
