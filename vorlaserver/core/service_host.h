// The Windows service host of vorla_server: installing and deleting the service "VorlaServer", the
// service dispatcher (service mode) and the console mode `debug`. The entry point calls these after it
// has set up logging; each returns the process exit code.
#pragma once

namespace vorla {

// `install`: registers the service. 0 on success.
int service_install();
// `uninstall`: deletes the service. 0 on success.
int service_uninstall();
// No or an unknown first argument, or `-p PORT`: runs the service dispatcher until the service stopped
// (port in server_port). 0 also when the dispatcher cannot start (logged and reported).
int service_dispatch();
// `debug`: registers the console control handler and runs the server in this console on port until
// Ctrl-C. 1 when the handler cannot be registered, else the run sequence's result.
int run_console(int port);

}  // namespace vorla
