// The service control manager, as the server reaches it: the service database (create, open, delete,
// configure a service), the service side of a running service (dispatcher, control handler, status reports,
// device notifications delivered as controls), the application event log, and the manager's own controls
// (start, stop, interrogate, pre-shutdown, power) that an operator or a test sends.
//
// The Linux implementation keeps everything in the product folder, <ProgramFiles>/Ostrana/scm:
//   <name>.service      the service record (JSON)
//   <name>.status.log   every status report, one JSON object a line, oldest first
//   <name>.sock         the running service's control channel (exists while its dispatcher runs)
//   Application.log     the event log, one JSON object a line
// A service is started with scm_start_service, which runs the recorded command line (quotes honoured) with
// the environment variable VORLA_SCM_SERVICE naming the service; only such a process can connect its
// dispatcher. All functions return a Win32 error number (0 on success) unless stated otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorla::platform {

// Win32 errors of the service manager.
enum : uint32_t {
  kErrInvalidServiceControl = 1052,
  kErrServiceRequestTimeout = 1053,
  kErrServiceAlreadyRunning = 1056,
  kErrServiceDoesNotExist = 1060,
  kErrServiceCannotAcceptCtrl = 1061,
  kErrServiceNotActive = 1062,
  kErrFailedServiceControllerConnect = 1063,
  kErrServiceExists = 1073,
};

// Service states.
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

// Controls.
enum : uint32_t {
  kControlStop = 1,
  kControlInterrogate = 4,
  kControlDeviceEvent = 11,
  kControlPowerEvent = 13,
  kControlPreshutdown = 15,
};

// Accepted-control bits.
enum : uint32_t {
  kAcceptStop = 0x1,
  kAcceptPowerEvent = 0x40,
  kAcceptPreshutdown = 0x100,
};

inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorNormal = 1;
inline constexpr uint16_t kEventLogErrorType = 1;

// One service of the database.
struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::string binary_path;  // the command line exactly as given (a quoted program path and arguments)
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t start_type = kServiceDemandStart;
  uint32_t error_control = kServiceErrorNormal;
  std::string account = "LocalSystem";
  uint32_t preshutdown_timeout_ms = 180000;
};

// The service status record.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// ---- The service database ----

// The folder of the database, status logs, control channels and the event log.
std::string scm_dir();
// OpenSCManager: 0, or 5 (access denied) when the folder cannot be made or written.
uint32_t scm_open_manager();
// CreateService: 0; 1073 when a service of that name exists; 5 when the record cannot be written.
uint32_t scm_create_service(const ServiceRecord& record);
// OpenService / QueryServiceConfig: 0 and the record; 1060 when there is no such service.
uint32_t scm_query_service(const std::string& name, ServiceRecord& out);
// ChangeServiceConfig2 (pre-shutdown information): 0; 1060.
uint32_t scm_set_preshutdown_timeout(const std::string& name, uint32_t timeout_ms);
// DeleteService: 0; 1060; 5 when the record cannot be removed.
uint32_t scm_delete_service(const std::string& name);

// ---- Inside the service process ----

using ServiceMainFn = std::function<void(int argc, char** argv)>;
// Control handler: control code, event type, event data (a const DeviceNotification* for device and power
// controls, else null). Returns a Win32 error (NO_ERROR = 0).
using ServiceHandlerFn = std::function<uint32_t(uint32_t control, uint32_t event_type, const void* event_data)>;
using ServiceStatusHandle = uint64_t;  // 0 = none

// StartServiceCtrlDispatcher: connects to the manager (only in a process the manager started for that
// service), runs service_main on a new thread with the service's arguments, and calls the registered
// handler on this thread for every control. Returns 0 once the service has reported STOPPED and its main
// has returned; 1063 at once in a process the manager did not start.
uint32_t start_service_ctrl_dispatcher(const std::string& name, const ServiceMainFn& service_main);
// RegisterServiceCtrlHandlerEx: a status handle, or 0 with a Win32 error in error (1063 outside a dispatcher
// of that service).
ServiceStatusHandle register_service_ctrl_handler(const std::string& name, ServiceHandlerFn handler,
                                                  uint32_t& error);
// SetServiceStatus: records the report in the status log. False for an unknown handle.
bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);
// RegisterDeviceNotification to a service status handle: from now on the machine's device notifications
// reach the handler as kControlDeviceEvent controls (power events as kControlPowerEvent), on the
// dispatcher thread. A registration id (> 0), or 0 when the handle is unknown or the machine cannot be
// reached.
uint64_t register_service_device_notifications(ServiceStatusHandle handle);
void unregister_service_device_notifications(uint64_t registration);

// ---- Event log ----

// RegisterEventSource + ReportEvent + DeregisterEventSource: appends one entry to the application log.
// False when the log cannot be written.
bool report_event(const std::string& source, uint16_t type, uint16_t category, uint32_t event_id,
                  const std::vector<std::string>& strings);
// Every entry of the application log as the JSON text of its line, oldest first.
std::vector<std::string> read_event_log();

// ---- The manager's controls (an operator or a test) ----

// Starts the service: runs its recorded command line followed by args, with VORLA_SCM_SERVICE set, as a
// child of the calling process (pid receives its id). 0; 1060; 1056 when its control channel answers.
uint32_t scm_start_service(const std::string& name, const std::vector<std::string>& args, int& pid);
// ControlService: sends the control and waits until the handler has returned; the handler's result. Refuses
// with 1052 a control that the last reported status does not accept (interrogate is always accepted).
// 1060; 1062 when the service is not running.
uint32_t scm_control_service(const std::string& name, uint32_t control, uint32_t event_type = 0);
// Every status report of the service since it was created, oldest first.
std::vector<ServiceStatus> scm_status_log(const std::string& name);
// The last report; false when there is none.
[[nodiscard]] bool scm_query_status(const std::string& name, ServiceStatus& out);

// Splits a command line as the Windows loader does for a program path: white space separates arguments,
// double quotes group (and are removed).
std::vector<std::string> split_command_line(const std::string& command_line);

}  // namespace vorla::platform
