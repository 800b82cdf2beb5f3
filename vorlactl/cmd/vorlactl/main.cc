// vorlactl: the administrator's command-line client of vorla_server.
#include <string>
#include <vector>

#include "vorlactl/internal/subcmd/root/root.h"
#include "vorlactl/internal/vllog/log.h"

int main(int argc, char** argv) {
  vorla::ctl::vllog::New();
  vorla::ctl::Shell shell;
  const std::vector<std::string> args(argv, argv + argc);
  // On Linux the process exit status is the code modulo 256 (1001 is seen as 233); the JSON record keeps
  // the full code.
  return vorla::ctl::RunVorlactl(shell, args);
}
