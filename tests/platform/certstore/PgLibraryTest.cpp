#include <string>

#include "platform/certstore/internal/PgLibrary.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

TEST(PgLibraryTest, AMissingLibraryOrFunctionIsSaidAndNothingIsHalfLoaded) {
  struct tCase {
    const char* soname;
    const char* said;  // empty: loads
  };
  const tCase cases[] = {
      {"libpq.so.5", ""},
      {"libzrcertstor-no-such-library.so.0", "the PostgreSQL client library cannot be loaded: "},
      // Loads, but is not libpq.
      {"libc.so.6", "the PostgreSQL client library libc.so.6 lacks PQclear"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.soname);
    internal::tPgLibrary library;
    std::string error;
    const bool loaded = internal::LoadPgLibrary(c.soname, library, error);
    EXPECT_EQ(loaded, *c.said == '\0') << error;
    EXPECT_EQ(error.rfind(c.said, 0), 0u) << error;
    // All or nothing: a failed load leaves every function unset.
    EXPECT_EQ(library.PQclear != nullptr && library.PQtransactionStatus != nullptr, loaded);
  }
}

// The store loads libpq only for a PostgreSQL location: a process that
// keeps its certificates in a SQLite file does not map it at all.
class PgLibraryLoadTest : public tBothBackendsTest {};

TEST_P(PgLibraryLoadTest, OnlyAPostgresLocationLoadsLibpq) {
  std::string out;
  ASSERT_EQ(RunCommand("LD_DEBUG=files " + Quote(CERTSTORE_TEST_ADMIN_TOOL) + " list 2>&1 </dev/null", &out), 0)
      << out;
  // The loader's trace is there: the SQLite library is always loaded.
  ASSERT_NE(out.find("file=libsqlite3.so.0"), std::string::npos) << out;
  EXPECT_EQ(out.find("file=libpq.so.5") != std::string::npos, Backend() == tBackendKind::kPostgres) << out;
}
CERTSTORE_BOTH_BACKENDS(PgLibraryLoadTest);

}  // namespace
}  // namespace zr::certstore::testing
