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
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/host/HttpServer.h"
#include "platform/host/PluginModule.h"
#include "platform/host/StaticFiles.h"
#include "platform/host/UploadDirectory.h"
#include "platform/host/auth/RequestGate.h"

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
      "  --credentials PATH      users and password hashes for HTTP Basic authentication\n"
      "  --no-auth               no authentication (accepted on a loopback address only)\n"
      "  --tls-cert PATH         PEM certificate (chain); with --tls-key: HTTPS only\n"
      "  --tls-key PATH          PEM private key of --tls-cert\n"
      "  --web-root DIR          serve the files of DIR at / (GET and HEAD)\n"
      "  --max-body BYTES        largest request body (default 8388608; more: 413)\n"
      "  --max-upload-bytes N    all uploaded files of a request together (default 8388608; 413)\n"
      "  --max-upload-files N    uploaded files per request (default 8; more: 413)\n"
      "  --max-header-bytes N    request header fields together (default 16384; more: 431)\n"
      "  --max-url-bytes N       request target length (default 4096; longer: 414)\n"
      "  --max-connections N     connections at once (default 256; more: 503)\n"
      "  --idle-timeout S        close connections without traffic for S seconds (default 30)\n"
      "  --request-timeout S     close connections that take S seconds to send one request\n"
      "                          (default 30; 0: no bound)\n"
      "  --upload-dir DIR        where the private upload directory is made (default $TMPDIR or /tmp)\n"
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

struct tNumericOption {
  const char* name;
  unsigned long long min;
  unsigned long long max;
  std::function<void(unsigned long long)> store;
};

const tNumericOption* FindNumericOption(const std::string& name,
                                        const std::vector<tNumericOption>& options) {
  for (const tNumericOption& option : options) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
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
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) != 0 && text.size() <= kMaxPem) {
    text.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || text.size() > kMaxPem || text.empty()) {
    error = "cannot read " + path + ": " + (failed ? "read error" : "empty or too large");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zr::host::tServerOptions options;
  std::vector<zr::host::tMount> mounts;
  std::string store;
  std::string upload_parent;
  std::string tls_certificate_path;
  std::string tls_key_path;
  std::string web_root_path;
  zr::host::auth::tGateConfig gate_config;
  unsigned long long stop_timeout = 10;
  const auto as_unsigned = [](auto& target) {
    return [&target](unsigned long long number) {
      target = static_cast<std::remove_reference_t<decltype(target)>>(number);
    };
  };
  // Sizes reach the plug-in as 32-bit lengths that count a zero byte.
  const std::vector<tNumericOption> numeric_options = {
      {"--port", 0, 65535, as_unsigned(options.port)},
      {"--threads", 1, 1024, as_unsigned(options.threads)},
      {"--max-body", 0, 0xFFFFFFFEull, as_unsigned(options.max_body)},
      {"--max-upload-bytes", 0, 0xFFFFFFFEull, as_unsigned(options.max_upload_bytes)},
      {"--max-upload-files", 0, 100000, as_unsigned(options.max_upload_files)},
      {"--max-header-bytes", 256, 1024 * 1024, as_unsigned(options.max_header_bytes)},
      {"--max-url-bytes", 16, 1024 * 1024, as_unsigned(options.max_url_bytes)},
      {"--max-connections", 1, 100000, as_unsigned(options.max_connections)},
      {"--idle-timeout", 0, 86400, as_unsigned(options.idle_timeout)},
      {"--request-timeout", 0, 86400, as_unsigned(options.request_timeout)},
      {"--stop-timeout", 0, 86400, as_unsigned(stop_timeout)},
  };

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
    } else if (arg == "--store") {
      store = value();
    } else if (arg == "--credentials") {
      gate_config.credentials_file = value();
    } else if (arg == "--no-auth") {
      gate_config.authentication = false;
    } else if (arg == "--tls-cert") {
      tls_certificate_path = value();
    } else if (arg == "--tls-key") {
      tls_key_path = value();
    } else if (arg == "--web-root") {
      web_root_path = value();
    } else if (arg == "--upload-dir") {
      upload_parent = value();
    } else if (const tNumericOption* option = FindNumericOption(arg, numeric_options)) {
      if (!ParseUnsigned(value(), option->max, number) || number < option->min) {
        std::fprintf(stderr, "wshost: %s needs %llu to %llu\n", arg.c_str(), option->min,
                     option->max);
        return 2;
      }
      option->store(number);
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

  // Before anything might start a thread: setenv races with getenv.
  if (!store.empty() && ::setenv(kStoreVariable, store.c_str(), 1) != 0) {
    std::fprintf(stderr, "wshost: cannot set %s\n", kStoreVariable);
    return 1;
  }
  std::string error;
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

  zr::host::tHttpServer server(std::move(options), routes, uploads);
  if (!server.Start(error)) {
    std::fprintf(stderr, "wshost: %s\n", error.c_str());
    return 1;
  }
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
