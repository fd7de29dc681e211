// The route table of the node's REST API.
#include "host/commands.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace qvn::host {

void register_routes(platform::rest::Router& router) {
  router.add(platform::rest::route<vod::engine_settings::Engine>("/engine"));
  router.add(platform::rest::route<vod::engine_settings::Backup>("/backup"));
}

}  // namespace qvn::host
