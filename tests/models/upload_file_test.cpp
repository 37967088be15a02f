/*
 * Checks on SQLite and MySQL that upload_file holds one row for each pair of user and file id. The
 * test works through the model functions and then reads columns straight from the table to see
 * what was really stored. The fixture opens a store before each run and resets the databases after
 * it, so no rows carry over.
 */
#include "models/upload_file.h"

#include <gtest/gtest.h>

#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/temp_dir.h"

namespace vireon::models {
namespace {

using testing::Backend;

class UploadFileTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_)); }
  void TearDown() override { storage::ResetDatabases(); }
  vireon::testing::TempDir dir_;
};

TEST_P(UploadFileTest, OneRowPerUserAndFileId) {
  EXPECT_TRUE(GetUploadFile("f1").status().IsNotFound());
  auto first = AddUploadFile({0, "f1", "ann", "a.txt", "media/ann/f1.txt", ""});
  ASSERT_TRUE(first.ok()) << first.status().message();
  // Same user and id with another name and path: the call succeeds and yields the first row's id,
  // so registering twice is not an error.
  auto again = AddUploadFile({0, "f1", "ann", "b.txt", "media/ann/f1.bin", ""});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first) << "the first row is answered";
  auto other = AddUploadFile({0, "f1", "bob", "c.txt", "media/bob/f1.txt", ""});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  EXPECT_EQ(storage::DefaultDatabase()->QueryRow("SELECT count(*) FROM upload_file")->Int("count(*)"), 2);
  // Both users hold f1 by now and the lookup takes no user, so only the file id is compared.
  auto found = GetUploadFile("f1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->FileId, "f1");
  auto ann = storage::DefaultDatabase()->QueryRow("SELECT name, content FROM upload_file WHERE user='ann'");
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(ann->Text("name"), "a.txt") << "kept as first registered";
  EXPECT_EQ(ann->Text("content"), "media/ann/f1.txt");
}

INSTANTIATE_TEST_SUITE_P(Backends, UploadFileTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
