/*
 * Checks that raises of the metadata revision are kept or undone together with the transaction or
 * savepoint around them, and that reading a revision that is not there fails.
 */
#include <kestrova/core/lib.hpp>

#include "test_database.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::ok;

class RevisionTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after `dir`, so the store is destroyed before the folder that holds its database.
  Store store{dir.path() / "attachments", testing::open_migrated(dir.path() / "client.sqlite")};
};

TEST_F(RevisionTest, RaisesCommitOrRollBackWithTheirTransaction) {
  Connection& db = store.connection();
  EXPECT_EQ(ok(store.metadata_revision()), 0);

  ok(in_transaction(db, [&]() -> StoreResult<void> {
    ok(Store::bump_revision(db));
    return Store::bump_revision(db);
  }));
  EXPECT_EQ(ok(store.metadata_revision()), 2);

  auto failed = in_transaction(db, [&]() -> StoreResult<void> {
    ok(Store::bump_revision(db));
    return std::unexpected(StoreError::message("失败"));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(ok(store.metadata_revision()), 2);

  // Runs outside a transaction. Its rollback must also end the savepoint, or the raise below would
  // not stand on its own.
  auto inner = in_savepoint(db, Savepoint::kDefaultName, [&]() -> StoreResult<void> {
    ok(Store::bump_revision(db));
    return std::unexpected(StoreError::message("失败"));
  });
  EXPECT_FALSE(inner.has_value());
  ok(store.bump_revision_public());
  // Of the last two raises only the second counts, so 2 becomes 3.
  EXPECT_EQ(ok(store.metadata_revision()), 3);
}

TEST_F(RevisionTest, AMissingMetadataRowIsAnSqliteError) {
  ok(store.connection().execute("DELETE FROM metadata"));
  auto revision = store.metadata_revision();
  ASSERT_FALSE(revision.has_value());
  EXPECT_EQ(revision.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_TRUE(revision.error().is_no_rows());
}

}  // namespace
}  // namespace kestrova::core
