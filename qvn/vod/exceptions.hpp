// The package's own error types.
//
// Each derives directly from std::runtime_error, so a handler for every
// ordinary failure (std::exception) takes them too, and none derives from
// another: catching one never catches a sibling. A type carries only its
// message, and its text is that message unchanged.
#pragma once

#include <stdexcept>

namespace qvn::vod::exceptions {

class ProfileDoesNotExistExceptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NoHaveWatchingTimeExceptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VodAlreadyOnListExceptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VodisNotOnListExceptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mounting of an NFS share failed. Made from the failed command's
// error, whose text it takes over: NFSMountError(error.what()).
class NFSMountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No NFS peer can be determined.
class NFSPeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A system command that the NFS module runs ended in failure.
class CommandExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qvn::vod::exceptions
