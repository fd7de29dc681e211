/*
 * Converts each mapped value by its FieldKind. shape() shapes a list item by item, and the
 * Response overload replaces a JSON answer's body with its shaped form.
 */
#include "platform/rest/field_map.hpp"

#include "platform/pytext.hpp"

namespace qvn::platform::rest {
namespace {

Json shape_field(const Json* value, FieldKind kind) {
  // A missing key and an explicit JSON null are treated alike.
  const bool absent = value == nullptr || value->is_null();
  switch (kind) {
    case FieldKind::Text:
      if (absent) return nullptr;
      return value->is_string() ? *value : Json(pytext::str(*value));
    case FieldKind::DateTime:
      if (absent) return nullptr;
      if (!value->is_string()) {
        throw pytext::TypeError("a date-time field needs a stored date-time text, got " +
                                pytext::repr(*value));
      }
      return pytext::rfc822(pytext::parse_db_datetime(value->get_ref<const std::string&>()));
    case FieldKind::Integer:
      if (absent) return 0;
      return pytext::to_int(*value);
  }
  return nullptr;
}

Json shape_object(const Json& body, const FieldMap& map) {
  Json out = Json::object();
  for (const auto& [key, kind] : map) {
    const Json* value = nullptr;
    // A body that is not an object leaves every value null, so each key is shaped as missing.
    if (body.is_object()) {
      auto it = body.find(key);
      if (it != body.end()) value = &*it;
    }
    out[key] = shape_field(value, kind);
  }
  return out;
}

}  // namespace

Json shape(const Json& body, const FieldMap& map) {
  if (body.is_array()) {
    Json list = Json::array();
    for (const Json& item : body) list.push_back(shape_object(item, map));
    return list;
  }
  return shape_object(body, map);
}

Response shape(Response response, const FieldMap& map) {
  if (response.is_raw) return response;
  // An empty body becomes null, which yields an object with every key. The content type is set to
  // JSON either way.
  response.body = shape(response.body.value_or(Json(nullptr)), map);
  response.content_type = "application/json";
  return response;
}

}  // namespace qvn::platform::rest
