#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities::link_bond {

using platform::db::quote_identifier;
using platform::db::TableSpec;

void fill_id_and_text(const Json& object, const char* text_key, std::optional<long long>& id,
                      std::optional<std::string>& text) {
  id = applyFunctionIfNotNull(as_int, lookup(object, "id"));
  text = text_column(lookup(object, text_key));
}

TableSpec entity_table(const char* name, const char* text_column) {
  return TableSpec{
      .name = name,
      .columns = {"id", text_column},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS " + quote_identifier(name) + " (\"id\" INTEGER, " +
             quote_identifier(text_column) + " VARCHAR, PRIMARY KEY (\"id\"))",
  };
}

TableSpec link_table(const char* name, const char* entity_column, const char* entity_table) {
  const std::string column = quote_identifier(entity_column);
  return TableSpec{
      .name = name,
      .columns = {"id_metadata", entity_column},
      .primary_key = {"id_metadata", entity_column},
      .ddl = "CREATE TABLE IF NOT EXISTS " + quote_identifier(name) + " (\"id_metadata\" INTEGER, " +
             column + " INTEGER, PRIMARY KEY (\"id_metadata\", " + column + "), " +
             "FOREIGN KEY (\"id_metadata\") REFERENCES \"metadata\" (\"id\") ON DELETE CASCADE, " +
             "FOREIGN KEY (" + column + ") REFERENCES " + quote_identifier(entity_table) +
             " (\"id\") ON DELETE CASCADE)",
      .depends_on = {"metadata", entity_table},
      .extend_existing = true,
  };
}

void require_keys(const char* kind, std::optional<long long> metadataId,
                  std::optional<long long> entityId) {
  if (metadataId && entityId) return;
  throw std::invalid_argument(std::string("cannot link ") + kind + " " +
                              (entityId ? std::to_string(*entityId) : "None") + " to metadata " +
                              (metadataId ? std::to_string(*metadataId) : "None") +
                              ": a key is null");
}

}  // namespace qvn::vod::vod_entities::link_bond
