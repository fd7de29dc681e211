// The error types are header-only; this unit keeps the module's place in
// the package layout.
#include "qvn/vod/exceptions.hpp"
