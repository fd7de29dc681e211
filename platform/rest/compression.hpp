// Compressed answer bodies: which coding a client takes, and the bytes.
//
// The coding is chosen from Accept-Encoding with its q-values: a coding the
// client refuses (q=0) or does not name (and no "*" covers) is never used;
// of those it takes, the highest q wins, brotli before gzip on a tie.
// Compression goes through zlib (gzip wrapper, level 6) and the brotli
// encoder at a low quality, so a large answer costs about what gzip costs.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qvn::platform::rest {

enum class Coding { Identity, Gzip, Brotli };

// The coding for a client sending `accept_encoding` (every Accept-Encoding
// value of its request, joined with ","); Identity when the header is
// absent or empty.
Coding choose_coding(std::string_view accept_encoding);

// The Content-Encoding name ("gzip", "br"); "" for Identity.
const char* coding_name(Coding coding);

// True for the content types whose answers are compressed: text/* (but
// text/event-stream), application/json, application/javascript,
// application/xml, application/xhtml+xml and image/svg+xml, exactly.
bool compressible_type(std::string_view content_type);

// `text` in `coding` (Identity: unchanged). Throws std::runtime_error when
// the compressor fails.
std::string compress(std::string_view text, Coding coding);

// The compressed form of a shared answer text: made once however many
// requests ask for it in the same coding at once, shared by them, charged
// to the answer budget for as long as one of them holds it, and let go
// with the last (the cache keeps no form, so none outlives its text). nullptr when the budget has
// no room for it now (the caller sends the text as it is).
std::shared_ptr<const std::string> shared_compressed(const std::shared_ptr<const std::string>& text,
                                                     Coding coding);

}  // namespace qvn::platform::rest
