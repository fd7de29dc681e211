// The engine settings module: the settings store with its command, the
// upstream catalogue URL builder and the engine set-up with backup.
#pragma once

#include "qvn/vod/engine_setup.hpp"
#include "qvn/vod/settings_store.hpp"
#include "qvn/vod/upstream_urls.hpp"
