/*
 * Fills SaleTerms rows from upstream commercial-terms objects and registers their table. add reads
 * each key through lookup and the column helpers. The two dates go through date_column, which
 * first tries the quick plain_date reader and falls back to pytext::strptime. The column mapping
 * is a function-local static built on first use, and load runs its setup once per process.
 */
#include "qvn/vod/vod_entities/sale_terms.hpp"

#include <date/date.h>

#include <mutex>

#include "qvn/vod/store_link.hpp"

namespace qvn::vod::vod_entities {

namespace {

// "YYYY-MM-DD" naming a real day, the form upstream sends, read without the
// general parser (which a whole catalogue import would spend its time in);
// nullopt for anything else, which the parser then accepts or refuses.
std::optional<TimePoint> plain_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int fields[3] = {0, 0, 0};
  // f counts the dashes already passed, so digits 0-3 build the year, 5-6 the month and 8-9 the
  // day; "1234-56-78" gives {1234, 56, 78}, which ok() then refuses.
  for (std::size_t i = 0, f = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      ++f;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    fields[f] = fields[f] * 10 + (text[i] - '0');
  }
  date::year_month_day day{date::year{fields[0]}, date::month{static_cast<unsigned>(fields[1])},
                           date::day{static_cast<unsigned>(fields[2])}};
  // Year 0000 and any month or day ok() rejects (month 0 or above 12, a day past the month's end,
  // leap years counted) are left to the general parser.
  if (fields[0] < 1 || !day.ok()) return std::nullopt;
  // The start of that day as sys_days counts it, with no zone applied.
  return TimePoint{date::sys_days{day}};
}

std::optional<TimePoint> date_column(const Json& value, const char* key) {
  // A null date stays null; a number, boolean, object or array raises TypeError naming the key.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw platform::pytext::TypeError(std::string(key) + " must be a date text, not " +
                                      platform::pytext::str(value));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto day = plain_date(text)) return day;
  // Whatever plain_date turned down, including a well-formed year 0000, is decided here by
  // strptime.
  return platform::pytext::strptime(text, "%Y-%m-%d");
}

}  // namespace

void SaleTerms::add(const Json& vodUcat, std::optional<long long> metadataId) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  start_date = date_column(lookup(vodUcat, "startDate"), "startDate");
  end_date = date_column(lookup(vodUcat, "endDate"), "endDate");
  billing_id = text_column(lookup(vodUcat, "billingId"));
  product = text_column(lookup(vodUcat, "product"));
  channel = text_column(lookup(vodUcat, "channel"));
  charge = text_column(lookup(vodUcat, "charge"));
  id_metadata = metadataId;
}

const platform::db::Mapping<SaleTerms>& SaleTerms::mapping() {
  using platform::db::column;
  static const platform::db::Mapping<SaleTerms> m(
      "sale_terms", {
                        column<&SaleTerms::id>("id", "INTEGER").key(),
                        column<&SaleTerms::start_date>("start_date", "DATETIME"),
                        column<&SaleTerms::end_date>("end_date", "DATETIME"),
                        column<&SaleTerms::billing_id>("billing_id", "VARCHAR"),
                        column<&SaleTerms::product>("product", "VARCHAR"),
                        column<&SaleTerms::channel>("channel", "VARCHAR"),
                        column<&SaleTerms::charge>("charge", "VARCHAR"),
                        // The metadata delete cascade and a metadata re-import
                        // look terms up by their owner.
                        column<&SaleTerms::id_metadata>("id_metadata", "INTEGER")
                            .references("metadata")
                            .indexed(),
                    });
  return m;
}

namespace sale_terms {
void load() {
  static std::once_flag once;
  // call_once makes concurrent callers wait for one run; if the lambda throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(SaleTerms::table());
  });
}
}  // namespace sale_terms

}  // namespace qvn::vod::vod_entities
