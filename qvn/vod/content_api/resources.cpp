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

Response APIScheduleAll::post(const Request&) { return not_built("APIScheduleAll"); }
Response APIFiles::get(const Request&) { return not_built("APIFiles"); }
Response APIFilesCount::get(const Request&) { return not_built("APIFilesCount"); }
Response APIFileLocation::get(const Request&) { return not_built("APIFileLocation"); }

}  // namespace qvn::vod::content_api
