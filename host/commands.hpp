// The host's commands. Each returns the process exit status.
#pragma once

#include <string>

#include "platform/rest/server.hpp"

namespace qvn::host {

// A --listen value split into host and port.
struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;      // 0: an ephemeral port
};

// Reads "HOST:PORT" ("[::1]:PORT" for IPv6) whose host is loopback
// (127.0.0.0/8, ::1, localhost) and whose port is 0..65535. Throws
// std::invalid_argument "--listen must be HOST:PORT on a loopback address"
// otherwise.
ListenAddress parse_listen(const std::string& listen);

struct ServeOptions {
  std::string listen = "127.0.0.1:6000";
  std::size_t threads = 1024;          // request threads at most
  std::size_t answer_budget_mb = 512;  // answers held in memory at most, in MiB
  std::size_t idle_sessions = 4;       // database sessions kept open between requests
};

// Loads the modules, binds the database, creates the tables, registers the
// routes and serves until SIGINT/SIGTERM.
int serve(const ServeOptions& options);

// Creates the media database tables and indexes.
int migrate();

// `settings reload` / `settings iface|mode|origin VALUE`.
int settings(const std::string& action, const std::string* value);

// `content rebase`.
int content(const std::string& action);

// `nfs mount [PEER_ID]` / `nfs umount` / `nfs choose` / `nfs doctor`
// (host/nfs_commands.cpp).
int nfs(const std::string& action, const std::string* peer_id);

// Adds every route of the engine to `router`.
void register_routes(platform::rest::Router& router);

// Loads the engine's modules and binds the database (shared by serve and
// the commands that need the modules). Throws on a load failure.
void load_modules();

}  // namespace qvn::host
