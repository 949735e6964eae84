/*
 * Exercises the functions a plug-in calls on its host, in-process, against a tHostRequest filled
 * by hand. A test sets up the request's input, registers the request through a tActiveRequest,
 * passes that object's Id() to the calls, and then checks the caller's buffers or the state
 * collected in the request's response. An identifier is valid only while its tActiveRequest lives,
 * so scopes in these tests decide what a call can find. The upload tests add files made by a
 * tUploadDirectory and read the lists handed out for them, which the caller releases or the
 * request frees at its end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/HostInterface.h"
#include "platform/host/HostRequest.h"
#include "platform/host/UploadDirectory.h"

namespace zr::host {
namespace {

using tReader = std::function<std::int32_t(std::int32_t, char*, std::uint32_t*)>;

// One row per read function. Functions that take an item name are wrapped in a lambda that fixes
// the name, so that they share the (id, buffer, length) signature with those that take none and
// can run through the same checks.
struct tReadCase {
  const char* label;
  tReader read;
  std::string expected;  // the item's bytes, without the host's zero byte
};

// Fills request_ but does not register it: each test creates its own tActiveRequest, which leaves
// room to change the input first.
class HostFunctionsTest : public ::testing::Test {
 protected:
  HostFunctionsTest() {
    request_.variables = {{"REMOTE_ADDR", "127.0.0.1"}, {"REQUEST_METHOD", "POST"}};
    request_.body = std::string("<a b=\"1\"/>");
    // The name "request" occurs twice on purpose: a lookup by name has to return "<upload/>",
    // while the dump of all fields has to keep both in order. The value "x y&z" makes the encoding
    // of a space and an ampersand visible.
    request_.form_fields = {{"request", "<upload/>"}, {"q", "x y&z"}, {"request", "second"}};
  }

  // The two dumps differ in form. Variables come as NAME=value lines, the last one also ended by a
  // newline. Form data comes form-encoded, joined by "&" with nothing after the last field.
  std::vector<tReadCase> ReadCases() const {
    return {
        {"variable",
         [](std::int32_t id, char* b, std::uint32_t* l) {
           return ReadRequestVariable_C_REST_ZR_KOBA_(id, "REMOTE_ADDR", b, l);
         },
         "127.0.0.1"},
        {"body", ReadPostData_C_REST_ZR_KOBA_, "<a b=\"1\"/>"},
        {"form field, first of two equal names",
         [](std::int32_t id, char* b, std::uint32_t* l) {
           return ReadFormData_C_REST_ZR_KOBA_(id, "request", b, l);
         },
         "<upload/>"},
        {"all variables", ReadAllRequestVariables_C_REST_ZR_KOBA_,
         "REMOTE_ADDR=127.0.0.1\nREQUEST_METHOD=POST\n"},
        {"all form data", ReadAllFormData_C_REST_ZR_KOBA_,
         "request=%3Cupload%2F%3E&q=x+y%26z&request=second"},
    };
  }

  tHostRequest request_;
};

TEST_F(HostFunctionsTest, ReadsFollowTheSizeQueryAndBufferContract) {
  tActiveRequest active(request_);
  const std::int32_t id = active.Id();
  for (const tReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.label);
    const auto size = static_cast<std::uint32_t>(c.expected.size() + 1);

    std::uint32_t length = 0;
    // A null buffer together with length 0 is the size query. It succeeds and stores the size a
    // full read needs.
    EXPECT_EQ(kHostOk, c.read(id, nullptr, &length));
    EXPECT_EQ(size, length);

    // Exactly the size: the data and the zero byte, nothing past them.
    std::vector<char> exact(size + 1, '#');
    length = size;
    EXPECT_EQ(kHostOk, c.read(id, exact.data(), &length));
    EXPECT_EQ(size, length);
    EXPECT_EQ(c.expected, std::string(exact.data()));
    // The vector is one element longer than the capacity passed in, so this element is a guard: a
    // changed '#' means a write past the buffer's claimed end.
    EXPECT_EQ('#', exact[size]);

    // One byte short: the data loses its last byte to the zero byte, and
    // the delivered length never exceeds the capacity.
    std::vector<char> short_buffer(size, '#');
    length = size - 1;
    EXPECT_EQ(kHostMoreData, c.read(id, short_buffer.data(), &length));
    EXPECT_EQ(size - 1, length);
    EXPECT_EQ(c.expected.substr(0, size - 2), std::string(short_buffer.data()));
    EXPECT_EQ('#', short_buffer[size - 1]);

    // Room for the zero byte only.
    char one[2] = {'#', '#'};
    length = 1;
    EXPECT_EQ(kHostMoreData, c.read(id, one, &length));
    EXPECT_EQ(1u, length);
    EXPECT_EQ('\0', one[0]);
    EXPECT_EQ('#', one[1]);

    // A buffer of capacity 0 receives nothing.
    char none = '#';
    length = 0;
    // Only the pointer separates this call from the size query: with length 0, a null buffer
    // yields kHostOk and the size, a real buffer yields kHostMoreData and 0.
    EXPECT_EQ(kHostMoreData, c.read(id, &none, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ('#', none);

    // A null buffer that claims a capacity is refused and touches nothing.
    length = 7;
    EXPECT_EQ(kHostInvalidArgument, c.read(id, nullptr, &length));
    EXPECT_EQ(7u, length);
    // Without a length there is neither a capacity nor a place for the result, so even a usable
    // buffer is refused.
    EXPECT_EQ(kHostInvalidArgument, c.read(id, exact.data(), nullptr));
  }
}

TEST_F(HostFunctionsTest, AbsentItemsReportMinus67303AndZeroLength) {
  // An absent body is an optional without a value, which differs from an empty string:
  // EmptyItemsHaveSizeOne expects the latter to be found.
  request_.body.reset();
  tActiveRequest active(request_);
  const std::int32_t id = active.Id();
  // Each reader asks for something request_ does not hold. The lower-case "remote_addr" is among
  // them because names must match in case as well.
  const std::vector<std::pair<const char*, tReader>> cases = {
      {"variable",
       [](std::int32_t i, char* b, std::uint32_t* l) {
         return ReadRequestVariable_C_REST_ZR_KOBA_(i, "CONTENT_TYPE", b, l);
       }},
      {"variable names are exact",
       [](std::int32_t i, char* b, std::uint32_t* l) {
         return ReadRequestVariable_C_REST_ZR_KOBA_(i, "remote_addr", b, l);
       }},
      {"body", ReadPostData_C_REST_ZR_KOBA_},
      {"form field",
       [](std::int32_t i, char* b, std::uint32_t* l) {
         return ReadFormData_C_REST_ZR_KOBA_(i, "missing", b, l);
       }},
  };
  for (const auto& [label, read] : cases) {
    SCOPED_TRACE(label);
    std::uint32_t length = 0;
    EXPECT_EQ(kHostItemAbsent, read(id, nullptr, &length));
    EXPECT_EQ(0u, length);
    char buffer[8] = "#######";
    // Starting from 8 shows that the call itself sets length to 0. The buffer must stay as it was,
    // without even a zero byte at its start.
    length = sizeof buffer;
    EXPECT_EQ(kHostItemAbsent, read(id, buffer, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ('#', buffer[0]);
  }
  std::uint32_t length = 0;
  // A null name is a bad argument, not an absent item, although the identifier is valid and the
  // remaining arguments form a proper size query.
  EXPECT_EQ(kHostInvalidArgument, ReadRequestVariable_C_REST_ZR_KOBA_(id, nullptr, nullptr, &length));
  EXPECT_EQ(kHostInvalidArgument, ReadFormData_C_REST_ZR_KOBA_(id, nullptr, nullptr, &length));
}

// An item that exists but is empty still needs room for its zero byte, so the size query succeeds
// with 1. A caller can thereby tell it from an absent item, which reports 0.
TEST_F(HostFunctionsTest, EmptyItemsHaveSizeOne) {
  request_.body = std::string();
  request_.form_fields = {{"empty", ""}};
  tActiveRequest active(request_);
  std::uint32_t length = 0;
  EXPECT_EQ(kHostOk, ReadPostData_C_REST_ZR_KOBA_(active.Id(), nullptr, &length));
  EXPECT_EQ(1u, length);
  length = 0;
  EXPECT_EQ(kHostOk, ReadFormData_C_REST_ZR_KOBA_(active.Id(), "empty", nullptr, &length));
  EXPECT_EQ(1u, length);
}

TEST_F(HostFunctionsTest, UnknownRequestIdentifiersTouchNothing) {
  std::int32_t ended;
  {
    tActiveRequest active(request_);
    // Keeps an identifier that was valid until the block closed. The request object itself lives
    // on, so a call that still reached it would show in its response.
    ended = active.Id();
  }
  // Starts as a non-null pointer that must never be followed, so that the check for nullptr below
  // proves the call cleared it. The list pointer is thus reset even on failure, whereas length
  // keeps its 5.
  UploadedFilesList* list = reinterpret_cast<UploadedFilesList*>(this);
  for (const std::int32_t id : {ended, 0, -1}) {
    SCOPED_TRACE(id);
    std::uint32_t length = 5;
    EXPECT_EQ(kHostUnknownRequest, ReadPostData_C_REST_ZR_KOBA_(id, nullptr, &length));
    EXPECT_EQ(5u, length);
    EXPECT_EQ(kHostUnknownRequest, WriteOutput_C_REST_ZR_KOBA_(id, "x", 1));
    EXPECT_EQ(kHostUnknownRequest, FlushOutput_ZR_KOBA_(id));
    EXPECT_EQ(kHostUnknownRequest, SetHTTPResponseCode_ZR_KOBA_(id, 200));
    EXPECT_EQ(kHostUnknownRequest, ReadUploadedFilesList_C_REST_ZR_KOBA_(id, &list));
    EXPECT_EQ(nullptr, list);
  }
  // The writes with the ended identifier must not have reached the request that once owned it.
  EXPECT_TRUE(request_.response.body.empty());
}

TEST_F(HostFunctionsTest, ConcurrentRequestsHaveDistinctIdentifiers) {
  tHostRequest other;
  other.body = std::string("other");
  tActiveRequest first(request_);
  tActiveRequest second(other);
  ASSERT_NE(first.Id(), second.Id());
  std::uint32_t length = 0;
  EXPECT_EQ(kHostOk, ReadPostData_C_REST_ZR_KOBA_(first.Id(), nullptr, &length));
  EXPECT_EQ(request_.body->size() + 1, length);
  length = 0;
  EXPECT_EQ(kHostOk, ReadPostData_C_REST_ZR_KOBA_(second.Id(), nullptr, &length));
  // "other" has 5 characters, plus the zero byte. The count differs from that of the first
  // request's body, so mixing up the two requests would be noticed.
  EXPECT_EQ(6u, length);
  // The thread's current request is the second: writes for the first go the
  // long way, and each lands in its own answer.
  EXPECT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(first.Id(), "one", 3));
  EXPECT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(second.Id(), "two", 3));
  EXPECT_EQ("one", request_.response.body);
  EXPECT_EQ("two", other.response.body);
}

TEST_F(HostFunctionsTest, OutputCollectsWritesAndResponseSettings) {
  tActiveRequest active(request_);
  const std::int32_t id = active.Id();
  EXPECT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(id, "<?xml", 5));
  // A null pointer is fine as long as the length is 0, and adds nothing. With length 3 it is
  // refused, so the body ends up as just "<?xml" and "?>".
  EXPECT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(id, nullptr, 0));
  EXPECT_EQ(kHostInvalidArgument, WriteOutput_C_REST_ZR_KOBA_(id, nullptr, 3));
  EXPECT_EQ(kHostOk, FlushOutput_ZR_KOBA_(id));
  EXPECT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(id, "?>", 2));
  EXPECT_EQ("<?xml?>", request_.response.body);
  // A flush in the middle is counted but does not empty the collected body, which still holds the
  // text written before it.
  EXPECT_EQ(1u, request_.response.flushes);

  EXPECT_EQ(kHostOk, SetHTTPResponseMimeType_C_REST_ZR_KOBA_(id, "text/xml"));
  EXPECT_EQ("text/xml", request_.response.mime_type);
  // A refused type must leave the earlier "text/xml" in place. The last value holds a line break,
  // which would begin a new header line in the response.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "text/xml\r\nX: y"}) {
    SCOPED_TRACE(bad == nullptr ? "null" : bad);
    EXPECT_EQ(kHostInvalidArgument, SetHTTPResponseMimeType_C_REST_ZR_KOBA_(id, bad));
  }
  EXPECT_EQ("text/xml", request_.response.mime_type);

  EXPECT_EQ(kHostOk, SetHTTPRedirect_C_REST_ZR_KOBA_(id, "/next"));
  // A single line feed is enough for a refusal, and the location set just before survives it.
  EXPECT_EQ(kHostInvalidArgument, SetHTTPRedirect_C_REST_ZR_KOBA_(id, "/a\nb"));
  EXPECT_EQ("/next", request_.response.location);
}

// Short pieces are copied by size class (1-3, 4-7, 8-16, longer): every
// size across those bounds, at every offset a growing body puts it at.
TEST_F(HostFunctionsTest, PiecesOfEverySizeArriveWhole) {
  tActiveRequest active(request_);
  std::string source;
  // 64 different characters, from '!' (33) to '`' (96), so that a lost, repeated or swapped byte
  // changes the result. The longest read ends at 2 + 40 = 42, inside the source.
  for (int i = 0; i < 64; ++i) {
    source.push_back(static_cast<char>('!' + i));
  }
  std::string expected;
  for (std::uint32_t size = 1; size <= 40; ++size) {
    // Three writes of each size, each from a different start in the source, move the body's end by
    // 3 * size before the next size begins.
    for (std::uint32_t start = 0; start < 3; ++start) {
      ASSERT_EQ(kHostOk, WriteOutput_C_REST_ZR_KOBA_(active.Id(), source.data() + start, size));
      expected.append(source, start, size);
    }
  }
  EXPECT_EQ(expected, request_.response.body);
}

TEST_F(HostFunctionsTest, ResponseCodesOutsideFinalStatusesAreRefused) {
  tActiveRequest active(request_);
  // The accepted range is 200 to 599 with both ends included; 199 and 600 are its nearest
  // neighbours outside.
  const struct {
    std::int32_t code;
    std::int32_t result;
  } cases[] = {{199, kHostInvalidArgument}, {200, kHostOk}, {599, kHostOk},
               {600, kHostInvalidArgument}, {-200, kHostInvalidArgument}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Resetting to 0 isolates the rows: without it, the refused 600 would find the 599 stored by
    // the row before.
    request_.response.code = 0;
    EXPECT_EQ(c.result, SetHTTPResponseCode_ZR_KOBA_(active.Id(), c.code));
    EXPECT_EQ(c.result == kHostOk ? c.code : 0, request_.response.code);
  }
}

TEST_F(HostFunctionsTest, HeadersThatCouldSplitOrReframeTheResponseAreRefused) {
  tActiveRequest active(request_);
  // Only the first two rows are accepted. The others have a line break in the value, a space or
  // colon in the name, an empty name, a header that governs framing or the connection, or a null
  // pointer. The lower-case "content-length" shows that the reserved names are matched without
  // regard to case.
  const struct {
    const char* name;
    const char* value;
    std::int32_t result;
  } cases[] = {
      {"X-Trace", "abc", kHostOk},
      {"Set-Cookie", "a=b; Path=/", kHostOk},
      {"X-Trace", "a\r\nX-Injected: 1", kHostInvalidArgument},
      {"X Trace", "v", kHostInvalidArgument},
      {"X-Trace:", "v", kHostInvalidArgument},
      {"", "v", kHostInvalidArgument},
      {"content-length", "1", kHostInvalidArgument},
      {"Transfer-Encoding", "chunked", kHostInvalidArgument},
      {"Connection", "close", kHostInvalidArgument},
      {nullptr, "v", kHostInvalidArgument},
      {"X-Trace", nullptr, kHostInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
    EXPECT_EQ(c.result, SetHTTPHeader_C_REST_ZR_KOBA_(active.Id(), c.name, c.value));
  }
  // Accepted headers are kept in call order, and the refused rows leave no trace, not even a
  // partial entry.
  const tFieldList expected = {{"X-Trace", "abc"}, {"Set-Cookie", "a=b; Path=/"}};
  EXPECT_EQ(expected, request_.response.headers);

  // Content-Type is not stored as an ordinary header: it sets the same field as
  // SetHTTPResponseMimeType, so the header list stays at two entries.
  EXPECT_EQ(kHostOk, SetHTTPHeader_C_REST_ZR_KOBA_(active.Id(), "Content-Type", "text/plain"));
  EXPECT_EQ("text/plain", request_.response.mime_type);
  EXPECT_EQ(expected, request_.response.headers);
}

TEST_F(HostFunctionsTest, HandlerNameIsTheRoutedWideText) {
  request_.SetHandlerName(L"certificate\u00c9t\u00e9");
  // Reads the name through the base type, which is the view a plug-in's entry function is given.
  RequestContext* context = &request_;
  const zr::tav::WideStringBase& name = context->GetHandlerName();
  EXPECT_EQ(std::wstring(L"certificate\u00c9t\u00e9"), std::wstring(name.Begin(), name.End()));
  // End() points at a zero character, so a reader may also treat the text as zero-terminated.
  EXPECT_EQ(L'\0', *name.End());
}

// Provides a request with three stored uploads: a plain name, a non-ASCII UTF-8 name with no
// content, and a name holding a byte that is not valid UTF-8.
class UploadedFilesListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(directory_.Create(::testing::TempDir(), error)) << error;
    AddFile("cert.pem", "certfile", "-----BEGIN CERTIFICATE-----\n");
    AddFile("cl\xc3\xa9.key", "keyfile", "");
    AddFile("bad\xff.bin", "other", "xyz");
  }

  // Stores one file in the order the type needs: create, append, close, then move it into the
  // request. A failed ASSERT leaves only this function, but since it is raised during SetUp,
  // googletest then skips the test body.
  void AddFile(const char* file_name, const char* field, const std::string& content) {
    tUploadedFile file;
    ASSERT_TRUE(directory_.NewFile(file_name, field, file));
    ASSERT_TRUE(file.Append(content.data(), content.size()));
    ASSERT_TRUE(file.Close());
    request_.uploads.push_back(std::move(file));
  }

  // Views the bytes at the offset as a string object without copying it first, just as code that
  // knows only the layout would.
  static std::wstring Text(const char* entry, std::size_t offset) {
    const auto* text = reinterpret_cast<const zr::tav::WideStringBase*>(entry + offset);
    return std::wstring(text->Begin(), text->End());
  }

  // Declared before request_ and therefore destroyed after it, so the uploads go while the
  // directory object still exists.
  tUploadDirectory directory_;
  tHostRequest request_;
};

TEST_F(UploadedFilesListTest, EntriesAreReadInPlaceAtTheSharedOffsets) {
  tActiveRequest active(request_);
  UploadedFilesList* list = nullptr;
  ASSERT_EQ(kHostOk, ReadUploadedFilesList_C_REST_ZR_KOBA_(active.Id(), &list));
  ASSERT_NE(nullptr, list);

  std::uint32_t count;
  // The count sits at byte 16 of the list. Copying the raw bytes tests that layout without going
  // through GetCount().
  std::memcpy(&count, reinterpret_cast<const char*>(list) + 16, sizeof count);
  EXPECT_EQ(3u, count);

  // The sizes are content bytes: the certificate line has 27 characters and a newline, hence 28.
  // The invalid byte in the third name turns into a single U+FFFD.
  const struct {
    std::wstring file_name;
    std::wstring field;
    std::uint32_t size;
  } expected[] = {{L"cert.pem", L"certfile", 28},
                  {L"cl\u00e9.key", L"keyfile", 0},
                  {L"bad\ufffd.bin", L"other", 3}};
  // Offsets within an entry: path 0, file name 24, field name 48, size 72, next 80. Reordering or
  // resizing the entry's members would break readers that rely on these numbers.
  const char* entry = reinterpret_cast<const char*>(list->GetFirst());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(nullptr, entry);
    // Widening the path byte by byte matches the decoded text as long as the path is ASCII.
    EXPECT_EQ(std::wstring(request_.uploads[i].Path().begin(), request_.uploads[i].Path().end()),
              Text(entry, 0));
    EXPECT_EQ(expected[i].file_name, Text(entry, 24));
    EXPECT_EQ(expected[i].field, Text(entry, 48));
    std::uint32_t size;
    std::memcpy(&size, entry + 72, sizeof size);
    EXPECT_EQ(expected[i].size, size);
    // Follows the link to the next entry; after the third it has to be null, which ends the walk.
    std::memcpy(&entry, entry + 80, sizeof entry);
  }
  EXPECT_EQ(nullptr, entry);
  list->Release();
  EXPECT_EQ(0u, request_.OutstandingLists());
}

TEST_F(UploadedFilesListTest, StoredFilesArePrivateAndNamedByTheHost) {
  struct stat st {};
  ASSERT_EQ(0, ::stat(directory_.Path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  for (const tUploadedFile& file : request_.uploads) {
    SCOPED_TRACE(file.FileName());
    ASSERT_EQ(0, ::stat(file.Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // With a start position of 0, rfind can match only at the beginning, so this is a "starts
    // with" test.
    EXPECT_EQ(0u, file.Path().rfind(directory_.Path() + "/upload-", 0));
    // The name sent by the client must not appear in the stored path.
    EXPECT_EQ(std::string::npos, file.Path().find(file.FileName()));
  }
}

TEST_F(UploadedFilesListTest, EveryCallHandsOutItsOwnListAndTheRequestFreesForgottenOnes) {
  // The paths are copied first because the uploads are moved away, and they are needed again after
  // their owner is gone.
  const std::vector<std::string> paths = {request_.uploads[0].Path(), request_.uploads[1].Path()};
  {
    // A request local to this block, so that its end, and with it the end of its files and lists,
    // can be observed from outside.
    tHostRequest request;
    request.uploads = std::move(request_.uploads);
    tActiveRequest active(request);
    UploadedFilesList* first = nullptr;
    UploadedFilesList* second = nullptr;
    ASSERT_EQ(kHostOk, ReadUploadedFilesList_C_REST_ZR_KOBA_(active.Id(), &first));
    ASSERT_EQ(kHostOk, ReadUploadedFilesList_C_REST_ZR_KOBA_(active.Id(), &second));
    ASSERT_NE(first, second);
    EXPECT_EQ(2u, request.OutstandingLists());
    first->Release();
    EXPECT_EQ(1u, request.OutstandingLists());
    // The second is never given back: the sanitizer build proves it is freed.
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Access now fails for both paths: destroying the request removed the files it owned.
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
  }
}

TEST(UploadedFilesListEmpty, ARequestWithoutFilesGetsAnEmptyList) {
  tHostRequest request;
  tActiveRequest active(request);
  UploadedFilesList* list = nullptr;
  ASSERT_EQ(kHostOk, ReadUploadedFilesList_C_REST_ZR_KOBA_(active.Id(), &list));
  // Having no uploads is not an error: the caller gets a real list with no entries and still has
  // to release it.
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(nullptr, list->GetFirst());
  EXPECT_EQ(0u, list->GetCount());
  list->Release();
  EXPECT_EQ(kHostInvalidArgument, ReadUploadedFilesList_C_REST_ZR_KOBA_(active.Id(), nullptr));
}

TEST(UploadedFileRecord, MovingKeepsOneOwnerOfTheFile) {
  tUploadDirectory directory;
  std::string error;
  ASSERT_TRUE(directory.Create(::testing::TempDir(), error)) << error;
  tUploadedFile file;
  ASSERT_TRUE(directory.NewFile("a", "f", file));
  const std::string path = file.Path();
  {
    tUploadedFile moved(std::move(file));
    // Reads the moved-from object on purpose: its path must be empty, so that only `moved` is left
    // to remove the file.
    EXPECT_TRUE(file.Path().empty());
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));
  }
  // The file goes with its new owner, even though the original object is still in scope.
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

}  // namespace
}  // namespace zr::host
