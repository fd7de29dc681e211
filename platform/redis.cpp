#include "platform/redis.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <mutex>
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
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

bool connection_lost(const redisContext* c) {
  return c->err == REDIS_ERR_IO || c->err == REDIS_ERR_EOF;
}

}  // namespace

struct Pool::Impl {
  std::mutex mu;
  std::vector<Context> idle;
};

Pool::Pool(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Pool::~Pool() = default;

namespace {

// Replaces the password wherever it might appear in a text meant for logs.
std::string scrub(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + 3))
    text.replace(at, password.size(), "***");
  return text;
}

ReplyPtr send_argv(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<std::size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  signals::SigpipeGuard guard;  // a peer gone away must not end the process
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
}

}  // namespace

Reply Pool::command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("redis: empty command");
  const std::string where = config_.host + ":" + std::to_string(config_.port);

  auto open = [&]() -> Context {
    Context c(redisConnect(config_.host.c_str(), config_.port));
    if (!c) throw Error("redis " + where + ": cannot allocate a connection");
    if (c->err)
      throw Error(scrub("redis " + where + ": connect failed: " + c->errstr, config_.password));
    auto handshake = [&](const std::vector<std::string>& cmd, const char* what) {
      ReplyPtr r = send_argv(c.get(), cmd);
      if (!r)
        throw Error(
            scrub("redis " + where + ": " + what + " failed: " + c->errstr, config_.password));
      if (r->type == REDIS_REPLY_ERROR)
        throw Error(
            scrub("redis " + where + ": " + what + " failed: " + std::string(r->str, r->len),
                  config_.password));
    };
    if (!config_.password.empty()) handshake({"AUTH", config_.password}, "AUTH");
    if (config_.db != 0) handshake({"SELECT", std::to_string(config_.db)}, "SELECT");
    return c;
  };

  // Borrow an idle connection, dropping any the server has closed meanwhile.
  auto borrow = [&]() -> std::pair<Context, bool> {
    {
      std::lock_guard lock(impl_->mu);
      while (!impl_->idle.empty()) {
        Context c = std::move(impl_->idle.back());
        impl_->idle.pop_back();
        if (!looks_stale(c.get())) return {std::move(c), true};
      }
    }
    return {open(), false};
  };

  auto [ctx, reused] = borrow();
  ReplyPtr reply = send_argv(ctx.get(), argv);
  if (!reply && reused && connection_lost(ctx.get())) {
    // The server dropped a pooled connection between the staleness check and
    // the command: one retry on a fresh connection.
    ctx = open();
    reply = send_argv(ctx.get(), argv);
  }
  if (!reply) {
    // A context without a reply is unusable; it is freed, not pooled.
    throw Error(
        scrub("redis " + where + ": " + argv[0] + " failed: " + ctx->errstr, config_.password));
  }

  Reply out = convert(reply.get());
  const redisReply* err = find_error(reply.get());
  std::string err_text = err ? std::string(err->str, err->len) : std::string();
  reply.reset();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->idle.size() < config_.max_idle) impl_->idle.push_back(std::move(ctx));
  }
  if (err) throw Error(scrub(err_text, config_.password));
  return out;
}

std::optional<std::string> Pool::get(const std::string& key) {
  Reply r = command({"GET", key});
  if (r.kind == Reply::Kind::Nil) return std::nullopt;
  return r.text;
}

void Pool::set(const std::string& key, const std::string& value) { command({"SET", key, value}); }

long long Pool::del(const std::string& key) { return command({"DEL", key}).integer; }

bool Pool::sismember(const std::string& key, const std::string& member) {
  return command({"SISMEMBER", key, member}).integer == 1;
}

}  // namespace qvn::platform::redis
