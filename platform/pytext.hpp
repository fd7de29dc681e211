// Texts and conversions with the exact behaviour of the dynamic language the
// node's peers and stored data were built around. One header for the family:
//   pytext_forms    str(), repr(), the default json.dumps layout, truthiness
//   pytext_int      int()
//   pytext_literal  the safe literal-list reader
//   datetime        strptime-style parsing, the stored and shown date forms,
//                   RFC 822 dates
//   pytext_chars    the character classes they share
// Everything lives in qvn::platform::pytext and throws pytext::TypeError or
// pytext::ValueError (pytext_types).
//
// Every function is pure and thread-safe.
#pragma once

#include "platform/datetime.hpp"
#include "platform/pytext_chars.hpp"
#include "platform/pytext_forms.hpp"
#include "platform/pytext_int.hpp"
#include "platform/pytext_literal.hpp"
#include "platform/pytext_types.hpp"
