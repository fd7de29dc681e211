/*
 * Runs the content API's one-time load, hands the command handler's "rebase" action to
 * media_rebase, and sends the rebase notice between two warnings. load() checks `done` with the
 * lock and without it, so concurrent first calls run the steps once. `done` is set only after
 * every step has returned, so a step that throws leaves it false and a later call starts over.
 */
#include "qvn/vod/content_api/frame.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/console.hpp"
#include "qvn/vod/artwork_gaps.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/metadata.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace {
std::mutex load_mu;
std::atomic<bool> done{false};
}  // namespace

void load() {
  if (done.load()) return;
  std::lock_guard lock(load_mu);
  // Checked again under the lock: a caller that waited while another thread finished the load
  // returns here without repeating any step.
  if (done.load()) return;
  engine_settings::load();
  store_link::load();
  broker_setup::load();
  artwork_gaps::load();
  vod_entities::metadata::load();
  vod_entities::vod::load();
  schema::load();
  done.store(true);
}

bool loaded() { return done.load(); }

void cli(const nlohmann::ordered_json& kwargs) {
  if (!kwargs.is_object() || !kwargs.contains("action")) throw std::out_of_range("'action'");
  const auto& action = kwargs.at("action");
  if (action.is_string() && action.get<std::string>() == "rebase") media_rebase();
}

void media_rebase() {
  platform::console::warning("requesting rebasing...");
  outbound::post_rebase_notice();
  platform::console::warning("rebase requested");
}

}  // namespace qvn::vod::content_api
