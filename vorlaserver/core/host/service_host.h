// The service host of vorla_server: installing and deleting the service "VorlaServer", the service
// dispatcher (service mode), the console mode `debug`, the status reports to the service manager, and the
// run sequence both modes share. The entry point calls the first four after it has set up logging; each
// returns the process exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorla {

class VorlaService;

inline constexpr const char* kServiceName = "VorlaServer";
// Service states as recorded (the service manager's numbers).
enum ServiceState : int32_t {
  kStateStopped = 1,
  kStateStartPending = 2,
  kStateStopPending = 3,
  kStateRunning = 4,
};

// `install`: registers the service with the quoted program path. 0; 1 when the manager cannot be opened or
// the service cannot be created (logged: "OpenSCManager failed: {}", "CreateService failed: {}").
[[nodiscard]] int service_install();
// `uninstall`: deletes the service, printing the outcome on standard output. 0; 1 on failure.
[[nodiscard]] int service_uninstall();
// Exit code of a service-mode start from a console: the dispatcher cannot reach the service manager.
inline constexpr int kExitNotStartedByManager = 1;
// No first argument, or `-p PORT`: runs the service dispatcher until the service stopped (port in
// server_port). The run sequence's result (0 after a normal stop); kExitNotStartedByManager when the
// dispatcher cannot start (logged, reported to the event log and told on standard error).
[[nodiscard]] int service_dispatch();
// `debug`: registers the console control handler (SIGINT and SIGTERM, taken on a thread of their own) and
// runs the server in this console until one of them. 1 when the handler cannot be registered, else the run
// sequence's result.
[[nodiscard]] int run_console(int port);

// The run sequence: take the product folder's server lock and check the API port (before any request to
// the control device), open the control device, load the configuration, create and activate the service,
// serve the API on 127.0.0.1:server_port until a stop, tear down in order. 0 after a normal stop; -16
// another server holds the lock (or it cannot be taken); -19 no control device; -9 configuration not
// loadable, or refused by the activation because the drives hold a newer or a different copy of it; -22
// device notifications not registered (service mode); -98 the API port is listened on already, or the API
// server cannot listen on its address. In console mode each failure is also one line on standard error.
[[nodiscard]] int run_server();

// The service object of the running server, or empty before it exists and after the teardown.
std::shared_ptr<VorlaService> running_service();
// The state last recorded (also in console mode).
int32_t recorded_service_state();
// Records a state and, in service mode, reports it to the service manager.
void report_service_status(int32_t state, uint32_t win32_exit_code, uint32_t wait_hint);
// The console control handler: a stop (Ctrl-C, or SIGTERM) shuts the API server down when the service
// agrees (prepare_shutdown), else logs "prepare shutdown failed". Other types do nothing. Returns true.
bool console_ctrl_handler(int ctrl_type);
// The service control handler (service mode): STOP, PRESHUTDOWN, INTERROGATE, device and power events.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, const void* event_data);

// How long the API server's shutdown lets calls in progress run before it cancels them (an open change
// stream would otherwise hold a stop for ever).
inline constexpr int kApiShutdownDeadlineMs = 5000;

}  // namespace vorla
