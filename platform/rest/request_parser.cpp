/*
 * Finds each declared argument in a request and converts it to its declared type. look_up picks
 * the source: a set location reads only that place, while the default location tries the JSON
 * object, then the query string, then the form, and stops at the first that has the name.
 * parse_args walks the arguments in declaration order and builds the result object. It throws
 * BadRequest for a missing required argument or a failed Int conversion.
 */
#include "platform/rest/request_parser.hpp"

#include <initializer_list>

#include "platform/pytext.hpp"

namespace qvn::platform::rest {
namespace {

// Where a value was found: JSON values keep their type, query and form
// values are always text.
struct Found {
  bool from_json = false;
  Json value;
};

std::optional<std::string> first_field(
    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    // With repeated names the first occurrence wins, so ?a=1&a=2 gives "1".
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<Found> look_up(const Request& request, const std::string& name, Location place) {
  switch (place) {
    case Location::Json:
      if (request.json && request.json->is_object()) {
        auto it = request.json->find(name);
        // from_json is true here, so Str later formats the value with str() instead of reading it
        // as a string.
        if (it != request.json->end()) return Found{true, *it};
      }
      return std::nullopt;
    case Location::Args:
      if (auto v = first_field(request.query, name)) return Found{false, Json(*v)};
      return std::nullopt;
    case Location::Form:
      if (auto v = first_field(request.form, name)) return Found{false, Json(*v)};
      return std::nullopt;
    case Location::Default:
      break;
  }
  // Each recursive call passes a set location and returns from the switch, so the recursion is
  // only one level deep.
  for (Location l : {Location::Json, Location::Args, Location::Form}) {
    if (auto found = look_up(request, name, l)) return found;
  }
  return std::nullopt;
}

const char* friendly_location(Location location) {
  switch (location) {
    case Location::Json:
      return "the JSON body";
    case Location::Args:
      return "the query string";
    case Location::Form:
      return "the post body";
    case Location::Default:
      break;
  }
  return "the JSON body or the post body or the query string";
}

}  // namespace

RequestParser& RequestParser::add_argument(std::string name, ArgType type, bool required,
                                           Location location, Json default_value) {
  arguments_.push_back(
      Argument{std::move(name), type, required, location, std::move(default_value)});
  return *this;
}

Json RequestParser::parse_args(const Request& request) const {
  Json args = Json::object();
  for (const Argument& arg : arguments_) {
    std::optional<Found> found = look_up(request, arg.name, arg.location);
    if (!found) {
      if (arg.required) {
        throw BadRequest(arg.name, std::string("Missing required parameter in ") +
                                       friendly_location(arg.location));
      }
      // The default is stored as declared, with no type conversion and no null check.
      args[arg.name] = arg.default_value;
      continue;
    }
    // A JSON null is a value that was given: it stays null whatever the type.
    if (found->value.is_null()) {
      args[arg.name] = nullptr;
      continue;
    }
    switch (arg.type) {
      case ArgType::Str:
        args[arg.name] =
            found->from_json ? pytext::str(found->value) : found->value.get<std::string>();
        break;
      case ArgType::Int:
        try {
          args[arg.name] =
              found->from_json
                  ? pytext::to_int(found->value)
                  : pytext::to_int(std::string_view(found->value.get_ref<const std::string&>()));
        } catch (const pytext::ValueError& e) {
          // Both pytext exception kinds become the same 400, with the pytext message as the
          // reason.
          throw BadRequest(arg.name, e.what());
        } catch (const pytext::TypeError& e) {
          throw BadRequest(arg.name, e.what());
        }
        break;
      case ArgType::Raw:
        args[arg.name] = std::move(found->value);
        break;
    }
  }
  return args;
}

}  // namespace qvn::platform::rest
