#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HTTPRequest.h"
#include "tests/support/fakehost/RequestTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::Calls;

class UploadedFilesTest : public fakehost::RequestTest {
 protected:
  static void ScriptTwoFiles() {
    host().has_list = true;
    host().uploads = {{L"/tmp/u1", L"cert.pem", L"certificate", 11},
                      {L"/tmp/u2", L"key.pem", L"key", 22}};
  }

  static std::vector<std::string> Names(const tav::DynamicArray<tUploadedFile>& files) {
    std::vector<std::string> names;
    for (const tUploadedFile& file : files) {
      names.push_back(file.GetName().CStr());
    }
    return names;
  }
};

TEST_F(UploadedFilesTest, CopiesTheHostsListInOrderAndGivesItBack) {
  ScriptTwoFiles();
  tav::DynamicArray<tUploadedFile> files;
  ASSERT_EQ(request_->GetUploadedFiles(files), 0);
  ASSERT_EQ(files.Count(), 2u);
  EXPECT_EQ(files.Capacity(), 2u);
  EXPECT_STREQ(files[0].GetPath().CStr(), "/tmp/u1");
  EXPECT_STREQ(files[0].GetName().CStr(), "cert.pem");
  EXPECT_STREQ(files[0].GetFieldName().CStr(), "certificate");
  EXPECT_EQ(files[0].GetNumber(), 11u);
  EXPECT_STREQ(files[1].GetPath().CStr(), "/tmp/u2");
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadUploadedFilesList", "GetFirst", "Release"}));
  EXPECT_EQ(host().lists_released, 1);
}

TEST_F(UploadedFilesTest, NoListLeavesTheArrayUntouched) {
  tav::DynamicArray<tUploadedFile> files;
  files.Append(tUploadedFile("p", "kept", "f", 1));
  EXPECT_EQ(request_->GetUploadedFiles(files), 0);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"kept"}));
  host().list_result = -5;
  EXPECT_EQ(request_->GetUploadedFiles(files), -5);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(host().lists_released, 0);
}

TEST_F(UploadedFilesTest, AFailedListEmptiesTheArrayAndIsGivenBack) {
  ScriptTwoFiles();
  host().list_result = -5;
  tav::DynamicArray<tUploadedFile> files;
  files.Append(tUploadedFile("p", "old", "f", 1));
  EXPECT_EQ(request_->GetUploadedFiles(files), -5);
  EXPECT_TRUE(files.IsEmpty());
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadUploadedFilesList", "Release"}));
}

TEST_F(UploadedFilesTest, EntriesBeyondTheCountAreStillCopied) {
  ScriptTwoFiles();
  host().list_count = 1;
  tav::DynamicArray<tUploadedFile> files;
  ASSERT_EQ(request_->GetUploadedFiles(files), 0);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(UploadedFilesTest, ASecondCallReplacesTheRecords) {
  ScriptTwoFiles();
  tav::DynamicArray<tUploadedFile> files;
  ASSERT_EQ(request_->GetUploadedFiles(files), 0);
  host().uploads = {{L"/tmp/u3", L"other.pem", L"", 0}};
  ASSERT_EQ(request_->GetUploadedFiles(files), 0);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"other.pem"}));
}

TEST_F(UploadedFilesTest, UnrepresentableCharactersBecomeQuestionMarks) {
  // The suite runs in the "C" locale, whose code set is ASCII.
  host().has_list = true;
  host().uploads = {{L"/tmp/u1", L"z\u00E9.pem", L"", 0}};
  tav::DynamicArray<tUploadedFile> files;
  ASSERT_EQ(request_->GetUploadedFiles(files), 0);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"z?.pem"}));
}

// Fails the n-th allocation for each n in turn: the copy raises, keeps what it
// had appended, and the host's list is given back every time.
TEST_F(UploadedFilesTest, TheListIsGivenBackWhenTheCopyRaises) {
  static int remaining;
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ScriptTwoFiles();
    host().lists_handed_out = 0;
    host().lists_released = 0;
    tav::DynamicArray<tUploadedFile> files;
    remaining = fail_at;
    // Only the plug-in's allocations count: the fake builds its list first.
    tav::testing::SetAllocationFailureHook([](std::size_t) {
      return fakehost::Host::Instance().lists_handed_out > 0 && remaining-- == 0;
    });
    bool raised = false;
    try {
      request_->GetUploadedFiles(files);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    tav::testing::SetAllocationFailureHook(nullptr);
    EXPECT_EQ(host().lists_released, host().lists_handed_out);
    if (!raised) {
      EXPECT_EQ(files.Count(), 2u);
      break;
    }
    EXPECT_LE(files.Count(), 2u);
  }
}

}  // namespace
}  // namespace zr::certificateManagement
