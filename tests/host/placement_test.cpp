/*
 * Checks that a program file is replaced by way of a temporary: the source is copied to a .tmp
 * beside the destination, flushed, closed and only then renamed over it. Failures are injected at
 * the individual steps to show that the old destination survives, that the error names the failing
 * operation and that no file stays open. The last test covers the path comparison, which must see
 * different spellings of one file as equal.
 */
#include "install/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/fake/fake.h"

namespace {

class CopyFile : public ::testing::Test {
 protected:
  const std::string src = "C:\\Downloads\\Velmor.exe";
  const std::string dst = "C:\\Local\\Vellumore\\Velmor.exe";
  const std::string tmp = dst + ".tmp";
  void SetUp() override {
    fake::reset();
    fake::addFolder("C:\\Local\\Vellumore");
    // The distinct ending makes a lost or repeated last block show up in the comparison.
    content = std::string(200000, 'x') + "end";  // several read blocks
    fake::addFile(src, content);
  }
  std::string content;
};

TEST_F(CopyFile, WritesTheTemporaryThenRenamesItOverTheDestination) {
  fake::addFile(dst, "old program");
  EXPECT_EQ(install::copyFile(src, dst), "");
  EXPECT_EQ(fake::fileContent(dst), content);
  EXPECT_FALSE(fake::hasFile(tmp));
  EXPECT_EQ(fake::openFileCount(), 0u);
  const auto& log = fake::state().log;
  // Gives the position of the first matching log entry, or the length of the log when there is
  // none.
  const auto at = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  // The data reaches the disk before the rename can put it in place.
  const auto lastWrite = std::find(log.rbegin(), log.rend(), "write " + tmp).base() - log.begin();
  EXPECT_LT(at("create " + tmp), lastWrite);
  // base() of a reverse iterator points one past the match. With the last write at index 4,
  // lastWrite is 5, and a flush right after it is also at 5, hence LE and not LT.
  EXPECT_LE(lastWrite, at("flush " + tmp));
  EXPECT_LT(at("flush " + tmp), at("close " + tmp));
  EXPECT_LT(at("close " + tmp), at("rename " + tmp + " " + dst));
}

TEST_F(CopyFile, AStaleTemporaryIsTruncatedAndReused) {
  // Longer than the 200003 bytes of new content, so without truncation the old bytes would remain
  // at the end of the installed file.
  fake::addFile(tmp, std::string(500000, 'j'));
  EXPECT_EQ(install::copyFile(src, dst), "");
  EXPECT_EQ(fake::fileContent(dst), content);
}

TEST_F(CopyFile, ARefusedRenameKeepsTheOldDestinationAndTheTemporary) {
  fake::addFile(dst, "old program");
  // The failure key names only the source of the rename, while the returned error names both
  // paths.
  fake::state().failures["rename " + tmp] = "Access is denied.";
  EXPECT_EQ(install::copyFile(src, dst), "rename " + tmp + " " + dst + ": Access is denied.");
  EXPECT_EQ(fake::fileContent(dst), "old program");
  EXPECT_EQ(fake::fileContent(tmp), content);
  EXPECT_EQ(fake::openFileCount(), 0u);
}

TEST_F(CopyFile, EachFailureIsReturnedAndEveryFileClosed) {
  struct Failure {
    std::string op, error;
    // False for the first two rows: the source is opened before the temporary is created, so
    // neither failure leaves one behind. Later failures do not remove it.
    bool temporaryStays;
  };
  const Failure failures[] = {
      {"open " + src, "open " + src + ": boom", false},
      {"create " + tmp, "open " + tmp + ": boom", false},
      {"read " + src, "read " + src + ": boom", true},
      {"write " + tmp, "write " + tmp + ": boom", true},
      // A flush that fails is a write that failed.
      {"flush " + tmp, "write " + tmp + ": boom", true},
      {"close " + tmp, "close " + tmp + ": boom", true},
  };
  for (const auto& f : failures) {
    // Clears the failure and the leftover temporary of the previous row.
    SetUp();
    fake::addFile(dst, "old program");
    fake::state().failures[f.op] = "boom";
    EXPECT_EQ(install::copyFile(src, dst), f.error);
    EXPECT_EQ(fake::fileContent(dst), "old program") << f.op;
    EXPECT_EQ(fake::hasFile(tmp), f.temporaryStays) << f.op;
    EXPECT_EQ(fake::openFileCount(), 0u) << f.op;
    const auto& log = fake::state().log;
    // The rename must not even be attempted, since it would put an incomplete file in place of the
    // old program.
    EXPECT_EQ(std::count(log.begin(), log.end(), "rename " + tmp + " " + dst), 0) << f.op;
  }
}

TEST_F(CopyFile, AMissingSourceCreatesNoTemporary) {
  fake::state().files.clear();
  EXPECT_EQ(install::copyFile(src, dst),
            "open " + src + ": The system cannot find the file specified.");
  EXPECT_FALSE(fake::hasFile(tmp));
}

TEST(SamePath, AbsoluteFormsComparedIgnoringCase) {
  fake::reset();
  // Relative names resolve against this folder: ..\Downloads\.\Velmor.exe becomes
  // C:\Users\a\Downloads\Velmor.exe. Forward slashes count as separators too.
  fake::state().currentFolder = "C:\\Users\\a\\Downloads";
  EXPECT_TRUE(install::samePath("C:\\A\\b.exe", "c:\\a\\B.EXE"));
  EXPECT_TRUE(install::samePath("Velmor.exe", "C:\\Users\\a\\Downloads\\Velmor.exe"));
  EXPECT_TRUE(install::samePath("..\\Downloads\\.\\Velmor.exe", "c:/users/A/downloads/velmor.exe"));
  EXPECT_FALSE(install::samePath("C:\\A\\b.exe", "C:\\A\\c.exe"));
}

}  // namespace
