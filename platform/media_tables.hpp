// The tables of the media database, each declared once for every program
// that opens it: the engine maps its row structs onto them, and so does the
// storage switch-over tool, which links this layer only. Each carries its
// columns in table order with their types, keys, references and indexes.
//
// mapping() binds a row struct's members to the columns of one of these
// tables by name; the declaration (and so the DDL and the indexes) stays
// the table's. vod_mapping<R>() and its siblings bind every column of one
// table to the member of the same name.
//
// Thread-safety: the declarations are immutable, built on first use.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/mapping.hpp"
#include "platform/db/table.hpp"

namespace qvn::platform::media_tables {

const db::TableSpec& vod();
const db::TableSpec& subtitle();
const db::TableSpec& multimedia();
const db::TableSpec& metadata();
const db::TableSpec& file_location();
const db::TableSpec& settings();
const db::TableSpec& schedules();

// A member bound to the column `name` of a shared table.
template <auto Member>
auto member(std::string name) {
  return db::column<Member>(std::move(name), "");
}

// The mapping of a row struct onto `table`: each column bound to exactly
// one member, in table order, declared as the table declares it. Throws
// std::invalid_argument naming the table and the column when a column has
// no member or a member names no column.
template <class R>
db::Mapping<R> mapping(const db::TableSpec& table, std::vector<db::Column<R>> members) {
  std::vector<db::Column<R>> columns;
  columns.reserve(table.columns.size());
  for (const auto& spec : table.columns) {
    auto bound = std::find_if(members.begin(), members.end(),
                              [&](const db::Column<R>& m) { return m.spec.name == spec.name; });
    if (bound == members.end()) {
      throw std::invalid_argument("table " + table.name + ": no member for column " + spec.name);
    }
    columns.push_back(*bound);
    columns.back().spec = spec;
  }
  if (members.size() != columns.size()) {
    for (const auto& m : members) {
      const bool known =
          std::any_of(table.columns.begin(), table.columns.end(),
                      [&](const db::ColumnSpec& c) { return c.name == m.spec.name; });
      if (!known) {
        throw std::invalid_argument("table " + table.name + " has no column " + m.spec.name);
      }
    }
    throw std::invalid_argument("table " + table.name + ": a column is bound twice");
  }
  return db::Mapping<R>(table.name, std::move(columns),
                        {.bind = table.bind, .extend_existing = table.extend_existing});
}

// The mappings of a row struct whose members carry the names of the
// table's columns: the engine's rows and the switch-over tool's rows are
// different structs over the same tables, bound the one way.

template <class R>
db::Mapping<R> vod_mapping() {
  return mapping<R>(vod(), {
                               member<&R::id>("id"),
                               member<&R::name>("name"),
                               member<&R::path>("path"),
                               member<&R::created_at>("created_at"),
                               member<&R::updated_at>("updated_at"),
                               member<&R::size>("size"),
                               member<&R::quarantine>("quarantine"),
                               member<&R::video_duration>("video_duration"),
                               member<&R::available>("available"),
                               member<&R::id_multimedia>("id_multimedia"),
                           });
}

template <class R>
db::Mapping<R> subtitle_mapping() {
  return mapping<R>(subtitle(), {
                                    member<&R::id>("id"),
                                    member<&R::name>("name"),
                                    member<&R::language>("language"),
                                    member<&R::type>("type"),
                                    member<&R::id_vod>("id_vod"),
                                });
}

template <class R>
db::Mapping<R> multimedia_mapping() {
  return mapping<R>(multimedia(),
                    {member<&R::id>("id"), member<&R::original_title>("original_title")});
}

template <class R>
db::Mapping<R> metadata_mapping() {
  return mapping<R>(metadata(),
                    {
                        member<&R::id>("id"),
                        member<&R::original_title>("original_title"),
                        member<&R::portuguese_title>("portuguese_title"),
                        member<&R::portuguese_title_episode>("portuguese_title_episode"),
                        member<&R::season>("season"),
                        member<&R::episode_number>("episode_number"),
                        member<&R::category>("category"),
                        member<&R::year>("year"),
                        member<&R::box_office>("box_office"),
                        member<&R::ranking>("ranking"),
                        member<&R::original_language>("original_language"),
                        member<&R::age_rating>("age_rating"),
                        member<&R::synopsis>("synopsis"),
                        member<&R::synopsis_summary>("synopsis_summary"),
                        member<&R::audio>("audio"),
                        member<&R::subtitled>("subtitled"),
                        member<&R::version>("version"),
                        member<&R::id_nation_source>("id_nation_source"),
                        member<&R::id_provider>("id_provider"),
                        member<&R::id_studio>("id_studio"),
                        member<&R::id_vod>("id_vod"),
                    });
}

template <class R>
db::Mapping<R> file_location_mapping() {
  return mapping<R>(file_location(), {
                                         member<&R::id>("id"),
                                         member<&R::vod_id>("vod_id"),
                                         member<&R::location>("location"),
                                     });
}

template <class R>
db::Mapping<R> settings_mapping() {
  return mapping<R>(settings(), {member<&R::key>("key"), member<&R::value>("value")});
}

template <class R>
db::Mapping<R> schedules_mapping() {
  return mapping<R>(schedules(), {
                                     member<&R::id>("id"),
                                     member<&R::vod_id>("vod_id"),
                                     member<&R::title_metadata>("title_metadata"),
                                     member<&R::start_datetime>("start_datetime"),
                                     member<&R::end_datetime>("end_datetime"),
                                     member<&R::status>("status"),
                                     member<&R::alert_message>("alert_message"),
                                     member<&R::download_type>("download_type"),
                                 });
}

}  // namespace qvn::platform::media_tables
