// The bodies that the catalogue entity modules share and that differ only in
// names: filling a row of an {id, one text column} table from an upstream
// object, declaring such a table or a metadata link table, and an entity's
// `bond`, which merges the link naming it into the caller's session. Each
// table keeps its own module and public names; these are their insides.
//
// Thread-safety: the functions keep no state; bond_to_metadata works in the
// calling thread's session.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities::link_bond {

// Fills `id` from "id" through the integer conversion (null kept), then
// `text` from `text_key` through text_column. Throws the conversion's error
// for a bad "id" (nothing changed), KeyError for a missing key (`id` keeps
// its new value when "id" was there), pytext::TypeError for an object that
// is no mapping.
void fill_id_and_text(const Json& object, const char* text_key, std::optional<long long>& id,
                      std::optional<std::string>& text);

// An entity table: "id" INTEGER as primary key, then `text_column`
// VARCHAR, both nullable, no foreign key.
template <auto Id, auto Text>
auto entity_mapping(const char* name, const char* text_column) {
  using platform::db::column;
  using Row = typename platform::db::detail::member_of<decltype(Id)>::Class;
  return platform::db::Mapping<Row>(name, {
                                              column<Id>("id", "INTEGER").key(),
                                              column<Text>(text_column, "VARCHAR"),
                                          });
}

// A link table `name` (declared extend-existing): "id_metadata" referring to
// metadata.id and `entity_column` referring to `entity_table`.id, both ON
// DELETE CASCADE; the pair is the primary key and the whole row.
template <auto Metadata, auto Entity>
auto link_mapping(const char* name, const char* entity_column, const char* entity_table) {
  using platform::db::column;
  using Row = typename platform::db::detail::member_of<decltype(Metadata)>::Class;
  return platform::db::Mapping<Row>(
      name,
      {
          column<Metadata>("id_metadata", "INTEGER").key().references("metadata"),
          column<Entity>(entity_column, "INTEGER").key().references(entity_table),
      },
      {.extend_existing = true});
}

// Throws std::invalid_argument naming `kind` and both keys when either is
// null: a link with a null key never matches a stored one, so such rows
// would pile up.
void require_keys(const char* kind, std::optional<long long> metadataId,
                  std::optional<long long> entityId);

// An entity's bond: a new `Link` row keyed (metadataId, entityId), merged
// into `database`'s session of the calling thread; the entity row itself is
// not merged and nothing is committed. Throws what require_keys throws, and
// platform::db::Error when the write fails (a key naming no stored row).
template <class Link>
void bond_to_metadata(const char* kind, std::optional<long long> metadataId,
                      std::optional<long long> entityId, platform::db::Database& database) {
  require_keys(kind, metadataId, entityId);
  Link link;
  link.bond(metadataId, entityId);
  database.session().merge(link);
}

}  // namespace qvn::vod::vod_entities::link_bond
