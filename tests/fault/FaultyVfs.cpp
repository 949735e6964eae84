/*
 * Puts a layer between SQLite and its default VFS that counts chosen file-system steps and fails
 * one of them. Install copies the real VFS and replaces its file functions; Open then gives each
 * opened file our method table, whose methods either report an error or forward to the real file.
 * Arm sets a countdown shared by all files and threads, and Fail decrements it. Install must run
 * before the connections that are to be tested are opened.
 */
#include "tests/fault/FaultyVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace faultyvfs {
namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
// 0 means disarmed. The failing step itself brings it to 0, so one Arm causes at most one failure.
std::atomic<std::uint64_t> g_countdown{0};
std::atomic<bool> g_failed{false};
std::mutex g_step_mutex;
std::string g_failed_step;

// Our file: the methods pointer SQLite reads, the kind of file for the
// report, then the real VFS's file.
struct tFile {
  // Must stay the first member: SQLite holds a pointer to it, and Of casts that pointer back to
  // tFile.
  sqlite3_file base;
  const char* kind;
  // The real file starts directly behind this struct, in the extra room that szOsFile asks for in
  // Install.
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// Counts one step and tells whether it is the one to fail. After Arm(3) the steps find 3, 2 and 1,
// and the one that finds 1 fails. When another thread changes the countdown first, the exchange
// reloads left and the loop tries again, so no two steps take the same number.
bool Fail(const char* step, const char* kind) {
  std::uint64_t left = g_countdown.load();
  while (left != 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 1) {
        g_failed = true;
        std::lock_guard<std::mutex> lock(g_step_mutex);
        g_failed_step = std::string(step) + " " + kind;
        return true;
      }
      return false;
    }
  }
  return false;
}

tFile* Of(sqlite3_file* file) { return reinterpret_cast<tFile*>(file); }

int Close(sqlite3_file* f) {
  // Never failed: SQLite cannot recover a file it failed to close.
  const int rc = Of(f)->Real()->pMethods->xClose(Of(f)->Real());
  return rc;
}
// As in the other counted methods, the error is returned before the real call, so a failed step
// has no effect on the real file.
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (Fail("xRead", Of(f)->kind)) return SQLITE_IOERR_READ;
  return Of(f)->Real()->pMethods->xRead(Of(f)->Real(), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  // A full disk, the most common way a write fails.
  if (Fail("xWrite", Of(f)->kind)) return SQLITE_FULL;
  return Of(f)->Real()->pMethods->xWrite(Of(f)->Real(), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Fail("xTruncate", Of(f)->kind)) return SQLITE_IOERR_TRUNCATE;
  return Of(f)->Real()->pMethods->xTruncate(Of(f)->Real(), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (Fail("xSync", Of(f)->kind)) return SQLITE_IOERR_FSYNC;
  return Of(f)->Real()->pMethods->xSync(Of(f)->Real(), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (Fail("xFileSize", Of(f)->kind)) return SQLITE_IOERR_FSTAT;
  return Of(f)->Real()->pMethods->xFileSize(Of(f)->Real(), size);
}
int Lock(sqlite3_file* f, int level) {
  if (Fail("xLock", Of(f)->kind)) return SQLITE_IOERR_LOCK;
  return Of(f)->Real()->pMethods->xLock(Of(f)->Real(), level);
}
// Forwarded without Fail, so it neither uses up a count nor appears as a failed step.
int Unlock(sqlite3_file* f, int level) {
  return Of(f)->Real()->pMethods->xUnlock(Of(f)->Real(), level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Of(f)->Real()->pMethods->xCheckReservedLock(Of(f)->Real(), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Of(f)->Real()->pMethods->xFileControl(Of(f)->Real(), op, arg);
}
int SectorSize(sqlite3_file* f) { return Of(f)->Real()->pMethods->xSectorSize(Of(f)->Real()); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Of(f)->Real()->pMethods->xDeviceCharacteristics(Of(f)->Real());
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (Fail("xShmMap", Of(f)->kind)) return SQLITE_IOERR_SHMMAP;
  return Of(f)->Real()->pMethods->xShmMap(Of(f)->Real(), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Of(f)->Real()->pMethods->xShmLock(Of(f)->Real(), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Of(f)->Real()->pMethods->xShmBarrier(Of(f)->Real()); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Of(f)->Real()->pMethods->xShmUnmap(Of(f)->Real(), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Of(f)->Real()->pMethods->xFetch(Of(f)->Real(), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Of(f)->Real()->pMethods->xUnfetch(Of(f)->Real(), offset, p);
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch entries are present.
const sqlite3_io_methods kMethods = {
    3,        Close,     Read,      Write,       Truncate,    Sync,
    FileSize, Lock,      Unlock,    CheckReservedLock,       FileControl,
    SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap,
    Fetch,    Unfetch,
};

const char* KindOf(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return "main";
  if (flags & SQLITE_OPEN_WAL) return "wal";
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return "journal";
  return "other";
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  tFile* ours = Of(file);
  // Cleared before Fail can return, or SQLite might find a stray pointer after the failed open and
  // call xClose through it.
  ours->base.pMethods = nullptr;
  ours->kind = KindOf(flags);
  if (Fail("xOpen", ours->kind)) return SQLITE_CANTOPEN;
  const int rc = g_real->xOpen(g_real, name, ours->Real(), flags, out_flags);
  // SQLite calls xClose only when pMethods is set, so set it only when the
  // real file opened; the real methods then limit what is offered.
  if (ours->Real()->pMethods != nullptr) {
    ours->base.pMethods = &kMethods;
  }
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // A deletion comes with a name but no open flags, so the kind is a fixed word and the report
  // reads "xDelete file".
  if (Fail("xDelete", "file")) return SQLITE_IOERR_DELETE;
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}

}  // namespace

void Install() {
  // A second pass would find our own VFS as the default and store it in g_real, and Open would
  // then call itself without end.
  if (g_real != nullptr) {
    return;
  }
  sqlite3_initialize();
  g_real = sqlite3_vfs_find(nullptr);
  // Everything not wrapped (randomness, time, dynamic loading, sleeping) is
  // the real VFS's own.
  g_vfs = *g_real;
  g_vfs.zName = "faulty";
  g_vfs.pNext = nullptr;
  // SQLite allocates this many bytes per file. With a tFile of 16 bytes and a real file of 120, it
  // must be 136, or the real VFS would write past the end.
  g_vfs.szOsFile = static_cast<int>(sizeof(tFile)) + g_real->szOsFile;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  sqlite3_vfs_register(&g_vfs, 1);
}

void Arm(std::uint64_t n) {
  // The old result is cleared before the countdown starts; the other way round, a step on another
  // thread could fail at once and have its record wiped.
  g_failed = false;
  {
    std::lock_guard<std::mutex> lock(g_step_mutex);
    g_failed_step.clear();
  }
  g_countdown = n;
}

bool Failed() { return g_failed; }

std::string FailedStep() {
  std::lock_guard<std::mutex> lock(g_step_mutex);
  return g_failed_step;
}

}  // namespace faultyvfs
