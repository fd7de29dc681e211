#include "qvn/vod/content_api/resources.hpp"

namespace qvn::vod::content_api {

// Taken on the request thread and released by the worker thread, which a
// mutex does not allow; starts free.
platform::workers::JobLock APIScheduleAll::LOCK;

}  // namespace qvn::vod::content_api
