// The content API's REST resources, one class per route, in the order the
// module declares them. Each has a handler for each of its verbs and no
// other (the REST layer answers 405 for the rest). The handlers live in
// their area files: schedules, files, vods, verification, cloud_settings.
//
// Thread-safety: a resource object serves one request on one thread; the
// bulk-job lock is process-wide.
#pragma once

#include "platform/rest/resource.hpp"
#include "platform/workers.hpp"

namespace qvn::vod::content_api {

using platform::rest::Request;
using platform::rest::Response;

// Schedules: list and create (GET, POST), re-wait and remove in bulk (PUT, DELETE).
class APISchedules : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response post(const Request& request) override;
  Response put(const Request& request) override;
  Response del(const Request& request) override;
};

// Bulk scheduling of every available title; holds the bulk-job lock.
class APIScheduleAll : public platform::rest::Resource {
 public:
  // The bulk-job lock: not reentrant; taken with try_acquire() by the bulk
  // scheduling and bulk deletion requests, whose worker holds the token and
  // releases it when it ends.
  static platform::workers::JobLock LOCK;

  Response post(const Request& request) override;
};

// Removes the schedules of one status.
class APISchedulesCleanup : public platform::rest::Resource {
 public:
  Response del(const Request& request) override;
};

// The number of schedules.
class APISchedulesCount : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// One schedule by vod name (route parameter `vod_name`).
class APISchedule : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response patch(const Request& request) override;
  Response del(const Request& request) override;
};

// The weekly download window.
class APISchedulesConfigurations : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response post(const Request& request) override;
};

// The download worker's next schedule.
class APISchedulesQueue : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// The vod catalogue; POST removes vods in bulk.
class APIVods : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response post(const Request& request) override;
};

// The number of stored vods.
class APIVodsCount : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// One vod by name (route parameter `vod_name`).
class APIVod : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response del(const Request& request) override;
};

// The downloadable-file list.
class APIFiles : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// The size of the downloadable-file list.
class APIFilesCount : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Compares update times with upstream.
class APIVodsVerifyUpdateAt : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Processes the quarantined vods.
class APIVodsProcessQuarantine : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Applies the quarantine actions upstream returns.
class APIVodsVerifyQuarantineAction : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Compares availability with upstream.
class APIVodsVerifyAvailable : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Imports titles from the vod cloud.
class APIVodClouds : public platform::rest::Resource {
 public:
  Response post(const Request& request) override;
};

// The download-thread setting (optional route parameter `key`).
class APISettingsThreads : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response post(const Request& request) override;
};

// Generic settings.
class APISettingsGeneric : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
  Response patch(const Request& request) override;
};

// File locations.
class APIFileLocation : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// Artwork gaps of the completed titles.
class APIVodsArtworkGaps : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

// The vods of one multimedia group (route parameter `id_multimedia`).
class APIVodsByMultimedia : public platform::rest::Resource {
 public:
  Response get(const Request& request) override;
};

}  // namespace qvn::vod::content_api
