// The catalogue list in order, kept between requests: every ungrouped vod
// and the first vod of each group (table order), sorted by title, read once
// and used for every page until the media database changes.
//
// Whether it changed is asked of a connection of its own, which never
// writes: SQLite counts on it every commit of any other connection, of this
// process or another program. A page uses the order only when nothing was
// committed between the order's read and a moment after the page's own
// snapshot began, so the order is what that snapshot holds; otherwise the
// order is read again, once for every page waiting meanwhile. A read that
// finds the same catalogue (a commit elsewhere in the file) keeps the order
// the pages hold; so a change undone by a later commit within one read is
// not told apart from no change.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/session.hpp"
#include "qvn/vod/content_api/read_snapshot.hpp"

namespace qvn::vod::content_api::vods {

struct CatalogueOrder {
  struct Entry {
    long long rowid;
    std::optional<std::string_view> title;  // into `titles`
  };
  // The listed vods, sorted by title (code point order), ties in table
  // order.
  std::vector<Entry> entries;
  // The vod rows of the table, listed or not.
  std::size_t table_rows = 0;
  // Why the list cannot be made (a listed vod without id or metadata row,
  // an id_vod that is no whole number); the page reports it before it
  // reads its bounds. `entries` is empty then.
  std::exception_ptr failure;
  // A null title among two or more entries: the sort fails, after the
  // bounds were read.
  bool untitled = false;

  // The texts of the titles; never moved once the entries point into it.
  std::string titles;
};

using Order = std::shared_ptr<const CatalogueOrder>;

// The order of what `session` reads now (in its own transaction, when it
// has one). Throws platform::db::Error.
Order read_order(platform::db::Session& session);

// The order of what a page reads on `session`: within the transaction the
// session holds (with the thread's own pending writes, if any), or else of
// the snapshot this begins in `snapshot`, left open for the page's own
// reads. Throws platform::db::Error.
Order page_order(platform::db::Session& session, std::optional<ReadSnapshot>& snapshot);

// How orders were read since the process started, for tests: by the
// watching connection, or by a page in its own snapshot.
struct OrderReads {
  std::size_t watched = 0;
  std::size_t own = 0;
};
OrderReads order_reads();

}  // namespace qvn::vod::content_api::vods
