/*
 * Implements a thread-safe pool of hiredis connections. Each call borrows a context from a
 * mutex-guarded idle stack, sends argument vectors, copies the reply tree into Reply and gives the
 * context back. Idle contexts showing an error or unread data are dropped when borrowed. A pooled
 * context that loses its connection mid-send gets one retry on a fresh one. Error replies,
 * including nested ones, become Error only after the context is returned, and every message has
 * the password masked. read_in_pieces pairs WATCH, GETRANGE and MULTI/EXEC so that all pieces of
 * one run come from one stored value.
 */
#include "platform/redis.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/signals.hpp"

namespace qvn::platform::redis {
namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Copies recursively, one Reply per node. Error, nil and any other reply type become Nil, so
// errors are found with find_error, not by kind.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::Nil;
      break;
  }
  return out;
}

// An error reply nested in an array (MULTI/EXEC) is reported like a top-level one.
const redisReply* find_error(const redisReply* r) {
  // Depth-first, so the first error in element order is the one reported.
  if (r->type == REDIS_REPLY_ERROR) return r;
  if (r->type == REDIS_REPLY_ARRAY)
    for (std::size_t i = 0; i < r->elements; ++i)
      if (const redisReply* e = find_error(r->element[i])) return e;
  return nullptr;
}

// A context whose socket is readable while idle has either been closed by
// the server (EOF) or holds data nobody asked for: either way it is unusable.
bool looks_stale(const redisContext* c) {
  if (c->err) return true;
  pollfd p{c->fd, POLLIN, 0};
  // A zero timeout makes poll return at once; n is 1 for readable data or hangup and -1 on
  // failure, and both count as stale.
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

bool connection_lost(const redisContext* c) {
  // Only I/O and EOF losses justify a resend; protocol and other errors are never retried.
  return c->err == REDIS_ERR_IO || c->err == REDIS_ERR_EOF;
}

}  // namespace

// mu guards only the idle stack; a borrowed context is used outside the lock by exactly one
// caller.
struct Pool::Impl {
  std::mutex mu;
  std::vector<Context> idle;

  // An idle connection the server has not closed, or a new one; the flag
  // tells whether it was pooled.
  std::pair<Context, bool> borrow(const Config& config, const std::string& where);
  void give_back(Context c, std::size_t max_idle);
};

// Opens no connection; the first command does.
Pool::Pool(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Pool::~Pool() = default;

namespace {

// Replaces the password wherever it might appear in a text meant for logs.
std::string scrub(std::string text, const std::string& password) {
  // An empty password would match at every position, so nothing is masked.
  if (password.empty()) return text;
  // The search resumes just past the inserted mask. With password "pw", "a pw b" becomes "a ***
  // b", and the next search starts at index 5.
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + 3))
    text.replace(at, password.size(), "***");
  return text;
}

ReplyPtr send_argv(redisContext* c, const std::vector<std::string>& argv) {
  // Pointers and explicit lengths into argv's strings keep arguments binary-safe (spaces, NUL
  // bytes), so argv must outlive the call.
  std::vector<const char*> args;
  std::vector<std::size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  signals::SigpipeGuard guard;  // a peer gone away must not end the process
  // A null result means a connection-level failure whose cause is left in c->err and c->errstr.
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
}

}  // namespace

namespace {

Context open_context(const Config& config, const std::string& where) {
  // A null context only means allocation failed; a refused connection shows up in c->err instead.
  Context c(redisConnect(config.host.c_str(), config.port));
  if (!c) throw Error("redis " + where + ": cannot allocate a connection");
  if (c->err)
    throw Error(scrub("redis " + where + ": connect failed: " + c->errstr, config.password));
  // A null reply reports the context's error text, an error reply its own text; both are masked
  // because the messages may echo the password.
  auto handshake = [&](const std::vector<std::string>& cmd, const char* what) {
    ReplyPtr r = send_argv(c.get(), cmd);
    if (!r)
      throw Error(scrub("redis " + where + ": " + what + " failed: " + c->errstr, config.password));
    if (r->type == REDIS_REPLY_ERROR)
      throw Error(scrub("redis " + where + ": " + what + " failed: " + std::string(r->str, r->len),
                        config.password));
  };
  // AUTH comes before SELECT because a server requiring a password refuses SELECT until
  // authenticated; db 0 is the server default and needs no SELECT.
  if (!config.password.empty()) handshake({"AUTH", config.password}, "AUTH");
  if (config.db != 0) handshake({"SELECT", std::to_string(config.db)}, "SELECT");
  return c;
}

// Sends every command before reading any reply: one round trip. Answers the
// replies in order, or an empty vector when the connection failed.
std::vector<ReplyPtr> send_pipelined(redisContext* c,
                                     const std::vector<std::vector<std::string>>& commands) {
  signals::SigpipeGuard guard;
  // Appended commands are only buffered; the first redisGetReply flushes them all.
  for (const auto& argv : commands) {
    std::vector<const char*> args;
    std::vector<std::size_t> lens;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()) !=
        REDIS_OK)
      return {};
  }
  std::vector<ReplyPtr> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // A failure partway discards replies already read, so the caller cannot tell how many commands
    // ran.
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return {};
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

}  // namespace

std::pair<Context, bool> Pool::Impl::borrow(const Config& config, const std::string& where) {
  {
    std::lock_guard lock(mu);
    // Stale contexts are freed as each popped Context leaves scope.
    while (!idle.empty()) {
      Context c = std::move(idle.back());
      idle.pop_back();
      if (!looks_stale(c.get())) return {std::move(c), true};
    }
  }
  // Connecting happens outside the lock so a slow connect does not block other borrowers.
  return {open_context(config, where), false};
}

void Pool::Impl::give_back(Context c, std::size_t max_idle) {
  std::lock_guard lock(mu);
  // Past max_idle the context is freed when c leaves scope; max_idle 0 never pools.
  if (idle.size() < max_idle) idle.push_back(std::move(c));
}

Reply Pool::command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("redis: empty command");
  const std::string where = config_.host + ":" + std::to_string(config_.port);

  // Borrow an idle connection, dropping any the server has closed meanwhile.
  auto [ctx, reused] = impl_->borrow(config_, where);
  ReplyPtr reply = send_argv(ctx.get(), argv);
  // Only a reused context is retried; a fresh one that fails throws at once.
  if (!reply && reused && connection_lost(ctx.get())) {
    // The server dropped a pooled connection between the staleness check and
    // the command: one retry on a fresh connection.
    ctx = open_context(config_, where);
    reply = send_argv(ctx.get(), argv);
  }
  // The context is freed, not pooled, when the throw unwinds ctx.
  if (!reply) {
    // A context without a reply is unusable; it is freed, not pooled.
    throw Error(
        scrub("redis " + where + ": " + argv[0] + " failed: " + ctx->errstr, config_.password));
  }

  // The reply is converted and its error text copied before the reply is freed, and the context is
  // returned even on an error reply, since the connection itself is still in sync.
  Reply out = convert(reply.get());
  const redisReply* err = find_error(reply.get());
  std::string err_text = err ? std::string(err->str, err->len) : std::string();
  reply.reset();
  impl_->give_back(std::move(ctx), config_.max_idle);
  if (err) throw Error(scrub(err_text, config_.password));
  return out;
}

std::vector<Reply> Pool::pipeline(const std::vector<std::vector<std::string>>& commands) {
  // No connection is borrowed for an empty list.
  if (commands.empty()) return {};
  for (const auto& argv : commands)
    if (argv.empty()) throw Error("redis: empty command");
  const std::string where = config_.host + ":" + std::to_string(config_.port);

  auto [ctx, reused] = impl_->borrow(config_, where);
  std::vector<ReplyPtr> replies = send_pipelined(ctx.get(), commands);
  if (replies.empty() && reused && connection_lost(ctx.get())) {
    ctx = open_context(config_, where);
    replies = send_pipelined(ctx.get(), commands);
  }
  if (replies.empty())
    throw Error(
        scrub("redis " + where + ": pipeline of " + commands.front()[0] + " failed: " + ctx->errstr,
              config_.password));

  std::vector<Reply> out;
  out.reserve(replies.size());
  std::optional<std::string> err_text;  // the first error reply's
  // Every reply is converted even after an error, keeping all replies in the result while only the
  // first error's text is kept.
  for (const auto& reply : replies) {
    if (const redisReply* err = find_error(reply.get()); err && !err_text)
      err_text = std::string(err->str, err->len);
    out.push_back(convert(reply.get()));
  }
  replies.clear();
  impl_->give_back(std::move(ctx), config_.max_idle);
  if (err_text) throw Error(scrub(*err_text, config_.password));
  return out;
}

std::optional<std::string> Pool::get(const std::string& key) {
  Reply r = command({"GET", key});
  if (r.kind == Reply::Kind::Nil) return std::nullopt;
  return std::move(r.text);
}

bool Pool::read_in_pieces(const std::string& key, std::size_t piece,
                          const std::function<void(const NextPiece&)>& read) {
  // A piece of 0 would make last fall below offset, so it is raised to 1.
  piece = std::max<std::size_t>(piece, 1);
  const std::string where = config_.host + ":" + std::to_string(config_.port);
  // Failure texts name GET: to the caller this is one read of the value.
  auto failed = [&](redisContext* c) {
    return Error(scrub("redis " + where + ": GET failed: " + c->errstr, config_.password));
  };
  auto error_of = [&](const redisReply* r) {
    const redisReply* err = find_error(r);
    return err ? std::optional<Error>(
                     Error(scrub(std::string(err->str, err->len), config_.password)))
               : std::nullopt;
  };

  constexpr int kWatchedRuns = 3;
  for (int run = 0; run < kWatchedRuns; ++run) {
    auto [ctx, reused] = impl_->borrow(config_, where);
    const std::vector<std::vector<std::string>> start = {
        {"WATCH", key}, {"EXISTS", key}, {"STRLEN", key}};
    // Replies come back in order: WATCH, EXISTS at index 1, STRLEN at index 2.
    std::vector<ReplyPtr> replies = send_pipelined(ctx.get(), start);
    if (replies.empty() && reused && connection_lost(ctx.get())) {
      ctx = open_context(config_, where);
      replies = send_pipelined(ctx.get(), start);
    }
    // Throwing here frees the context, which may still be watching, instead of pooling it.
    if (replies.empty()) throw failed(ctx.get());
    // A connection left watching is dropped, never pooled.
    for (const auto& r : replies)
      if (auto e = error_of(r.get())) throw *e;
    // UNWATCH leaves the pooled context with no watch; if it fails the context is freed.
    if (replies[1]->integer == 0) {
      ReplyPtr done = send_argv(ctx.get(), {"UNWATCH"});
      if (done && done->type != REDIS_REPLY_ERROR)
        impl_->give_back(std::move(ctx), config_.max_idle);
      return false;
    }

    // A zero length makes next answer false at once, yet read is still called.
    const std::size_t length =
        static_cast<std::size_t>(std::max<long long>(0, replies[2]->integer));
    std::size_t offset = 0;
    bool broken = false;  // the connection failed under `read`
    const NextPiece next = [&](std::string& out) -> bool {
      if (offset >= length) return false;
      // With length 10 and piece 4 the ranges are 0-3, 4-7, then 8-9.
      const std::size_t last = std::min(offset + piece, length) - 1;
      ReplyPtr r =
          send_argv(ctx.get(), {"GETRANGE", key, std::to_string(offset), std::to_string(last)});
      if (!r) {
        broken = true;
        throw failed(ctx.get());
      }
      if (auto e = error_of(r.get())) {
        broken = true;
        throw *e;
      }
      if (r->type != REDIS_REPLY_STRING || r->len == 0) {
        // A shrunken value ends the run early; EXEC then returns nil and the run repeats.
        offset = length;  // the value shrank: the watch reports the change
        return false;
      }
      out.assign(r->str, r->len);
      offset += r->len;
      return true;
    };
    std::exception_ptr failure;
    try {
      read(next);
    } catch (...) {
      // A broken connection is rethrown without EXEC; the context is freed during unwinding.
      if (broken) throw;
      // An exception from read itself is held back until EXEC tells whether the value was
      // unchanged.
      failure = std::current_exception();
    }
    // EXEC answers nil when a watched key changed since WATCH, and clears the watch either way, so
    // the context can be pooled afterwards.
    std::vector<ReplyPtr> end = send_pipelined(ctx.get(), {{"MULTI"}, {"EXEC"}});
    if (end.empty()) throw failed(ctx.get());
    if (auto e = error_of(end[0].get())) throw *e;
    const bool changed = end[1]->type == REDIS_REPLY_NIL;
    end.clear();
    impl_->give_back(std::move(ctx), config_.max_idle);
    // A changed value discards this run and any held exception; the next run starts from offset 0
    // on a newly borrowed context.
    if (changed) continue;
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  // Changed under every watched run: one whole value, read at once.
  auto value = get(key);
  if (!value) return false;
  bool given = false;
  read([&](std::string& out) {
    // An empty value yields no piece, as the GETRANGE path does for length 0.
    if (given || value->empty()) return false;
    given = true;
    out = std::move(*value);
    return true;
  });
  return true;
}

void Pool::set(const std::string& key, const std::string& value) { command({"SET", key, value}); }

// The reply's integer is the number of keys removed, 0 or 1 here.
long long Pool::del(const std::string& key) { return command({"DEL", key}).integer; }

bool Pool::sismember(const std::string& key, const std::string& member) {
  return command({"SISMEMBER", key, member}).integer == 1;
}

}  // namespace qvn::platform::redis
