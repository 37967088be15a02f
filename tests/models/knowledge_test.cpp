/*
 * Runs the knowledge table's functions against SQLite and MySQL, with a fresh store opened for
 * each test. Rows are added, read, changed, paged and deleted, and at each step a second user's id
 * or name is mixed in. What must hold is that a user's calls never show or alter another user's
 * rows.
 */
#include "models/knowledge.h"

#include <gtest/gtest.h>

#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/temp_dir.h"

namespace vireon::models {
namespace {

using testing::Backend;

class KnowledgeTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_)); }
  void TearDown() override { storage::ResetDatabases(); }
  // Gives 0 when the insert fails; the failure is also recorded, but the test goes on.
  int64_t Add(const std::string& user, const std::string& name) {
    Knowledge k;
    k.User = user;
    k.Name = name;
    k.CollectionName = user + "_" + name;
    auto id = AddKnowledge(k);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  vireon::testing::TempDir dir_;
};

TEST_P(KnowledgeTest, RowsRoundTripAndStayTheirOwners) {
  Knowledge k;
  k.User = "ann";
  k.Name = "a.txt";
  // Zero differs from the column default of 500, so it shows whether a given zero is really
  // written or replaced by the default.
  k.ChunkSize = 0;
  k.ScoreThreshold = 0.25;
  k.DbServer = "http://q";
  auto id = AddKnowledge(k);
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto got = GetKnowledge("ann", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ChunkSize, 0) << "the values given are written";
  EXPECT_DOUBLE_EQ(got->ScoreThreshold, 0.25);
  EXPECT_EQ(got->DbServer, "http://q");
  EXPECT_FALSE(got->CreateAt.empty());
  EXPECT_TRUE(GetKnowledge("bob", *id).status().IsNotFound());
  Knowledge changed = *got;
  changed.Name = "b.txt";
  changed.TopK = 7;
  ASSERT_TRUE(UpdateKnowledge(changed).ok());
  auto after = GetKnowledge("ann", *id);
  EXPECT_EQ(after->Name, "b.txt");
  EXPECT_EQ(after->TopK, 7);
  EXPECT_EQ(after->CreateAt, got->CreateAt);
  changed.User = "bob";
  changed.Name = "stolen";
  // The call still reports success, because no matching row is not an error; only the read that
  // follows shows that nothing changed.
  ASSERT_TRUE(UpdateKnowledge(changed).ok());
  EXPECT_EQ(GetKnowledge("ann", *id)->Name, "b.txt") << "another owner changes nothing";

  // A row written without values takes the column defaults.
  ASSERT_TRUE(storage::DefaultDatabase()->Exec("INSERT INTO knowledge (user) VALUES ('cid')").ok());
  auto bare = GetKnowledgeList("cid", "", 10, 0);
  ASSERT_EQ(bare.list.size(), 1u);
  EXPECT_EQ(bare.list[0].ChunkSize, 500);
  EXPECT_EQ(bare.list[0].ChunkOverlap, 50);
  EXPECT_EQ(bare.list[0].TopK, 3);
  EXPECT_DOUBLE_EQ(bare.list[0].ScoreThreshold, 0.5);
  EXPECT_EQ(bare.list[0].DbServer, "");
}

TEST_P(KnowledgeTest, PagesKeywordsAndDeletes) {
  std::vector<int64_t> ids;
  for (int i = 1; i <= 25; ++i) ids.push_back(Add("ann", i == 3 ? "my doc.txt" : "file" + std::to_string(i)));
  int64_t foreign = Add("bob", "Doc of bob");
  auto page = GetKnowledgeList("ann", "", 10, 10);
  EXPECT_EQ(page.total, 25);
  ASSERT_EQ(page.list.size(), 10u);
  // The newest row comes first. Offset 10 skips ids[24] to ids[15], so the page of ten runs from
  // ids[14] down to ids[5].
  EXPECT_EQ(page.list.front().Id, ids[14]);
  EXPECT_EQ(page.list.back().Id, ids[5]);
  // The keyword matches inside the name and ignores case: "Doc" finds "my doc.txt". Bob's "Doc of
  // bob" would match too, but it is not Ann's.
  auto found = GetKnowledgeList("ann", "Doc", 20, 0);
  EXPECT_EQ(found.total, 1);
  ASSERT_EQ(found.list.size(), 1u);
  EXPECT_EQ(found.list[0].Name, "my doc.txt");
  EXPECT_EQ(GetKnowledgeList("ann", "", -1, 0).list.size(), 25u) << "a negative limit means all";

  EXPECT_TRUE(DeleteKnowledgeRows("ann", {foreign}).empty());
  EXPECT_TRUE(GetKnowledge("bob", foreign).ok());
  // The result lists just the rows really deleted. Bob's id is passed over without an error, so 25
  // rows become 23.
  auto deleted = DeleteKnowledgeRows("ann", {ids[0], ids[1], foreign});
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(GetKnowledgeList("ann", "", 100, 0).total, 23);
  EXPECT_TRUE(DeleteKnowledgeRows("ann", {}).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, KnowledgeTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
