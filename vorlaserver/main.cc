// vorla_server's process entry. Standard output is redirected into the stdout log before main runs.
#include "vorlaserver/core/host/entry.h"

namespace {
const bool kStdoutRedirected = (vorla::redirect_stdout_to_log(), true);
}  // namespace

int main(int argc, char** argv) {
  (void)kStdoutRedirected;
  return vorla::server_main(argc, argv);
}
