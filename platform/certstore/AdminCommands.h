#pragma once

// The admin tool's commands that live in files of their own, and what they
// share with the rest of the tool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore::admin {

// A command receives the arguments after its name and returns the tool's
// exit status.
struct tCommand {
  const char* name;
  const char* usage;  // the arguments, for the usage text
  int (*run)(int argc, char** argv);
};
extern const tCommand kCommands[];
extern const std::size_t kCommandCount;

int Check(int argc, char** argv);
int History(int argc, char** argv);
int Backup(int argc, char** argv);
int Restore(int argc, char** argv);
int Show(int argc, char** argv);
int Export(int argc, char** argv);
int Migrate(int argc, char** argv);

// Shared by the commands.
const char* StatusText(std::int32_t status);
// Prints the status on standard error; returns 1.
int Fail(std::int32_t status);
std::string GuidText(const internal::tIdentifier& id);
// "trusted", "client" or "unknown" (a database written by other software
// may hold types the store never sets).
const char* TypeWord(std::int32_t type);
// The store at DatabasePath() when the file exists (a check must not create
// an empty store where none was) or the location names a database server;
// null with `reason` set (never holding a password).
std::unique_ptr<internal::tCertificateStore> OpenExistingStore(std::string& reason);
// Replaces `path` by a file holding `bytes` with mode `mode`: written to a
// temporary file beside it, synced, then renamed over it, so a reader sees
// the old or the new content whole. False (errno set, nothing left behind)
// on failure.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, unsigned mode);

}  // namespace zr::certstore::admin
