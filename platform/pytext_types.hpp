// The value type and the two error kinds shared by the pytext units.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qvn::platform::pytext {

using Json = nlohmann::ordered_json;

// A value of the wrong kind (int() of a list, a literal that is not a list...).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A value of the right kind that cannot be converted ("12.5" to int...).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qvn::platform::pytext
