// Request arguments as the resources declare them.
//
// Lookup: an argument with the default location is looked for in the JSON
// body, then the query string, then the form; the first place that carries
// the name wins, even when the JSON value there is null. An absent argument
// takes its default (null unless declared). Untyped (Str) arguments arrive
// as the str() text of the JSON value ("True", "3.0", "['a', 1]"); JSON null
// stays null. A missing required argument or a failed conversion throws
// BadRequest. A body that is absent or not JSON (a body counts as JSON only
// when sent as application/json or a +json type) reads as no body; a JSON
// body that is not an object carries no names. Query and form values are
// text already: Str keeps them, Int reads them by int()'s rules, Raw gives
// them as JSON text. A default is returned as declared, unconverted.
#pragma once

#include <string>
#include <vector>

#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

enum class Location { Default, Json, Args, Form };
enum class ArgType {
  Str,  // str() of the value
  Int,  // int() of the value
  Raw,  // the JSON value as it is
};

class RequestParser {
 public:
  // Declares an argument; returns *this so declarations chain.
  RequestParser& add_argument(std::string name, ArgType type = ArgType::Str, bool required = false,
                              Location location = Location::Default, Json default_value = nullptr);
  // An object holding every declared argument, in declaration order.
  // Throws BadRequest (400 {"message": {"<name>": "<reason>"}}) for a
  // missing required argument or a value Int cannot convert. Reads only
  // `request`; a parser may be shared by threads once built.
  Json parse_args(const Request& request) const;

 private:
  struct Argument {
    std::string name;
    ArgType type;
    bool required;
    Location location;
    Json default_value;
  };
  std::vector<Argument> arguments_;
};

}  // namespace qvn::platform::rest
