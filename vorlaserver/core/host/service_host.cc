// The service host: install and uninstall, the service main and its control handler, the console mode with
// its control handler, the status reports and the run sequence.
#include "vorlaserver/core/host/service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"
#include "vorlaapi.pb.h"
#include "wire/meta_header.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/crash_trace.h"
#include "vorlaserver/core/host/device_events.h"
#include "vorlaserver/core/host/entry.h"
#include "vorlaserver/core/event_catalog.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/led/led_conf_tree.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/nvme_bind.h"
#include "vorlaserver/os/os_utils.h"
#include "vorlaserver/os/vorla_handle.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/api_v2_host.h"
#include "vorlaserver/rpc/resource_notifier.h"
#include "platform/mutex.h"

namespace vorla {

namespace {

constexpr uint32_t kControlsAccepted = 0x141;  // STOP | POWEREVENT | PRESHUTDOWN
constexpr uint32_t kStartWaitHint = 120000;
constexpr uint32_t kStopWaitHint = 120000;
constexpr uint32_t kPendingWaitHint = 60000;
constexpr uint32_t kPreshutdownTimeoutMs = 120000;
constexpr int kPreshutdownReports = 20;
constexpr uint32_t kEventLogId = 0xC0020001;
constexpr size_t kEventTextChars = 80;
constexpr int32_t kMaxCpuCount = 128;

constexpr uint32_t kWin32ErrInvalidHandle = 6;
constexpr uint32_t kWin32ErrDevNotExist = 55;
constexpr uint32_t kWin32ErrAddressInUse = 10048;  // WSAEADDRINUSE: the API server cannot listen
constexpr uint32_t kWin32ErrServiceAlreadyRunning = 1056;  // another server holds the product folder

constexpr int kCtrlCEvent = 0;

// The run sequence's objects that the control handlers read; set and cleared under g_host_mu.
platform::Mutex g_host_mu;
std::shared_ptr<VorlaService> g_running_service GUARDED_BY(g_host_mu);
grpc::Server* g_running_server GUARDED_BY(g_host_mu) = nullptr;
grpc::Service* g_running_api_v2 GUARDED_BY(g_host_mu) = nullptr;  // its streams end before a stop
std::atomic<int32_t> g_service_state{kStateStopped};
std::atomic<uint32_t> g_check_point{1};
std::atomic<platform::ServiceStatusHandle> g_status_handle{0};
std::atomic<int> g_service_result{0};  // the run sequence's result in service mode

std::string program_path() {
  char buf[261];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || n >= 260) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Writes "<name> failed with <error>" to the application event log under the service's name.
void report_event_log_error(const std::string& name, uint32_t error) {
  std::string text = name + " failed with " + std::to_string(error);
  if (text.size() >= kEventTextChars) text.resize(kEventTextChars - 1);
  platform::report_event(kServiceName, platform::kEventLogErrorType, 0, kEventLogId, {kServiceName, text});
}

// Shuts the API server down when it exists: calls still running get until the deadline, then are
// cancelled. Returns when the server has shut down.
void shutdown_api_server() {
  platform::MutexLock lock(g_host_mu);
  if (g_running_server == nullptr) return;
  // Open change streams end now instead of holding the stop until the deadline.
  end_api_v2_streams(g_running_api_v2);
  if (auto* health = g_running_server->GetHealthCheckService()) health->Shutdown();
  g_running_server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(kApiShutdownDeadlineMs));
}

// A stop, when the service agrees: STOP_PENDING, notifications unregistered, API server shut down.
void stop_control() {
  std::shared_ptr<VorlaService> svc = running_service();
  if (svc && !svc->prepare_shutdown()) return;
  report_service_status(kStateStopPending, 0, kStopWaitHint);
  unregister_device_notifications();
  shutdown_api_server();
}

void service_main(int, char**) {
  auto log = logger();
  platform::ServiceRecord rec;
  if (platform::scm_open_manager() != 0 || platform::scm_query_service(kServiceName, rec) != 0 ||
      platform::scm_set_preshutdown_timeout(kServiceName, kPreshutdownTimeoutMs) != 0) {
    log->error("ChangeServiceConfig2 failed, LastError={}", platform::kErrServiceDoesNotExist);
  }
  uint32_t error = 0;
  platform::ServiceStatusHandle h = platform::register_service_ctrl_handler(kServiceName, service_control_handler, error);
  if (h == 0) {
    log->error("RegisterServiceCtrlHandlerEx failed: {}", error);
    report_event_log_error("RegisterServiceCtrlHandlerEx", error);
    return;
  }
  g_status_handle = h;
  report_service_status(kStateStartPending, 0, kStartWaitHint);
  g_service_result = run_server();
}

// Console control: SIGINT (Ctrl-C) and SIGTERM reach a thread of their own through a pipe, so the handler
// runs as on Windows, on a thread, never inside a signal handler.
int g_signal_pipe[2] = {-1, -1};

void on_console_signal(int) {
  const char c = 'c';
  const int saved = errno;
  if (::write(g_signal_pipe[1], &c, 1) < 0) {
    // Nothing else is safe here.
  }
  errno = saved;
}

class ConsoleSignals {
 public:
  bool install() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_console_signal;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, &old_int_) != 0 || ::sigaction(SIGTERM, &sa, &old_term_) != 0) return false;
    installed_ = true;
    thread_ = std::thread([] {
      char c = 0;
      while (::read(g_signal_pipe[0], &c, 1) == 1 && c == 'c') console_ctrl_handler(kCtrlCEvent);
    });
    return true;
  }
  ~ConsoleSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    if (thread_.joinable()) {
      const char q = 'q';
      if (::write(g_signal_pipe[1], &q, 1) == 1) thread_.join();
      else thread_.detach();
    }
    for (int& fd : g_signal_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

// How long the start waits for the hand-back's own events before it opens the API anyway.
constexpr std::chrono::milliseconds kHandbackSettleLimit{10000};

// Gives back the controllers no drive is configured on, and waits until the outside driver's "removed"
// events of that hand-back have been handled: a drive created on one of them right after the API opens
// must not meet a late one and go missing.
void release_unconfigured_controllers(const VorlaConfig& config) {
  std::set<std::string> configured;
  for (const auto& [key, pd] : config.proto().pd_map_v3()) configured.insert(pd.guid());
  std::set<std::string> released;
  begin_handback_tracking();
  (void)unbind_unconfigured_nvme(configured, &released);
  if (!wait_handback_events(released, kHandbackSettleLimit))
    logger()->warn("Not every controller given back to the inbox driver reported its removal within {} ms",
                   kHandbackSettleLimit.count());
}

// The identities (NQN or WWID) of the disks present that hold a configuration copy: a header with the
// magic and a good header CRC where a drive without a restricted size keeps it. NVMe controllers the
// outside driver still holds are given back first, as a start without a configuration does anyway, so
// that their disks can be read; their disks are waited for a few seconds.
std::vector<std::string> drives_holding_copies(const VorlaConfig& config) {
  std::set<std::string> configured;
  for (const auto& [key, pd] : config.proto().pd_map_v3()) configured.insert(pd.guid());
  std::set<std::string> released;
  (void)unbind_unconfigured_nvme(configured, &released);
  std::set<std::string> holding, seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    std::set<std::string> disks, scsi;
    (void)os_list_disks(disks, false, true);
    (void)scsi_list_disks(scsi);
    disks.insert(scsi.begin(), scsi.end());
    for (const std::string& path : disks) {
      std::string guid;
      int32_t type = 0;
      if (os_get_disk_info(path, guid, type) != 0 || guid.empty()) guid = path;
      if (!seen.insert(guid).second) continue;
      uint64_t size = 0, offset = 0;
      if (os_get_disk_size(path, size) != 0 || !meta_offset_for_length(size, offset)) continue;
      VorlaMetaHeader h;
      if (os_disk_rw(path, &h, offset, sizeof h, true) != 0) continue;
      const MetaHeaderCheck check = check_meta_header(h);
      if (check == MetaHeaderCheck::kOk || check == MetaHeaderCheck::kLegacy) holding.insert(guid);
    }
    const bool all_seen =
        std::all_of(released.begin(), released.end(), [&](const std::string& n) { return seen.count(n) != 0; });
    if (all_seen || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {holding.begin(), holding.end()};
}

// The STOPPED report of the run sequence, made after its teardown.
void report_stopped(uint32_t win32_exit_code) { report_service_status(kStateStopped, win32_exit_code, 0); }

// A start-up failure that ends the run sequence, already logged: in console mode the person at the
// console reads on standard error what failed and where the log tells more.
void report_fatal(const std::string& what) {
  if (!console_mode) return;
  std::fprintf(stderr, "vorla_server: %s; see %s\n", what.c_str(), get_server_log_path().c_str());
  std::fflush(stderr);
}

// One server owns the machine. Taken before the first request to the control device: a second start
// must not act on the devices at all (its activation takes over the groups that a crashed server left in
// the miniport, which would detach the running server's virtual drives). The lock lasts until the run
// sequence ends, or until the process dies. 0; -16 (logged) when another server holds the lock or the lock
// file cannot be opened; -98 (logged, the lock given back) when something listens on the API port.
[[nodiscard]] int take_machine_ownership(const std::string& address, std::unique_ptr<platform::FileLock>& lock) {
  auto log = logger();
  const std::string path = get_server_lock_path();
  if (int rc = platform::FileLock::acquire(path, lock); rc != 0) {
    if (rc == -EWOULDBLOCK) {
      log->error("Another vorla_server is running (it holds {}); this one stops and leaves it alone", path);
      report_fatal("another vorla_server is running (it holds " + path + "); nothing was changed");
    } else {
      log->error("Failed to lock {}: {}", path, std::strerror(-rc));
      report_fatal("cannot lock " + path + ": " + std::strerror(-rc));
    }
    return -EBUSY;
  }
  // A listener on the port is another server (with another product folder) or another program.
  if (platform::check_loopback_port_free(server_port) == -EADDRINUSE) {
    log->error("Failed to start server on {}: the address is in use; this one stops and leaves the devices alone",
               address);
    report_fatal("failed to start server on " + address + ": the address is in use; nothing was changed");
    lock.reset();
    return -EADDRINUSE;
  }
  return 0;
}

}  // namespace

std::shared_ptr<VorlaService> running_service() {
  platform::MutexLock lock(g_host_mu);
  return g_running_service;
}

int32_t recorded_service_state() { return g_service_state.load(); }

void report_service_status(int32_t state, uint32_t win32_exit_code, uint32_t wait_hint) {
  g_service_state = state;
  const platform::ServiceStatusHandle h = g_status_handle.load();
  if (console_mode || h == 0) return;
  platform::ServiceStatus s;
  s.service_type = platform::kServiceWin32OwnProcess;
  s.current_state = static_cast<uint32_t>(state);
  s.win32_exit_code = win32_exit_code;
  s.service_specific_exit_code = 0;
  s.wait_hint = state == kStateRunning ? 0 : wait_hint;
  switch (state) {
    case kStateStopped:
      s.controls_accepted = 0;
      s.check_point = 0;
      break;
    case kStateStartPending:
    case kStateStopPending:
      s.controls_accepted = kControlsAccepted;
      s.check_point = g_check_point++;
      break;
    case kStateRunning:
      s.controls_accepted = kControlsAccepted;
      s.check_point = 0;
      break;
    default:
      s.controls_accepted = 0;
      s.check_point = g_check_point++;
      break;
  }
  platform::set_service_status(h, s);
}

uint32_t service_control_handler(uint32_t control, uint32_t event_type, const void* event_data) {
  logger()->debug("Service control: {}", control);
  const auto* n = static_cast<const platform::DeviceNotification*>(event_data);
  switch (control) {
    case platform::kControlInterrogate: {
      const int32_t state = recorded_service_state();
      report_service_status(state, 0, state == kStateRunning ? 0 : kPendingWaitHint);
      break;
    }
    case platform::kControlDeviceEvent:
      handle_device_event(event_type, n);
      break;
    case platform::kControlPowerEvent:
      handle_power_event(event_type);
      break;
    case platform::kControlPreshutdown:
      report_service_status(kStateStopPending, 0, kPendingWaitHint);
      for (int i = 0; i < kPreshutdownReports; ++i) {
        platform::clock().sleep_for(std::chrono::seconds(1));
        report_service_status(kStateStopPending, 0, kPendingWaitHint);
      }
      stop_control();
      break;
    case platform::kControlStop:
      stop_control();
      break;
    default:
      break;
  }
  return 0;
}

bool console_ctrl_handler(int ctrl_type) {
  if (ctrl_type != kCtrlCEvent) return true;
  std::shared_ptr<VorlaService> svc = running_service();
  if (svc && !svc->prepare_shutdown()) {
    logger()->warn("prepare shutdown failed");
    return true;
  }
  // Recorded so that a stop during start-up is not lost: the run sequence then skips its wait.
  report_service_status(kStateStopPending, 0, kStopWaitHint);
  shutdown_api_server();
  return true;
}

int service_install() {
  auto log = logger();
  const std::string path = program_path();
  if (path.empty()) {
    log->error("Cannot install service: {}", 2);
    return 1;
  }
  if (uint32_t err = platform::scm_open_manager()) {
    log->error("OpenSCManager failed: {}", err);
    return 1;
  }
  platform::ServiceRecord rec;
  rec.name = kServiceName;
  rec.display_name = kServiceName;
  rec.binary_path = "\"" + path + "\"";
  if (uint32_t err = platform::scm_create_service(rec)) {
    log->error("CreateService failed: {}", err);
    return 1;
  }
  log->info("Service installed successfully");
  return 0;
}

int service_uninstall() {
  if (uint32_t err = platform::scm_open_manager()) {
    std::printf("OpenSCManager failed (%u)\n", err);
    std::fflush(stdout);
    return 1;
  }
  platform::ServiceRecord rec;
  if (uint32_t err = platform::scm_query_service(kServiceName, rec)) {
    std::printf("OpenService failed (%u)\n", err);
    std::fflush(stdout);
    return 1;
  }
  if (uint32_t err = platform::scm_delete_service(kServiceName)) {
    std::printf("DeleteService failed (%u)\n", err);
    std::fflush(stdout);
    return 1;
  }
  std::printf("Service deleted successfully\n");
  std::fflush(stdout);
  return 0;
}

int service_dispatch() {
  if (uint32_t err = platform::start_service_ctrl_dispatcher(kServiceName, service_main)) {
    logger()->error("StartServiceCtrlDispatcher failed: {}", err);
    report_event_log_error("StartServiceCtrlDispatcher", err);
    // Started from a console rather than by the service manager (or the manager is not reachable).
    std::fprintf(stderr,
                 "vorla_server: not started by the service manager (StartServiceCtrlDispatcher failed: %u); "
                 "run 'vorla_server debug' to serve from this console, 'vorla_server --help' for usage; see %s\n",
                 err, get_server_log_path().c_str());
    std::fflush(stderr);
    return kExitNotStartedByManager;
  }
  return g_service_result.load();
}

int run_console(int port) {
  ConsoleSignals signals;
  console_mode = true;
  if (!signals.install()) {
    logger()->error("Failed to set control handler");
    report_fatal("failed to set the console control handler");
    return 1;
  }
  server_port = port;
  report_service_status(kStateStartPending, 0, 0);
  return run_server();
}

int run_server() {
  auto log = logger();
  const std::string address = "127.0.0.1:" + std::to_string(server_port);
  std::unique_ptr<platform::FileLock> owner;
  if (int rc = take_machine_ownership(address, owner); rc != 0) {
    report_stopped(rc == -98 ? kWin32ErrAddressInUse : kWin32ErrServiceAlreadyRunning);
    return rc;
  }
  install_fatal_signal_handlers();
  // Every return below is a stop of this run's own: the marker goes with it. A crash or a kill leaves it
  // for the next start to report.
  // A run that ends before it could report an unclean predecessor leaves that one's marker for the next.
  std::string unclean_previous_run = begin_run_marker();
  struct RunMarkerGuard {
    const std::string& unreported;
    ~RunMarkerGuard() { end_run_marker(unreported); }
  } run_marker{unclean_previous_run};
  auto run_cleaner = std::make_unique<ShutdownCleaner>();
  reset_nvme_qp_table();

  std::shared_ptr<VorlaHandle> handle = open_kernel_interface();
  if (!handle && kernel_last_error() == platform::kErrBusy) {
    // The machine grants its control device to one server at a time: one with another product folder
    // (whose lock this start did not meet) holds it.
    log->error("Another vorla_server is running (it holds the vorla kernel interface); this one stops and leaves "
               "it alone");
    report_fatal("another vorla_server is running (it holds the vorla kernel interface); nothing was changed");
    run_cleaner.reset();
    report_stopped(kWin32ErrServiceAlreadyRunning);
    return -EBUSY;
  }
  if (!handle) {
    log->error("Failed to open vorla kernel interface");
    report_fatal("failed to open the vorla kernel interface (error " + std::to_string(kernel_last_error()) +
                 "); check that the vorla kernel driver runs");
    run_cleaner.reset();
    report_stopped(kWin32ErrDevNotExist);
    return -ENODEV;
  }
  run_cleaner->push([&handle] { handle.reset(); });  // A1
  log->info("Vorla Server starting v{}... (PID: {})", build_version(), ::getpid());
  std::string kver;
  if (ioctl_get_driver_version(handle, kver) == 0) log->info("vorla kernel driver version: {}", kver);

  std::shared_ptr<VorlaConfig> config = VorlaConfig::load();
  if (!config) {
    log->error("Failed to initialize vorla config");
    report_fatal("failed to initialize the vorla config (" + get_config_file_path() + ")");
    run_cleaner->run_all();
    run_cleaner.reset();
    report_stopped(kWin32ErrInvalidHandle);
    return -EBADF;
  }

  // No file, but drives that hold copies: starting empty would give the system a new identity and, at the
  // first save, overwrite those copies. Refused; nothing is written.
  if (config->created()) {
    if (const auto holding = drives_holding_copies(*config); !holding.empty()) {
      std::string names;
      for (const auto& g : holding) names += (names.empty() ? "" : ", ") + g;
      const std::string what = "the vorla config " + get_config_file_path() +
                               " is missing, but these drives hold configuration copies: " + names +
                               "; restore it with 'vorlactl restore config --auto' (server stopped), then start "
                               "the server again; nothing was written";
      log->error("{}", what);
      report_fatal(what);
      run_cleaner->run_all();
      run_cleaner.reset();
      report_stopped(kWin32ErrInvalidHandle);
      return -EBADF;
    }
  }

  // Clients render event texts from the product folder's catalogue file.
  if (int rc = install_l10n_catalog(); rc != 0) log->warn("Failed to install the event catalogue: {}", rc);
  // The LED step of activation imports this machine's LED configuration from the product folder's tree.
  if (int rc = install_led_conf_tree(); rc != 0) log->warn("Failed to install the LED configuration files: {}", rc);

  int32_t cpus = ioctl_get_cpu_nr(handle);
  log->info("System have {} cpus", cpus);
  if (static_cast<uint32_t>(cpus) > static_cast<uint32_t>(kMaxCpuCount)) cpus = kMaxCpuCount;

  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::instance();
  auto service = std::make_shared<VorlaService>(handle, config, notifier, cpus);
  connect_resource_notifier(*service);
  {
    platform::MutexLock lock(g_host_mu);
    g_running_service = service;
  }
  run_cleaner->push([&service] {  // A2
    platform::MutexLock lock(g_host_mu);
    g_running_service.reset();
    service.reset();
  });

  std::unique_ptr<VorlaApiService> api = std::make_unique<VorlaApiService>(service);
  std::unique_ptr<grpc::Service> api_v2 = make_api_v2_service(service);
  {
    platform::MutexLock lock(g_host_mu);
    g_running_api_v2 = api_v2.get();
  }
  run_cleaner->push([&api, &api_v2] {  // A3
    {
      platform::MutexLock lock(g_host_mu);
      g_running_api_v2 = nullptr;
    }
    api_v2.reset();
    api.reset();
  });

  ConsoleEventThread console_events;
  if (console_mode) console_events.start();

  const int activation = service->initialize(false);
  report_unclean_stop(unclean_previous_run);  // after activation, which opens the event database
  unclean_previous_run.clear();
  run_cleaner->push([&service] {  // A4
    if (service) service->shutdown();
  });
  // The drives hold a newer configuration than the file, or the file differs from their copies of its
  // own epoch: refused like a file that cannot be loaded; nothing has been written.
  if (activation == kConfigRefusedByDrives || activation == kConfigDoesNotFitDrives) {
    log->error("Failed to initialize vorla config");
    report_fatal("the vorla config (" + get_config_file_path() +
                 (activation == kConfigRefusedByDrives ? ") is older than or differs from the drives' copies"
                                                       : ") does not fit the drives present") +
                 "; nothing was written");
    if (console_mode) console_events.quit();
    run_cleaner->run_all();
    run_cleaner.reset();
    report_stopped(kWin32ErrInvalidHandle);
    return -EBADF;
  }

  // What the load created or upgraded, when the activation did not save it (it failed for another reason).
  // The service's threads run already and save the configuration under service_mutex: so does this.
  {
    platform::MutexLock lock(service->service_mutex);
    if (int rc = config->save_pending(); rc != 0) log->warn("Failed to save the loaded vorla config: {}", rc);
  }

  if (!console_mode && !register_device_notifications(g_status_handle.load())) {
    log->error("Failed to register device interface notify");
    run_cleaner->run_all();
    run_cleaner.reset();
    report_stopped(kWin32ErrInvalidHandle);
    return -EINVAL;
  }
  run_cleaner->push([] { unregister_device_notifications(); });  // A5

  release_unconfigured_controllers(*config);

  std::unique_ptr<grpc::Server> server;
  if (server_port > 0 && server_port <= 65535) {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    int bound_port = 0;
    // gRPC shares a port between listeners by default: a second server would start beside this one and
    // take half of the calls. Not sharing makes a busy port fail the start ("address in use").
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
    builder.RegisterService(api.get());
    if (api_v2) builder.RegisterService(api_v2.get());
    server = builder.BuildAndStart();
    if (server && bound_port == 0) server.reset();
  }
  if (!server) {
    log->error("Failed to start server on {}", address);
    report_fatal("failed to start server on " + address);
    if (console_mode) console_events.quit();
    run_cleaner->run_all();
    run_cleaner.reset();
    report_stopped(kWin32ErrAddressInUse);
    return -EADDRINUSE;
  }
  {
    platform::MutexLock lock(g_host_mu);
    g_running_server = server.get();
  }
  run_cleaner->push([&server, &api_v2] {  // A6
    {
      platform::MutexLock lock(g_host_mu);
      g_running_server = nullptr;
    }
    // Normally shut down already by the stop; a server that is not yet gets the same deadline.
    end_api_v2_streams(api_v2.get());
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(kApiShutdownDeadlineMs));
    server.reset();
  });
  log->info("Server listening on {}", address);

  bool serve = false;
  {
    platform::MutexLock lock(g_host_mu);
    int32_t expected = kStateStartPending;
    serve = g_service_state.compare_exchange_strong(expected, kStateRunning);
  }
  if (serve) {
    report_service_status(kStateRunning, 0, 0);
    if (console_mode) {
      // The one line the console shows while the server serves: its records go to the logs.
      std::printf("vorla_server: serving on %s until Ctrl-C; log: %s\n", address.c_str(),
                  get_server_log_path().c_str());
      std::fflush(stdout);
    }
    server->Wait();
  }
  if (console_mode) console_events.quit();
  log->info("Shutting down...");
  run_cleaner->run_all();
  run_cleaner.reset();
  report_stopped(0);
  return 0;
}

}  // namespace vorla
