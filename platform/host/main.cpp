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

#include "platform/host/HttpServer.h"
#include "platform/host/PluginModule.h"
#include "platform/host/UploadDirectory.h"

namespace {

// The store stand-in reads its database path from this variable.
constexpr const char kStoreVariable[] = "ZRCERTSTOR_DATABASE";

void Usage(FILE* out) {
  std::fputs(
      "usage: wshost [options] --mount PREFIX=LIBRARY:ENTRYPREFIX ...\n"
      "  --mount PREFIX=LIBRARY:ENTRYPREFIX  serve PREFIX/<name> with the plug-in in LIBRARY,\n"
      "                          whose entry points are ENTRYPREFIX{Init,Run,Pause,Resume,Finalize}\n"
      "  --listen ADDRESS        numeric IPv4 or IPv6 address (default 127.0.0.1)\n"
      "  --port N                TCP port (default 8080; 0 picks a free one)\n"
      "  --threads N             worker threads (default: one per processor)\n"
      "  --store PATH            certificate store database, set in ZRCERTSTOR_DATABASE\n"
      "  --max-body BYTES        largest request body accepted (default 8388608)\n"
      "  --upload-dir DIR        where the private upload directory is made (default $TMPDIR or /tmp)\n"
      "  --connection-timeout S  close connections idle for S seconds (default 60)\n"
      "  --stop-timeout S        at SIGINT or SIGTERM, wait up to S seconds for requests (default 10)\n"
      "  --no-access-log         do not log one line per request on standard error\n",
      out);
}

bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

// The plug-in converts wide texts into the process locale's code set, so
// that code set must be UTF-8 for names outside ASCII to survive. Only
// LC_CTYPE is touched: number formatting stays "C".
bool SelectUtf8Ctype(std::string& chosen) {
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

}  // namespace

int main(int argc, char** argv) {
  zr::host::tServerOptions options;
  std::vector<zr::host::tMount> mounts;
  std::string store;
  std::string upload_parent;
  unsigned long long stop_timeout = 10;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "wshost: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    unsigned long long number = 0;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--mount") {
      zr::host::tMount mount;
      std::string error;
      if (!zr::host::ParseMount(value(), mount, error)) {
        std::fprintf(stderr, "wshost: --mount %s: %s\n", argv[i], error.c_str());
        return 2;
      }
      mounts.push_back(std::move(mount));
    } else if (arg == "--listen") {
      options.address = value();
    } else if (arg == "--port") {
      if (!ParseUnsigned(value(), 65535, number)) {
        std::fprintf(stderr, "wshost: --port needs 0 to 65535\n");
        return 2;
      }
      options.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--threads") {
      if (!ParseUnsigned(value(), 1024, number) || number == 0) {
        std::fprintf(stderr, "wshost: --threads needs 1 to 1024\n");
        return 2;
      }
      options.threads = static_cast<unsigned>(number);
    } else if (arg == "--store") {
      store = value();
    } else if (arg == "--max-body") {
      // Sizes reach the plug-in as 32-bit lengths that count a zero byte.
      if (!ParseUnsigned(value(), 0xFFFFFFFEull, number)) {
        std::fprintf(stderr, "wshost: --max-body needs 0 to 4294967294\n");
        return 2;
      }
      options.max_body = number;
    } else if (arg == "--upload-dir") {
      upload_parent = value();
    } else if (arg == "--connection-timeout") {
      if (!ParseUnsigned(value(), 86400, number)) {
        std::fprintf(stderr, "wshost: --connection-timeout needs 0 to 86400\n");
        return 2;
      }
      options.connection_timeout = static_cast<unsigned>(number);
    } else if (arg == "--stop-timeout") {
      if (!ParseUnsigned(value(), 86400, number)) {
        std::fprintf(stderr, "wshost: --stop-timeout needs 0 to 86400\n");
        return 2;
      }
      stop_timeout = number;
    } else if (arg == "--no-access-log") {
      options.access_log = false;
    } else {
      std::fprintf(stderr, "wshost: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (mounts.empty()) {
    std::fprintf(stderr, "wshost: nothing to serve; give at least one --mount\n");
    Usage(stderr);
    return 2;
  }

  std::string ctype;
  if (!SelectUtf8Ctype(ctype)) {
    std::fprintf(stderr, "wshost: no UTF-8 locale (C.UTF-8) for LC_CTYPE\n");
    return 1;
  }
  if (!store.empty() && ::setenv(kStoreVariable, store.c_str(), 1) != 0) {
    std::fprintf(stderr, "wshost: cannot set %s\n", kStoreVariable);
    return 1;
  }
  if (upload_parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    upload_parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }

  // Workers inherit this mask, so only sigwait below sees the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  zr::host::tUploadDirectory uploads;
  std::string error;
  if (!uploads.Create(upload_parent, error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<zr::host::tPluginModule>> plugins;
  std::vector<const zr::host::tPluginModule*> routes;
  for (zr::host::tMount& mount : mounts) {
    auto plugin = std::make_unique<zr::host::tPluginModule>(std::move(mount));
    if (!plugin->Load(error) || !plugin->Initialize(error)) {
      std::fprintf(stderr, "wshost: %s\n", error.c_str());
      return 1;
    }
    routes.push_back(plugin.get());
    plugins.push_back(std::move(plugin));
  }

  zr::host::tHttpServer server(options, routes, uploads);
  if (!server.Start(error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }
  const bool ipv6 = options.address.find(':') != std::string::npos;
  std::printf("wshost: listening on http://%s%s%s:%u/ (LC_CTYPE %s)\n", ipv6 ? "[" : "",
              options.address.c_str(), ipv6 ? "]" : "", static_cast<unsigned>(server.Port()),
              ctype.c_str());
  for (const auto& plugin : plugins) {
    std::printf("wshost: %s/<name> -> %s (%s*)\n", plugin->Mount().path_prefix.c_str(),
                plugin->Mount().library.c_str(), plugin->Mount().entry_prefix.c_str());
  }
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  std::fprintf(stderr, "wshost: %s, stopping\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  server.StopAccepting();
  if (!server.WaitIdle(std::chrono::seconds(stop_timeout))) {
    std::fprintf(stderr, "wshost: requests still in flight after %llus; closing them\n",
                 stop_timeout);
  }
  server.Stop();
  for (auto& plugin : plugins) {
    plugin->Finalize();
    plugin->Unload();
  }
  std::fprintf(stderr, "wshost: stopped\n");
  return 0;
}
