// The descriptive metadata of a vod (table `metadata`, class `MetadataVod`)
// and its import from the "metadata" object of an upstream record, together
// with the rows that hang off it: country of origin, provider, studio, cast,
// genres, directors (with their link rows) and commercial terms.
//
// The metadata object's keys: "id"; the columns in camel case
// ("originalTitle", "portugueseTitle", "portugueseTitleEpisode", "season",
// "episodeNumber", "category", "year", "boxOffice", "ranking",
// "originalLanguage", "ageRating", "synopsis", "synopsisSummary", "audio",
// "subtitled", "version"); the objects "nationSource" {id, initials},
// "provider" {id, name} and "studio" {id, name}; the lists "cast",
// "genres", "directors" (each entry {id, name}) and "saleTerms" (each
// {id, startDate, endDate, billingId, product, channel, charge}).
//
// Thread-safety: a row object belongs to the thread that fills it; add()
// works in the calling thread's session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities {

struct MetadataVod {
  std::optional<long long> id;  // the upstream id, or one the database gave
  std::optional<std::string> original_title;
  std::optional<std::string> portuguese_title;
  std::optional<std::string> portuguese_title_episode;
  std::optional<std::string> season;
  std::optional<std::string> episode_number;
  std::optional<std::string> category;
  std::optional<std::string> year;
  std::optional<std::string> box_office;
  std::optional<std::string> ranking;
  std::optional<std::string> original_language;
  std::optional<std::string> age_rating;
  std::optional<std::string> synopsis;
  std::optional<std::string> synopsis_summary;
  std::optional<std::string> audio;
  std::optional<std::string> subtitled;
  std::optional<std::string> version;
  std::optional<long long> id_nation_source;
  std::optional<long long> id_provider;
  std::optional<long long> id_studio;
  std::optional<long long> id_vod;

  // Stores the metadata of vod `vodId` from the record's "metadata" object
  // in the calling thread's session of `Database`, parents before children
  // so that every foreign key holds at each statement: country, provider
  // and studio; the metadata row; each cast member, genre and director with
  // its link; each commercial-terms row. Commits nothing.
  //
  // A key the object lacks reads as null; an absent or null nested object
  // or list is skipped. Numbers and truth values of text columns are stored
  // as their text. A vod keeps one metadata row: the row is stored by its
  // upstream "id" when the object has one, else it takes the place of the
  // vod's stored row; any other row of the vod is deleted with what hangs
  // off it. On a re-import, each list the object carries replaces the
  // links (or commercial terms) stored for the row. A stored row under the
  // upstream "id" that belongs to another vod (or to a vod while `vodId` is
  // null) is never taken over: std::runtime_error naming the metadata id
  // and both vods, before anything is written.
  //
  // A null `record` stores nothing. Throws pytext::TypeError for a record,
  // nested object or list of the wrong kind, std::invalid_argument for a
  // country, provider or studio without an id and for a link with a null
  // key, the entity operations' errors for their entries, and
  // platform::db::Error when a write fails; the session then holds the
  // writes made before the failure, for the caller to roll back.
  void add(const Json& record, platform::db::Database& Database, std::optional<long long> vodId);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<MetadataVod>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static MetadataVod from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace metadata {
// Idempotent: loads store_link, functions and every entity module the
// import uses, then declares the table.
void load();
}  // namespace metadata

}  // namespace qvn::vod::vod_entities
