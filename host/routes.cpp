// The route table of the node's REST API. DELETE /vod/<vod_name>,
// DELETE /schedule/<vod_name> and PATCH /settings are fixed by the
// engine's own callers; the others are the host's choice.
#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace qvn::host {

void register_routes(platform::rest::Router& router) {
  using platform::rest::route;
  using platform::rest::shaped;
  using platform::rest::Verb;
  namespace api = vod::content_api;
  router.add(route<vod::engine_settings::Engine>("/engine"));
  router.add(route<vod::engine_settings::Backup>("/backup"));

  // Field maps are built once, here, and shape every answer of their handler.
  const auto schedule = api::Schedule::fields();
  const auto window = api::Schedules_configurations::fields();
  router.add(shaped(route<api::APISchedules>("/schedules"), schedule, {Verb::Post}));
  router.add(route<api::APIScheduleAll>("/schedules/all"));
  router.add(route<api::APISchedulesCleanup>("/schedules/cleanup"));
  router.add(route<api::APISchedulesCount>("/schedules/count"));
  router.add(shaped(route<api::APISchedulesQueue>("/schedules/queue"), schedule, {Verb::Get}));
  router.add(shaped(route<api::APISchedulesConfigurations>("/schedules/configurations"), window,
                    {Verb::Post}));
  router.add(shaped(route<api::APISchedule>("/schedule/<vod_name>"), schedule));
  router.add(route<api::APIVods>("/vods"));
  router.add(route<api::APIVodsCount>("/vods/count"));
  router.add(route<api::APIVodsByMultimedia>("/vods/multimedia/<id_multimedia>"));
  router.add(route<api::APIVodsVerifyUpdateAt>("/vods/verify/updated"));
  router.add(route<api::APIVodsVerifyAvailable>("/vods/verify/available"));
  router.add(route<api::APIVodsVerifyQuarantineAction>("/vods/quarantine/actions"));
  router.add(route<api::APIVodsProcessQuarantine>("/vods/quarantine/process"));
  router.add(route<api::APIVodsArtworkGaps>("/vods/artwork/gaps"));
  router.add(route<api::APIVodClouds>("/vods/cloud"));
  router.add(route<api::APIVod>("/vod/<vod_name>"));
  // The title-list store lives for the process; the first /files request fills it.
  if (!api::files::cache()) api::files::set_cache(std::make_shared<api::files::TitleListStore>());
  router.add(route<api::APIFiles>("/files"));
  router.add(route<api::APIFilesCount>("/files/count"));
  router.add(route<api::APIFileLocation>("/file_location"));
  router.add(route<api::APISettingsGeneric>("/settings"));
  router.add(route<api::APISettingsThreads>("/settings/threads"));
  router.add(route<api::APISettingsThreads>("/settings/threads/<key>"));
}

}  // namespace qvn::host
