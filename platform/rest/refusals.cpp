/*
 * Builds once, on first use, the complete bytes of each refusal in two field orders and hands out
 * views of them. The table is a function-local static, so the views stay valid until the program
 * ends. refusal_of picks the form from the head parser's state.
 */
#include "platform/rest/refusals.hpp"

#include <map>
#include <string>
#include <vector>

#include "platform/rest/answer_writer.hpp"
#include "platform/rest/connection_stream.hpp"
#include "platform/rest/messages.hpp"

namespace qvn::platform::rest {
namespace {

// Each form of each status the transport refuses with.
struct Texts {
  std::map<int, std::string> early;
  std::map<int, std::string> framed;
};

const Texts& texts() {
  static const Texts made = [] {
    Texts texts;
    // Only these statuses are in the table: early_refusal or framed_refusal of any other status
    // throws std::out_of_range from at().
    for (int status : {400, 408, 411, 413, 414, 431, 503}) {
      const Response message = message_answer(status);
      const std::string body = json_text(*message.body);
      std::vector<Field> fields(message.headers.begin(), message.headers.end());
      fields.emplace_back("Content-Type", "application/json");
      fields.emplace_back("Content-Length", std::to_string(body.size()));
      fields.emplace_back("Connection", "close");
      texts.early.emplace(status, head_bytes(status, fields) + body);
      // The early text keeps the fields in the order they were appended above; the framed text is
      // built from the same fields after order_fields has reordered them.
      order_fields(fields);
      texts.framed.emplace(status, head_bytes(status, fields) + body);
    }
    return texts;
  }();
  return made;
}

}  // namespace

std::string_view early_refusal(int status) { return texts().early.at(status); }

std::string_view framed_refusal(int status) { return texts().framed.at(status); }

std::string_view refusal_of(const HeadParser& parser, std::uint64_t payload_limit) {
  if (parser.state() == HeadParser::State::Refused)
    return parser.whole() ? framed_refusal(parser.refusal()) : early_refusal(parser.refusal());
  if (parser.state() == HeadParser::State::Done && parser.head().content_length > payload_limit)
    return framed_refusal(413);
  return {};
}

void refuse_connection(int sock, int status) { answer_and_close(sock, early_refusal(status)); }

}  // namespace qvn::platform::rest
