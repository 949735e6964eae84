// wshost: a web-services host that mounts plug-ins and serves them over HTTP.

#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "packaging/Version.h"
#include "platform/host/HostArguments.h"
#include "platform/host/HttpServer.h"
#include "platform/host/OptionDocs.h"
#include "platform/host/PluginModule.h"
#include "platform/host/ServiceNotify.h"
#include "platform/host/StaticFiles.h"
#include "platform/host/UploadDirectory.h"
#include "platform/host/auth/RequestGate.h"

namespace {

// The store stand-in reads its database path from this variable.
constexpr const char kStoreVariable[] = "ZRCERTSTOR_DATABASE";

// The plug-in converts wide texts into the process locale's code set, so
// that code set must be UTF-8 for names outside ASCII to survive. Only
// LC_CTYPE is touched: number formatting stays "C".
bool SelectUtf8Ctype(std::string& chosen) {
  // The empty name takes the locale from the environment. If that locale has another code set, for
  // example ISO-8859-1, it counts as no match and C.UTF-8 below replaces it.
  const char* from_environment = std::setlocale(LC_CTYPE, "");
  if (from_environment != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    chosen = from_environment;
    return true;
  }
  const char* fallback = std::setlocale(LC_CTYPE, "C.UTF-8");
  if (fallback == nullptr) {
    return false;
  }
  chosen = fallback;
  return true;
}

// Key and certificate files are small; the bound keeps a wrong path (a
// device, a huge file) from being read whole.
bool ReadPemFile(const std::string& path, std::string& text, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  constexpr std::size_t kMaxPem = 1024 * 1024;
  char buffer[8192];
  std::size_t got;
  text.clear();
  // The size is tested before each append, so `text` can pass the bound by at most one buffer. A
  // file of exactly 1048576 bytes is accepted; a longer one ends the loop just above the bound and
  // is refused below.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) != 0 && text.size() <= kMaxPem) {
    text.append(buffer, got);
  }
  // The error flag belongs to the stream, so it is read before fclose. A zero count from fread
  // alone doesn't tell the end of the file from a failure.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || text.size() > kMaxPem || text.empty()) {
    error = "cannot read " + path + ": " + (failed ? "read error" : "empty or too large");
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 for arguments that are wrong or do not fit together, 1 when a file, the environment or
// a start-up step fails, and 0 after help, version or an orderly stop. Objects are declared in
// dependency order: the gate, web root, upload directory and plug-ins come before the server that
// refers to them, so on every return they are destroyed after it.
int main(int argc, char** argv) {
  zr::host::tHostSettings settings;
  std::string error;
  switch (zr::host::ParseHostArguments(argc, argv, settings, error)) {
    case zr::host::tArgumentsOutcome::kRun:
      break;
    case zr::host::tArgumentsOutcome::kHelp:
      zr::host::WriteHostHelp(stdout);
      return 0;
    case zr::host::tArgumentsOutcome::kVersion:
      std::printf("wshost %s\n", CERTMGT_VERSION);
      return 0;
    case zr::host::tArgumentsOutcome::kUsageError:
      std::fprintf(stderr, "wshost: %s\n", error.c_str());
      std::fputs("wshost --help lists the options\n", stderr);
      return 2;
    case zr::host::tArgumentsOutcome::kFileError:
      std::fprintf(stderr, "wshost: %s\n", error.c_str());
      return 1;
  }
  // These are references into `settings`, so writing through `options` or `upload_parent` changes
  // the settings themselves. `options` and each mount are moved from further down and must not be
  // read after that.
  zr::host::tServerOptions& options = settings.server;
  std::vector<zr::host::tMount>& mounts = settings.mounts;
  const std::string& store = settings.store;
  std::string& upload_parent = settings.upload_parent;
  const std::string& tls_certificate_path = settings.tls_certificate_path;
  const std::string& tls_key_path = settings.tls_key_path;
  const std::string& web_root_path = settings.web_root_path;
  const zr::host::auth::tGateConfig& gate_config = settings.gate;
  const unsigned long long stop_timeout = settings.stop_timeout;
  if (mounts.empty()) {
    std::fprintf(stderr, "wshost: nothing to serve; give at least one --mount\n");
    zr::host::WriteHostHelp(stderr);
    return 2;
  }

  // Before anything might start a thread: setenv races with getenv.
  if (!store.empty() && ::setenv(kStoreVariable, store.c_str(), 1) != 0) {
    std::fprintf(stderr, "wshost: cannot set %s\n", kStoreVariable);
    return 1;
  }
  // The two differ only when exactly one path is given. Past this check, testing the certificate
  // path alone decides whether TLS is on.
  if (tls_certificate_path.empty() != tls_key_path.empty()) {
    std::fprintf(stderr, "wshost: --tls-cert and --tls-key go together\n");
    return 2;
  }
  const bool tls = !tls_certificate_path.empty();
  if (gate_config.authentication && gate_config.credentials_file.empty()) {
    std::fprintf(stderr,
                 "wshost: give --credentials FILE (made with wshost-user), or --no-auth on a "
                 "loopback address\n");
    return 2;
  }
  if (!zr::host::auth::CheckListenSecurity(options.address, tls, gate_config.authentication,
                                           error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 2;
  }
  if (tls && (!ReadPemFile(tls_certificate_path, options.tls_certificate, error) ||
              !ReadPemFile(tls_key_path, options.tls_key, error))) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }
  zr::host::auth::tRequestGate gate;
  if (!gate.Load(gate_config, error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }
  // The options keep only this address, so `gate` must stay alive for as long as the server does.
  options.gate = &gate;
  zr::host::tStaticFiles web_root;
  if (!web_root_path.empty()) {
    if (!web_root.Load(web_root_path, error)) {
      std::fprintf(stderr, "wshost: --web-root: %s\n", error.c_str());
      return 1;
    }
    options.web_root = &web_root;
  }

  std::string ctype;
  if (!SelectUtf8Ctype(ctype)) {
    std::fprintf(stderr, "wshost: no UTF-8 locale (C.UTF-8) for LC_CTYPE\n");
    return 1;
  }
  // An option left empty falls back to TMPDIR, and an unset or empty TMPDIR to /tmp.
  if (upload_parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    upload_parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }

  // Workers inherit this mask, so only sigwait below sees the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to precede plug-in initialization and the server start, since either may create
  // threads. A stop signal that arrives during start-up stays pending and is taken by sigwait
  // later, so the host then starts fully and stops at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  zr::host::tUploadDirectory uploads;
  if (!uploads.Create(upload_parent, error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<zr::host::tPluginModule>> plugins;
  // Plain pointers to modules that `plugins` owns. Each module is a separate heap object, so its
  // address holds when the vector grows.
  std::vector<const zr::host::tPluginModule*> routes;
  for (zr::host::tMount& mount : mounts) {
    auto plugin = std::make_unique<zr::host::tPluginModule>(std::move(mount));
    // Initialize runs only if Load succeeded. One failing plug-in ends the whole start, so the
    // host never serves just some of its mounts.
    if (!plugin->Load(error) || !plugin->Initialize(error)) {
      std::fprintf(stderr, "wshost: %s\n", error.c_str());
      return 1;
    }
    routes.push_back(plugin.get());
    plugins.push_back(std::move(plugin));
  }

  zr::host::tHttpServer server(std::move(options), routes, uploads);
  if (!server.Start(error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }
  // Read back from the server because `options` was moved into it.
  const std::string& address = server.Options().address;
  const bool ipv6 = address.find(':') != std::string::npos;
  std::printf("wshost: listening on %s://%s%s%s:%u/ (LC_CTYPE %s)\n", tls ? "https" : "http",
              ipv6 ? "[" : "", address.c_str(), ipv6 ? "]" : "",
              static_cast<unsigned>(server.Port()), ctype.c_str());
  if (!gate_config.authentication) {
    std::printf("wshost: authentication is OFF (--no-auth): anyone who can reach %s may change "
                "the store\n",
                address.c_str());
  }
  if (!web_root_path.empty()) {
    std::printf("wshost: / -> files of %s\n", web_root_path.c_str());
  }
  for (const auto& plugin : plugins) {
    std::printf("wshost: %s/<name> -> %s (%s*)\n", plugin->Mount().path_prefix.c_str(),
                plugin->Mount().library.c_str(), plugin->Mount().entry_prefix.c_str());
  }
  // Standard output is usually block-buffered when it isn't a terminal, so without the flush these
  // lines would sit in the buffer while the main thread waits for a signal.
  std::fflush(stdout);
  zr::host::NotifyReady("listening on port " + std::to_string(server.Port()));

  int signal_number = 0;
  // A non-zero result is an error number, not a signal, so the wait is repeated until a signal has
  // really been taken.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  zr::host::NotifyStopping();
  // The set holds just two signals, so whatever is not SIGINT is SIGTERM.
  std::fprintf(stderr, "wshost: %s, stopping\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  server.StopAccepting();
  // Running requests get up to `stop_timeout` seconds to finish. Stop follows either way; a
  // timeout only adds the message.
  if (!server.WaitIdle(std::chrono::seconds(stop_timeout))) {
    std::fprintf(stderr, "wshost: requests still in flight after %llus; closing them\n",
                 stop_timeout);
  }
  server.Stop();
  // Plug-ins are finalized only after the server has stopped, because their finalize entry must
  // not overlap a running request. Finalize comes before Unload, as its code lives in the library
  // being unloaded.
  for (auto& plugin : plugins) {
    plugin->Finalize();
    plugin->Unload();
  }
  std::fprintf(stderr, "wshost: stopped\n");
  return 0;
}
