// Placeholders for the service host until it is built: each says so in the log and fails.
#include "vorlaserver/core/service_host.h"

#include "vorlaserver/common/log.h"

namespace vorla {

int service_install() {
  logger()->error("Service install is not built yet");
  return 1;
}

int service_uninstall() {
  logger()->error("Service uninstall is not built yet");
  return 1;
}

int service_dispatch() {
  logger()->error("Service mode is not built yet");
  return 1;
}

int run_console(int port) {
  logger()->error("Console mode (debug, port {}) is not built yet", port);
  return 1;
}

}  // namespace vorla
