// Commercial terms of a title (table `sale_terms`): start and end dates, a
// billing id, a product, a channel and a charge, each row owned by one
// metadata row through `id_metadata` (deleted with it).
//
// Thread-safety: a row object belongs to the thread that fills it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities {

struct SaleTerms {
  std::optional<long long> id;  // the upstream id
  std::optional<TimePoint> start_date;  // the day at 00:00:00, no zone
  std::optional<TimePoint> end_date;
  std::optional<std::string> billing_id;
  std::optional<std::string> product;
  std::optional<std::string> channel;
  std::optional<std::string> charge;
  std::optional<long long> id_metadata;

  // Fills this row from one commercial-terms object: "id" (integer
  // conversion, null kept), "startDate" and "endDate" (null, or a calendar
  // date "%Y-%m-%d" with nothing before or after), "billingId", "product",
  // "channel", "charge", then `id_metadata` = metadataId unchanged. The two
  // dates are not compared. No session is touched. Throws the conversion's
  // error for a bad "id" (nothing changed), pytext::ValueError for a date
  // text that is not a valid calendar date in that form, pytext::TypeError
  // for a date that is neither null nor text, KeyError for a missing key;
  // columns set before a failure keep their new values.
  void add(const Json& vodUcat, std::optional<long long> metadataId);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<SaleTerms>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static SaleTerms from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace sale_terms {
// Idempotent: loads store_link and functions, then declares the table.
void load();
}  // namespace sale_terms

}  // namespace qvn::vod::vod_entities
