#include "qvn/vod/content_api/resources.hpp"

#include <string>

#include "qvn/vod/content_api/frame.hpp"

namespace qvn::vod::content_api {

Response not_built(const char* resource) {
  return error_pair(501, std::string(resource) + " is not available in this build");
}

// Taken on the request thread and released by the worker thread, which a
// mutex does not allow; starts free.
platform::workers::JobLock APIScheduleAll::LOCK;

Response APISchedules::get(const Request&) { return not_built("APISchedules"); }
Response APISchedules::post(const Request&) { return not_built("APISchedules"); }
Response APISchedules::put(const Request&) { return not_built("APISchedules"); }
Response APISchedules::del(const Request&) { return not_built("APISchedules"); }
Response APISchedulesCleanup::del(const Request&) { return not_built("APISchedulesCleanup"); }
Response APISchedulesCount::get(const Request&) { return not_built("APISchedulesCount"); }
Response APISchedule::get(const Request&) { return not_built("APISchedule"); }
Response APISchedule::patch(const Request&) { return not_built("APISchedule"); }
Response APISchedule::del(const Request&) { return not_built("APISchedule"); }
Response APISchedulesConfigurations::get(const Request&) {
  return not_built("APISchedulesConfigurations");
}
Response APISchedulesConfigurations::post(const Request&) {
  return not_built("APISchedulesConfigurations");
}
Response APISchedulesQueue::get(const Request&) { return not_built("APISchedulesQueue"); }
Response APIVods::get(const Request&) { return not_built("APIVods"); }
Response APIVods::post(const Request&) { return not_built("APIVods"); }
Response APIVodsCount::get(const Request&) { return not_built("APIVodsCount"); }
Response APIVod::get(const Request&) { return not_built("APIVod"); }
Response APIVod::del(const Request&) { return not_built("APIVod"); }
Response APIVodsVerifyUpdateAt::get(const Request&) { return not_built("APIVodsVerifyUpdateAt"); }
Response APIVodsProcessQuarantine::get(const Request&) {
  return not_built("APIVodsProcessQuarantine");
}
Response APIVodsVerifyQuarantineAction::get(const Request&) {
  return not_built("APIVodsVerifyQuarantineAction");
}
Response APIVodsVerifyAvailable::get(const Request&) { return not_built("APIVodsVerifyAvailable"); }
Response APIVodClouds::post(const Request&) { return not_built("APIVodClouds"); }
Response APISettingsThreads::get(const Request&) { return not_built("APISettingsThreads"); }
Response APISettingsThreads::post(const Request&) { return not_built("APISettingsThreads"); }
Response APISettingsGeneric::get(const Request&) { return not_built("APISettingsGeneric"); }
Response APISettingsGeneric::patch(const Request&) { return not_built("APISettingsGeneric"); }
Response APIVodsArtworkGaps::get(const Request&) { return not_built("APIVodsArtworkGaps"); }
Response APIVodsByMultimedia::get(const Request&) { return not_built("APIVodsByMultimedia"); }

}  // namespace qvn::vod::content_api
