// `vodnode nfs ...`: the vod cloud mount commands and the diagnostic report.
#include <iostream>
#include <stdexcept>

#include "host/commands.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/mount_doctor.hpp"
#include "qvn/vod/nfs.hpp"

namespace qvn::host {
namespace {

// The listed record of peer `text`, for a mount chosen on the command line.
vod::nfs::Json listed_peer(const std::string& text) {
  // The text must parse as a whole number. Any exception from to_int is replaced by a PEER_ID
  // message quoting the raw text.
  long long id = 0;
  try {
    id = platform::pytext::to_int(text);
  } catch (const std::exception&) {
    throw std::invalid_argument("PEER_ID must be a whole number, not '" + text + "'");
  }
  const vod::nfs::Json peers = vod::nfs::get_available_peers();
  // A peer matches only when the list is an array and an entry is an object whose "id" equals the
  // parsed number. Entries lacking an id, or a list of another type, fall through to the
  // not-in-list error.
  if (peers.is_array())
    for (const auto& peer : peers)
      if (peer.is_object() && peer.contains("id") && peer.at("id") == vod::nfs::Json(id))
        return peer;
  throw std::invalid_argument("peer " + std::to_string(id) + " is not in the peer list");
}

}  // namespace

int nfs(const std::string& action, const std::string* peer_id) {
  try {
    // Repeats the check main makes, so any other caller passing a PEER_ID with another action also
    // gets status 1.
    if (peer_id && action != "mount")
      throw std::invalid_argument("only 'nfs mount' takes a PEER_ID");
    if (action == "mount") {
      // Without a PEER_ID the mount gets a default-constructed Json. With one, the peer is looked
      // up first, so a bad id fails before anything is mounted.
      vod::nfs::mount_nfs_client(peer_id ? listed_peer(*peer_id) : vod::nfs::Json());
    } else if (action == "umount") {
      vod::nfs::umount_nfs_client();
    } else if (action == "choose") {
      std::string why;
      // A false return leaves the reason in why, and it is rethrown so it prints with the nfs
      // prefix.
      if (!vod::nfs::set_nfs_peer(std::cin, &why)) throw std::runtime_error(why);
    } else if (action == "doctor") {
      vod::mount_doctor::mount_doctor();
    } else {
      throw std::invalid_argument("unknown nfs action '" + action + "'");
    }
  } catch (const std::exception& e) {
    // Every failure, including those thrown by the engine calls, prints as one stderr line and
    // exits with status 1.
    std::cerr << "vodnode nfs: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qvn::host
