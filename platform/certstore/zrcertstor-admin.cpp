// Administration of the certificate store from a shell: list, add, remove,
// and export of the trusted certificates as one PEM bundle.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "packaging/Version.h"
#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/FileContent.h"
#include "platform/certstore/internal/StoreLocation.h"
#include "platform/certstore/internal/LineText.h"
#include "platform/certstore/internal/TextSanitizer.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tav/Exception.h"

namespace {

using zr::certstore::admin::Fail;
using zr::certstore::admin::GuidText;
using zr::certstore::internal::tIdentifier;
using zr::certstore::internal::tTextView;

// Returns the exit code 2 for a wrong call, so main can return it directly; --help ignores the
// result and exits with 0.
int Usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: zrcertstor-admin list\n"
               "       zrcertstor-admin add CERTIFICATE-FILE [KEY-FILE]\n"
               "       zrcertstor-admin remove {IDENTIFIER}\n"
               "       zrcertstor-admin export-trusted [PEM-FILE]\n");
  // Commands from the table list themselves here, so a new entry needs no change to this text.
  for (std::size_t i = 0; i < zr::certstore::admin::kCommandCount; ++i) {
    std::fprintf(out, "       zrcertstor-admin %s %s\n", zr::certstore::admin::kCommands[i].name,
                 zr::certstore::admin::kCommands[i].usage);
  }
  std::fprintf(out,
               "       zrcertstor-admin --help | --version\n"
               "The key's password is prompted for on a terminal, else read as one line\n"
               "from standard input. The database is named by %s\n(default %s).\n",
               zr::certstore::kDatabaseEnvironmentVariable, zr::certstore::kDefaultDatabasePath);
  return 2;
}

// Returns false when the Guid constructor rejects the text, and leaves `id` untouched then. Lack
// of memory is not caught here but in main.
bool ParseGuid(const char* text, tIdentifier& id) {
  zr::tav::WideStringBase wide;
  for (const char* p = text; *p != '\0'; ++p) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended where char is
    // signed: 0xE9 becomes 0x00E9, not a negative value.
    const wchar_t unit = static_cast<unsigned char>(*p);
    wide.Append(&unit, 1);
  }
  try {
    id = zr::certstore::FromGuid(zr::tav::Guid(wide));
    return true;
  } catch (const zr::tav::exception::Exception&) {
    return false;
  }
}

// A database written by other software may hold any bytes, and a name may
// hold a line break that would forge a line of the listing.
void PrintText(const tTextView& view) {
  // Sanitising comes first, so the escaping works on the text as it will be shown.
  const std::string shown = zr::certstore::internal::EscapeForLine(
      zr::certstore::internal::SanitizeText(view.data, view.length));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

// The listing's words, padded to one width; a database written by other
// software may hold types the store never sets.
const char* TypeName(std::int32_t type) {
  switch (type) {
    case zr::certificateManagement::kCertificateTypeTrusted: return "trusted";
    case zr::certificateManagement::kCertificateTypeClient: return "client ";
    default: return "unknown";
  }
}

int List(zr::certstore::internal::tCertificateStore& store) {
  // Rows are printed as they arrive. If the store fails midway, the lines already written stay on
  // standard output and only the exit code and Fail tell that the list is incomplete.
  const std::int32_t status = store.ForEachCertificate([](const zr::certstore::internal::tListedRow& row) {
    std::printf("%s  %s  v%d  ", GuidText(row.id).c_str(), TypeName(row.type), row.version);
    PrintText(row.not_before);
    std::fputs(" .. ", stdout);
    PrintText(row.not_after);
    std::fputs("  subject CN=", stdout);
    // Index 0 is the common name, in the field order tCertificateName uses.
    PrintText(row.subject[0]);
    std::fputs("  issuer CN=", stdout);
    PrintText(row.issuer[0]);
    std::fputc('\n', stdout);
  });
  return status == zr::certstore::kStatusOk ? 0 : Fail(status);
}

// Never from the command line, where other users can read it.
bool ReadPassword(std::string& password) {
  // Reads one line into `password` and returns false when there is none or the terminal cannot be
  // silenced. In that last case no prompt appears, so nobody is asked to type a password that
  // would be echoed.
  password.clear();
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  struct termios saved {};
  if (terminal) {
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      return false;
    }
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still echoes the Enter key, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before this point, which therefore cannot become part of
    // the password.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      return false;
    }
    // Only now: whatever is typed after the prompt must not be echoed.
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
  // An int, so that EOF stays distinct from a byte 0xFF in the input.
  int c;
  bool ended = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (c == '\n') {
      ended = true;
      break;
    }
    password.push_back(static_cast<char>(c));
  }
  // The settings belong to the terminal and not to this process; left as they are, the shell would
  // go on without echo after the exit.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
  // Input with CR LF line ends leaves a carriage return before the newline, which is not part of
  // the password. One at most is removed.
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  // An empty line counts as an empty password, while end of input with nothing read counts as
  // none. "abc" without a newline is accepted as well.
  return ended || !password.empty();
}

// Prints only the new identifier on standard output, so a script can capture it; prompt and
// password error go to standard error.
int Add(zr::certstore::internal::tCertificateStore& store, const char* certificate, const char* key) {
  tIdentifier id{};
  std::int32_t status;
  if (key == nullptr) {
    status = store.AddCertificate(certificate, std::strlen(certificate), id);
  } else {
    std::string password;
    if (!ReadPassword(password)) {
      std::fprintf(stderr, "zrcertstor-admin: no password given\n");
      return 1;
    }
    status = store.AddCertificateWithKey(certificate, std::strlen(certificate), key, std::strlen(key),
                                         password.data(), password.size(), id);
    if (!password.empty()) {
      // A plain memset on a string about to be destroyed could be optimised away; OPENSSL_cleanse
      // is not.
      OPENSSL_cleanse(&password[0], password.size());
    }
  }
  if (status != zr::certstore::kStatusOk) {
    return Fail(status);
  }
  std::printf("%s\n", GuidText(id).c_str());
  return 0;
}

int Remove(zr::certstore::internal::tCertificateStore& store, const char* text) {
  tIdentifier id{};
  if (!ParseGuid(text, id)) {
    std::fprintf(stderr, "zrcertstor-admin: not an identifier: %s\n", text);
    // The same exit code as a wrong call, and the store has not been asked to remove anything.
    return 2;
  }
  const std::int32_t status = store.RemoveCertificate(id);
  return status == zr::certstore::kStatusOk ? 0 : Fail(status);
}

int ExportTrusted(zr::certstore::internal::tCertificateStore& store, const char* path) {
  std::vector<std::vector<std::uint8_t>> ders;
  // All certificates are fetched before the file is opened, because mode "w" truncates it at once.
  // A store failure thus leaves an existing bundle as it was.
  const std::int32_t status = store.TrustedCertificates(ders);
  if (status != zr::certstore::kStatusOk) {
    return Fail(status);
  }
  std::FILE* out = path == nullptr ? stdout : std::fopen(path, "w");
  // Only fopen can give null here, so `path` is not null when perror uses it.
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  for (const std::vector<std::uint8_t>& der : ders) {
    zr::certstore::internal::tPemBlock block;
    block.label = "CERTIFICATE";
    block.der = der;
    const std::string text = zr::certstore::internal::FormatPem(block);
    // The result need not be checked for each block: a write error stays set on the stream, and
    // ferror finds it after the loop.
    std::fwrite(text.data(), 1, text.size(), out);
  }
  // Flushing forces buffered text out, so that a full disk, for example, shows up in the exit
  // code. Closing a file can still report an error of its own; standard output is not closed here.
  const bool ok = std::fflush(out) == 0 && !std::ferror(out);
  if (path != nullptr && std::fclose(out) != 0) {
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  const std::string command = argv[1];
  if (argc == 2 && command == "--help") {
    Usage(stdout);
    return 0;
  }
  if (argc == 2 && command == "--version") {
    std::printf("zrcertstor-admin %s\n", CERTMGT_VERSION);
    return 0;
  }
  // Commands of the table run before the store is opened below and get only the arguments after
  // their name: for "NAME a b", argc is 4 and run receives 2 and {a, b}. A table entry would take
  // precedence over a built-in command of the same name.
  for (std::size_t i = 0; i < zr::certstore::admin::kCommandCount; ++i) {
    if (command == zr::certstore::admin::kCommands[i].name) {
      try {
        return zr::certstore::admin::kCommands[i].run(argc - 2, argv + 2);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zrcertstor-admin: out of memory\n");
        return 1;
      }
    }
  }
  // Argument counts are settled before the store is opened, so a mistyped call never touches the
  // database. argc includes program and command: "add" has 3 with a certificate alone and 4 with a
  // key file.
  const bool known = (command == "list" && argc == 2) ||
                     (command == "add" && (argc == 3 || argc == 4)) ||
                     (command == "remove" && argc == 3) ||
                     (command == "export-trusted" && (argc == 2 || argc == 3));
  if (!known) {
    return Usage();
  }
  try {
    using zr::certstore::internal::tCertificateStore;
    const std::string location = zr::certstore::internal::DatabasePath();
    std::string error;
    std::unique_ptr<tCertificateStore> store =
        tCertificateStore::Open(location, tCertificateStore::tWalFiles::kKeep, &error);
    if (store == nullptr) {
      // Never the location as given: a connection string may hold a password.
      std::fprintf(stderr, "zrcertstor-admin: cannot open %s: %s\n",
                   zr::certstore::internal::DisplayedLocation(location).c_str(), error.c_str());
      return 1;
    }
    if (command == "list") {
      return List(*store);
    }
    if (command == "add") {
      return Add(*store, argv[2], argc == 4 ? argv[3] : nullptr);
    }
    if (command == "remove") {
      return Remove(*store, argv[2]);
    }
    // The check of `known` leaves only export-trusted at this point.
    return ExportTrusted(*store, argc == 3 ? argv[2] : nullptr);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zrcertstor-admin: out of memory\n");
    return 1;
  }
}
