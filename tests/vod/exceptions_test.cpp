// The package's error types: each caught by a handler for every error, none
// caught by a sibling's handler, each carrying its message unchanged.
#include "qvn/vod/exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace qvn::vod::exceptions {
namespace {

// Wraps a typed throw in a std::function so one vector can hold throws of seven different types.
// The message is captured by value, so the lambda does not depend on the caller's string.
template <typename E>
std::function<void()> thrower(const std::string& message) {
  return [message] { throw E(message); };
}

TEST(PackageErrors, EveryTypeIsAnOrdinaryErrorCarryingItsMessage) {
  const std::vector<std::function<void()>> throwers = {
      thrower<ProfileDoesNotExistExceptionError>("m1"),
      thrower<NoHaveWatchingTimeExceptionError>("m2"),
      thrower<VodAlreadyOnListExceptionError>("m3"),
      thrower<VodisNotOnListExceptionError>("m4"),
      thrower<NFSMountError>("m5"),
      thrower<NFSPeerError>("m6"),
      thrower<CommandExecutionError>("m7"),
  };
  // Index i pairs with message "m" + (i + 1): i = 0 must throw "m1" from
  // ProfileDoesNotExistExceptionError. The vector's order and the numbered messages have to stay
  // in step.
  for (std::size_t i = 0; i < throwers.size(); ++i) {
    try {
      throwers[i]();
      // A thrower that returns normally is reported here, and FAIL leaves the test body.
      FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
      // Reaching this handler for every entry shows each type is a std::exception that what()
      // returns unchanged.
      EXPECT_EQ(std::string(e.what()), "m" + std::to_string(i + 1));
    }
  }
}

// A mount error built from a command error's what() keeps the text verbatim, even though the two
// types are unrelated.
TEST(PackageErrors, MountErrorTakesOverTheCommandErrorsText) {
  const CommandExecutionError command("Erro ao executar o comando: sudo mount -o nfsvers=4,ro a b");
  const NFSMountError mount(command.what());
  EXPECT_STREQ(mount.what(), command.what());
}

TEST(PackageErrors, NoTypeCatchesASibling) {
  // The inner handler takes only NFSPeerError. Any other std::exception falls through to the outer
  // handler and yields false, so a sibling caught by the inner handler would show up as true.
  auto caught_as_peer_error = [](const std::function<void()>& f) {
    try {
      try {
        f();
      } catch (const NFSPeerError&) {
        return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  };
  EXPECT_TRUE(caught_as_peer_error(thrower<NFSPeerError>("x")));
  EXPECT_FALSE(caught_as_peer_error(thrower<NFSMountError>("x")));
  EXPECT_FALSE(caught_as_peer_error(thrower<CommandExecutionError>("x")));
  // Static counterpart of the runtime checks: neither type derives from the other, in either
  // direction. The extra parentheses keep the template's comma out of the macro's argument list.
  EXPECT_FALSE((std::is_base_of_v<CommandExecutionError, NFSMountError>));
  EXPECT_FALSE((std::is_base_of_v<NFSMountError, CommandExecutionError>));
}

}  // namespace
}  // namespace qvn::vod::exceptions
