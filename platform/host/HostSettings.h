#pragma once

#include <string>
#include <vector>

#include "platform/host/HttpServer.h"
#include "platform/host/PluginModule.h"
#include "platform/host/auth/RequestGate.h"

namespace zr::host {

// What the command line and the configuration file decide about one run of
// the host, before anything is opened or loaded.
struct tHostSettings {
  tServerOptions server;
  std::vector<tMount> mounts;
  std::string store;          // empty: the store's own default
  std::string upload_parent;  // empty: $TMPDIR, else /tmp
  std::string tls_certificate_path;
  std::string tls_key_path;
  std::string web_root_path;  // empty: no page at '/'
  auth::tGateConfig gate;
  unsigned long long stop_timeout = 10;  // seconds
  bool max_body_given = false;  // else the body limit follows the upload limit
};

}  // namespace zr::host
