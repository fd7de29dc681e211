// The catalogue list of the content API (vods::catalogue, declared in
// vods.hpp): the page cut from the kept order of the catalogue
// (catalogue_order.hpp), its rows written as text as they are read, and the
// selling flags of the broker's "vods:minimal".
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/pytext.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/catalogue_order.hpp"
#include "qvn/vod/content_api/read_snapshot.hpp"
#include "qvn/vod/content_api/shared_builds.hpp"
#include "qvn/vod/content_api/vods.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api::vods {
namespace {

using platform::db::Session;
using vod_entities::Vod;
namespace pytext = platform::pytext;

Session& media_session() { return store_link::DB.session(); }

// Pieces of "vods:minimal" read at a time: the text is kept whole anyway,
// and each piece is a round trip to the broker.
constexpr std::size_t kMinimalPiece = 1024 * 1024;

// Reads the selling flags of "vods:minimal" as events, without a tree of
// the array: every name is kept in `flags` with its flag, a later element
// of the same name replacing an earlier one. The answer and
// failures are those of decoding the whole text and then walking its
// elements in order: a syntax error anywhere wins; else a top level that is
// no array; else the first element that is no object, lacks "name" or has a
// list or object as its name. Within one element a repeated key counts
// by its last value.
class SellingFlags {
 public:
  using json = nlohmann::json;

  explicit SellingFlags(std::unordered_map<std::string, bool>& flags) : flags_(flags) {}

  // Throws the first element failure, once the whole text was read.
  void finish() const {
    if (!top_is_array_) throw std::runtime_error("vods:minimal is not a JSON array of objects");
    if (failure_) std::rethrow_exception(failure_);
  }

  // The reader's events.
  bool null() { return scalar(false); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value != 0); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value != 0); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(value != 0.0);
  }
  bool string(json::string_t& value) {
    if (depth_ == kElement && member_ == Member::Name) {
      name_ = Name::Text;
      name_text_.assign(value);
      return true;
    }
    return scalar(!value.empty());
  }
  bool binary(json::binary_t& value) { return scalar(!value.empty()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& key) {
    if (depth_ == kElement) {
      member_ = key == "name" ? Member::Name : key == "selling" ? Member::Selling : Member::Other;
    } else if (depth_ == kMemberValue) {
      nested_filled_ = true;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Depths: 0 outside everything, 1 inside the top array, 2 inside an
  // element, 3 inside a member's list or object.
  static constexpr int kTop = 1;
  static constexpr int kElement = 2;
  static constexpr int kMemberValue = 3;
  enum class Member { Name, Selling, Other };
  enum class Name { Absent, Text, Other, List, Object };

  bool walking() const { return top_is_array_ && !failure_; }

  void fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
  }

  bool scalar(bool truth) {
    if (depth_ == kTop) {
      if (walking()) fail(std::make_exception_ptr(not_objects()));
    } else if (depth_ == kElement) {
      if (member_ == Member::Selling) selling_ = truth;
      if (member_ == Member::Name) name_ = Name::Other;  // never equals a vod name
    } else if (depth_ == kMemberValue) {
      nested_filled_ = true;
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      top_is_array_ = !object;
    } else if (depth_ == kTop) {
      if (!object && walking()) fail(std::make_exception_ptr(not_objects()));
      name_ = Name::Absent;
      selling_ = false;
    } else if (depth_ == kElement) {
      nested_object_ = object;
      nested_filled_ = false;
    } else if (depth_ == kMemberValue) {
      nested_filled_ = true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == kElement) {  // a member's list or object ended
      if (member_ == Member::Selling) selling_ = nested_filled_;
      if (member_ == Member::Name) name_ = nested_object_ ? Name::Object : Name::List;
    } else if (depth_ == kTop && walking()) {
      element_ended();
    }
    return true;
  }

  void element_ended() {
    switch (name_) {
      case Name::Absent:
        fail(std::make_exception_ptr(vod_entities::KeyError("name")));
        break;
      case Name::List:
      case Name::Object:
        fail(std::make_exception_ptr(platform::pytext::TypeError(
            std::string("unhashable type: '") + (name_ == Name::List ? "list" : "dict") + "'")));
        break;
      case Name::Text:
        flags_[name_text_] = selling_;
        break;
      case Name::Other:
        break;
    }
  }

  static std::runtime_error not_objects() {
    return std::runtime_error("vods:minimal is not a JSON array of objects");
  }

  std::unordered_map<std::string, bool>& flags_;
  int depth_ = 0;
  bool top_is_array_ = false;
  std::exception_ptr failure_;
  // The element being read.
  Member member_ = Member::Other;
  Name name_ = Name::Absent;
  std::string name_text_;
  bool selling_ = false;
  // The member's list or object being read.
  bool nested_object_ = false;
  bool nested_filled_ = false;
};

// The selling flag of every name of "vods:minimal", or why the text cannot
// be read (as decoding the text and walking it fails, SellingFlags).
struct SellingTable {
  std::unordered_map<std::string, bool> flags;
  std::exception_ptr failure;
};

// Reads of "vods:minimal", one at a time, each serving every caller that
// arrived before it started. A read fetches the stored text in pieces and
// compares them with the text it decoded last: the same text keeps its
// table, and only another one is decoded.
class SellingReads {
 public:
  // Throws platform::redis::Error; a TypeError when the key is absent.
  std::shared_ptr<const SellingTable> table() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = started_ + 1;  // the first read to start from now
    for (;;) {
      if (finished_ >= ticket) {
        if (failure_) std::rethrow_exception(failure_);
        return table_;
      }
      if (!running_) break;
      done_.wait(lock);
    }
    running_ = true;
    const std::uint64_t mine = ++started_;
    lock.unlock();
    std::shared_ptr<const SellingTable> read;
    std::exception_ptr failure;
    try {
      read = read_table();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    running_ = false;
    finished_ = mine;
    failure_ = failure;
    if (read) table_ = read;
    done_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return table_;
  }

 private:
  // Runs in one thread at a time (the reader), which alone uses text_ and
  // decoded_.
  std::shared_ptr<const SellingTable> read_table() {
    std::string fresh;
    bool same = false;
    const bool present = broker_setup::Broker().L9.read_in_pieces(
        "vods:minimal", kMinimalPiece, [&](const platform::redis::Pool::NextPiece& next) {
          // A run may start again, over another value.
          fresh.clear();
          same = decoded_ != nullptr;
          std::size_t at = 0;
          for (std::string piece; next(piece);) {
            if (same && text_.compare(at, piece.size(), piece) == 0) {
              at += piece.size();
              continue;
            }
            if (same) fresh.assign(text_, 0, at);
            same = false;
            fresh += piece;
          }
          if (same && at != text_.size()) {
            fresh.assign(text_, 0, at);
            same = false;
          }
        });
    if (!present) {
      text_.clear();
      decoded_ = nullptr;
      throw platform::pytext::TypeError(
          "the JSON object must be str, bytes or bytearray, not NoneType");
    }
    if (same) return decoded_;
    auto table = std::make_shared<SellingTable>();
    try {
      SellingFlags reader(table->flags);
      nlohmann::json::sax_parse(fresh, &reader);
      reader.finish();
    } catch (...) {
      table->flags.clear();
      table->failure = std::current_exception();
    }
    text_ = std::move(fresh);
    decoded_ = table;
    return table;
  }

  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::shared_ptr<const SellingTable> table_;  // of the last read that succeeded
  std::exception_ptr failure_;                 // of the last read
  std::string text_;                           // the text decoded last
  std::shared_ptr<const SellingTable> decoded_;
};

// Sets the flag of every name in `flags` from the broker's "vods:minimal".
// Throws as decoding the text and walking it does (SellingFlags), a
// TypeError when the key is absent, and platform::redis::Error.
void read_selling_flags(std::unordered_map<std::string, bool>& flags) {
  static SellingReads reads;
  const auto table = reads.table();
  if (table->failure) std::rethrow_exception(table->failure);
  for (auto& [name, flag] : flags) {
    const auto it = table->flags.find(name);
    flag = it != table->flags.end() && it->second;
  }
}

using Page = std::span<const CatalogueOrder::Entry>;

// Hands the whole row of each of the page's vods to `visit` with its page
// position, one row at a time. A page that is a small part of the table's
// `table_rows` looks each row up, in page order; a larger one reads the
// table once, in table order.
template <class Visit>
void page_rows(Session& session, Page chosen, std::size_t table_rows, Visit visit) {
  auto vanished = [](long long rowid) {
    return std::runtime_error("vod row " + std::to_string(rowid) + " vanished");
  };
  if (chosen.size() * 16 <= table_rows) {
    static const std::string by_rowid = Vod::mapping().select("WHERE rowid = ?");
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      auto vod = session.first_of<Vod>(by_rowid, chosen[i].rowid);
      if (!vod) throw vanished(chosen[i].rowid);
      visit(i, *vod);
    }
    return;
  }
  // (rowid, page position), in table order, met while the table is walked.
  std::vector<std::pair<long long, std::size_t>> wanted;
  wanted.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) wanted.emplace_back(chosen[i].rowid, i);
  std::sort(wanted.begin(), wanted.end());
  static const std::string all = "SELECT " + Vod::mapping().table().select_list() +
                                 ", rowid AS \"rowid\" FROM \"vod\" ORDER BY rowid";
  std::size_t next = 0;
  session.each(all, [&](const platform::db::Row& row) {
    if (next == wanted.size()) return;
    const auto rowid = row.get<long long>(row.size() - 1);
    if (!rowid || *rowid != wanted[next].first) return;
    visit(wanted[next++].second, Vod::from_row(row));
  });
  if (next < wanted.size()) throw vanished(wanted[next].first);
}

// The page's entries, written as the server encodes an answer but each
// without the value of its last key, "selling", which the broker gives
// afterwards. A tree of the entries would take many times their text.
class PageText {
 public:
  explicit PageText(std::size_t entries) : entries_(entries) {}
  // A copy's entries would point into the original's flags.
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;
  PageText(PageText&&) = default;
  PageText& operator=(PageText&&) = default;

  // The entry of page position `i`: `vod` with its title.
  void add(std::size_t i, const Vod& vod, const std::optional<std::string_view>& title) {
    Json entry = vod.arrayMinimal();
    entry["metadata"] =
        Json{{"portugueseTitle", title ? Json(*title) : Json()}, {"selling", false}};
    std::string text = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.resize(text.size() - kOpenTail.size());  // selling is the last key
    entries_[i] = {texts_.size(), text.size(),
                   vod.name ? &flags_.try_emplace(*vod.name, false).first->second : nullptr};
    texts_ += text;
  }
  void clear() {
    entries_.clear();
    flags_.clear();
  }
  // Room for entries of about `bytes` in all, so the texts never grow by
  // copying.
  void reserve(std::size_t bytes) { texts_.reserve(bytes); }
  // Each name of the page with its flag, to be set from the broker.
  std::unordered_map<std::string, bool>& flags() { return flags_; }

  // The answer: the entries in page order, each with its flag.
  std::string answer() const {
    std::string out;
    out.reserve(texts_.size() + entries_.size() * (kOpenTail.size() + 1) + 3);
    out += '[';
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out += ',';
      out.append(texts_, entries_[i].at, entries_[i].size);
      out += entries_[i].selling && *entries_[i].selling ? "true}}" : kOpenTail;
    }
    out += "]\n";
    return out;
  }

 private:
  static constexpr std::string_view kOpenTail = "false}}";
  struct Entry {
    std::size_t at = 0;
    std::size_t size = 0;
    const bool* selling = nullptr;  // into flags_, whose nodes stay put
  };
  std::vector<Entry> entries_;
  std::string texts_;
  std::unordered_map<std::string, bool> flags_;
};

// One build of the list's text, `expected` bytes long as far as is known.
std::string build_catalogue(const std::optional<std::string>& offset,
                            const std::optional<std::string>& limit, std::size_t expected) {
  // The page, read in one snapshot with the order it is cut from. Its
  // failures are answered only after the broker's: the broker text is
  // judged first, whatever the database holds.
  std::exception_ptr failure;
  PageText page(0);
  try {
    auto& session = media_session();
    std::optional<ReadSnapshot> snapshot;
    const Order order = page_order(session, snapshot);
    if (order->failure) std::rethrow_exception(order->failure);

    // Bounds of any size, cut as a slice cuts.
    const pytext::Whole first = offset ? pytext::Whole::parse(*offset) : 0;
    const std::optional<pytext::Whole> count =
        limit ? std::optional(pytext::Whole::parse(*limit)) : std::nullopt;
    if (order->untitled) {
      throw platform::pytext::TypeError(
          "'<' not supported between instances of 'NoneType' and 'str'");
    }
    const auto [start, end] =
        pytext::page_bounds(static_cast<long long>(order->entries.size()), first, count);
    const Page chosen = start < end ? Page(order->entries)
                                          .subspan(static_cast<std::size_t>(start),
                                                   static_cast<std::size_t>(end - start))
                                    : Page();
    page = PageText(chosen.size());
    page.reserve(std::min(expected, chosen.size() * 512));
    page_rows(session, chosen, order->table_rows,
              [&](std::size_t i, const Vod& vod) { page.add(i, vod, chosen[i].title); });
  } catch (...) {
    failure = std::current_exception();
    page.clear();
  }

  read_selling_flags(page.flags());
  if (failure) std::rethrow_exception(failure);
  return page.answer();
}

// Builds of pages, each holding its entries' texts and the answer made of
// them, with their names and flags. A page mostly waits for its share of a
// fetch of the flags: many run at once, within the answer budget.
SharedBuilds& builds() {
  static SharedBuilds shared(SharedBuilds::kMaxSlots, 3);
  return shared;
}

std::string build_key(const std::optional<std::string>& offset,
                      const std::optional<std::string>& limit) {
  auto part = [](const std::optional<std::string>& v) {
    return v ? std::to_string(v->size()) + ":" + *v : std::string("-");
  };
  return part(offset) + "|" + part(limit);
}

}  // namespace

Text catalogue(const std::optional<std::string>& offset, const std::optional<std::string>& limit) {
  // Before a first build: an entry for every vod of the page (no more than
  // a limit that is a whole number) at what an entry's text takes.
  auto guess = [&] {
    const auto vods = *media_session().scalar("SELECT count(*) FROM \"vod\"").as<long long>();
    auto entries = vods;
    try {
      const auto bound = limit ? pytext::Whole::parse(*limit).value() : std::nullopt;
      if (bound && *bound >= 0) entries = std::min(entries, *bound);
    } catch (const pytext::ValueError&) {  // the build answers it
    }
    return static_cast<std::size_t>(entries) * 256;
  };
  return builds().run(
      build_key(offset, limit),
      [&](std::size_t expected) { return build_catalogue(offset, limit, expected); }, guess);
}

}  // namespace qvn::vod::content_api::vods
