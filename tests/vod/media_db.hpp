// A fresh media database under a scratch root for one test: every table
// module loaded, `DB` bound to the root's files, the schema created.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::testing {

class MediaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vod::vod_entities::vod::load();
    vod::content_api::schema::load();
    vod::store_link::init_app(app_, nullptr);
    vod::store_link::DB.create_all();
  }
  void TearDown() override { vod::store_link::DB.remove_sessions(); }

  static platform::db::Database& db() { return vod::store_link::DB; }
  static platform::db::Session& session() { return vod::store_link::DB.session(); }

  // Rows of a table, as the calling thread's session sees them.
  static long long count(const std::string& table) {
    return *session()
                .scalar("SELECT count(*) FROM " + platform::db::quote_identifier(table))
                .as<long long>();
  }

  TempRoot root_;
  platform::db::App app_;
};

}  // namespace qvn::testing
