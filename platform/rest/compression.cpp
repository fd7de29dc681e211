#include "platform/rest/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rest/answer_budget.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

constexpr std::size_t kOutChunk = 64 * 1024;
// Brotli's quality: its top quality takes minutes on a large answer; at 4
// it takes about what gzip 6 takes and gives a smaller text.
constexpr int kBrotliQuality = 4;
constexpr int kGzipLevel = 6;

// The weight of one element's parameters: 1 without q, 0 for a q that does
// not parse (a client that garbles q is taken as refusing).
double weight_of(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view param = text::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !text::iequals(text::trim(param.substr(0, eq)), "q"))
      continue;
    const std::string value(text::trim(param.substr(eq + 1)));
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !(parsed >= 0.0) || parsed > 1.0)
      return 0.0;
    q = parsed;
  }
  return q;
}

std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("the answer could not be compressed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  std::size_t in_left = text.size();
  int rc = Z_OK;
  do {
    const uInt in_now = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_in = in_now;
    in_left -= in_now;
    const int flush = in_left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      const std::size_t had = out.size();
      out.resize(had + kOutChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z.avail_out = kOutChunk;
      rc = deflate(&z, flush);
      out.resize(had + kOutChunk - z.avail_out);
    } while (rc == Z_OK && (z.avail_out == 0 || z.avail_in > 0 || flush == Z_FINISH));
  } while (in_left > 0 && rc == Z_OK);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("the answer could not be compressed");
  out.shrink_to_fit();
  return out;
}

std::string brotli(std::string_view text) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::runtime_error("the answer could not be compressed");
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, kBrotliQuality);
  BrotliEncoderSetParameter(
      state, BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 1u << 30)));
  std::string out;
  std::size_t in_left = text.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(text.data());
  bool ok = true;
  while (ok) {
    const std::size_t had = out.size();
    out.resize(had + kOutChunk);
    std::size_t out_left = kOutChunk;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + had);
    ok = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &in_left, &next_in, &out_left,
                                     &next_out, nullptr) == BROTLI_TRUE;
    out.resize(had + kOutChunk - out_left);
    if (BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  if (!ok) throw std::runtime_error("the answer could not be compressed");
  out.shrink_to_fit();
  return out;
}

// The compressed forms of shared texts being sent, keyed by the text's
// address, which the entry's weak reference keeps from being reused. The
// cache holds neither the text nor its compressed form: a form lives (and
// holds its claim on the budget) while some answer is sending it, so no
// claim outlives the text and the answers that share it. Entries whose text
// or form is gone are dropped at the next call.
class CompressedTexts {
 public:
  std::shared_ptr<const std::string> of(const std::shared_ptr<const std::string>& text,
                                        Coding coding) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const auto& kept) {
        return kept.second->text.expired() ||
               (kept.second->compressed.expired() && !kept.second->busy);
      });
      auto& slot = entries_[{text.get(), coding}];
      if (!slot) slot = std::make_shared<Entry>(text);
      entry = slot;
      entry->busy = true;
    }
    std::shared_ptr<const std::string> compressed = form(*entry, *text, coding);
    std::lock_guard lock(mu_);
    entry->busy = false;
    return compressed;
  }

 private:
  struct Entry {
    explicit Entry(const std::shared_ptr<const std::string>& from) : text(from) {}
    std::weak_ptr<const std::string> text;
    std::mutex mu;  // one compression per form at a time
    std::weak_ptr<const std::string> compressed;
    bool busy = false;  // a call is making or taking its form (under the cache's lock)
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<const std::string*, Coding>& key) const {
      return std::hash<const std::string*>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };

  static std::shared_ptr<const std::string> form(Entry& entry, const std::string& text,
                                                 Coding coding) {
    std::lock_guard lock(entry.mu);
    if (auto shared = entry.compressed.lock()) return shared;
    // Room for a form as large as the text, taken now or not at all: a
    // client is better served the text at once than kept waiting.
    BudgetClaim claim;
    try {
      claim = answer_budget().claim(text.size(), AnswerBudget::Clock::now());
    } catch (const Overloaded&) {
      return nullptr;
    }
    auto made = held_text(compress(text, coding), std::move(claim));
    entry.compressed = made;
    return made;
  }

  std::mutex mu_;
  std::unordered_map<std::pair<const std::string*, Coding>, std::shared_ptr<Entry>, KeyHash>
      entries_;
};

}  // namespace

Coding choose_coding(std::string_view accept_encoding) {
  std::optional<double> gzip_q, br_q, any_q;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view name = text::trim(element.substr(0, semi));
    if (name.empty()) continue;
    const double q =
        weight_of(semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1));
    if (text::iequals(name, "gzip") || text::iequals(name, "x-gzip")) {
      gzip_q = std::max(gzip_q.value_or(0.0), q);
    } else if (text::iequals(name, "br")) {
      br_q = std::max(br_q.value_or(0.0), q);
    } else if (name == "*") {
      any_q = std::max(any_q.value_or(0.0), q);
    }
  }
  // "*" stands for every coding the header does not name.
  const double gzip_w = gzip_q.value_or(any_q.value_or(0.0));
  const double br_w = br_q.value_or(any_q.value_or(0.0));
  if (br_w > 0.0 && br_w >= gzip_w) return Coding::Brotli;
  if (gzip_w > 0.0) return Coding::Gzip;
  return Coding::Identity;
}

const char* coding_name(Coding coding) {
  switch (coding) {
    case Coding::Gzip:
      return "gzip";
    case Coding::Brotli:
      return "br";
    default:
      return "";
  }
}

bool compressible_type(std::string_view type) {
  return (type.starts_with("text/") && type != "text/event-stream") || type == "image/svg+xml" ||
         type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || type == "application/xhtml+xml";
}

std::string compress(std::string_view text, Coding coding) {
  switch (coding) {
    case Coding::Gzip:
      return gzip(text);
    case Coding::Brotli:
      return brotli(text);
    default:
      return std::string(text);
  }
}

std::shared_ptr<const std::string> shared_compressed(const std::shared_ptr<const std::string>& text,
                                                     Coding coding) {
  static CompressedTexts texts;
  return texts.of(text, coding);
}

}  // namespace qvn::platform::rest
