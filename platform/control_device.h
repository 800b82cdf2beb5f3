// The outside kernel driver's control device, as the server reaches it: list the device interfaces of the
// driver's class, open one, send buffered control requests (code, input bytes, output buffer) and receive
// (Win32 error, bytes returned). Also the device notifications the machine delivers to the server: disk
// interface arrival and removal, the driver's custom events, power events.
//
// Two back ends answer it: the socket of a running machine ($VORLA_SIM/control.sock, the default) and an
// in-process machine that a test installs with set_control_backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorla::platform {

// Device interface class of the outside driver's control device.
inline constexpr char kControlInterfaceClass[] = "{952826E2-F467-4F78-BB22-A3EFC86C4A1D}";
// Disk interface class (GUID_DEVINTERFACE_DISK).
inline constexpr char kDiskInterfaceClass[] = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
// Event GUID of the outside driver's custom events.
inline constexpr char kDriverEventGuid[] = "{9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}";

// Win32 error numbers the control device answers with.
enum : uint32_t {
  kErrSuccess = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrAccessDenied = 5,
  kErrGenFailure = 31,
  kErrNotSupported = 50,
  kErrInvalidParameter = 87,
  kErrInsufficientBuffer = 122,
  kErrBusy = 170,  // the device is held by another process
  kErrIoPending = 997,
  kErrNoSuchDevice = 433,
  kErrDeviceNotConnected = 1167,
  kErrNoSystemResources = 1450,
  kErrTimeout = 1460,
};

// Control codes the platform itself acts on (the range mapping is made in the calling process).
inline constexpr uint32_t kCodeMapRange = 0x42404;
inline constexpr uint32_t kCodeUnmapRange = 0x42408;

// One device interface of the control-device class.
struct ControlInterface {
  std::string path;  // Windows device-interface path text
  bool active = true;
};

// The answer to one control request.
struct ControlReply {
  uint32_t error = kErrSuccess;  // Win32 error; 0 = success
  uint32_t bytes_returned = 0;   // bytes written into the output buffer
  bool pending = false;          // the request did not complete at once (it went I/O pending)
};

// One open control device. Thread-safe: any number of threads may send at once; each waits for its own
// request only.
class ControlDevice {
 public:
  virtual ~ControlDevice() = default;
  // Sends one buffered request and waits for it. in and out may be the same buffer. On failure the output
  // buffer holds whatever the driver left. IOCTL_MAP_RANGE and IOCTL_UNMAP_RANGE are completed in this
  // process: the reply's mapped address is valid here.
  virtual ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) = 0;
};

// Device notification types (the Windows DBT_ values) and power events (PBT_ values).
enum : uint32_t {
  kDbtDeviceArrival = 0x8000,
  kDbtDeviceRemoveComplete = 0x8004,
  kDbtCustomEvent = 0x8006,
  kDbtDevtypDeviceInterface = 5,
  kDbtDevtypHandle = 6,
  kPbtApmSuspend = 4,
  kPbtApmResumeSuspend = 7,
};

// One notification as Windows would deliver it.
struct DeviceNotification {
  bool power = false;              // a power broadcast; then only event_type counts
  uint32_t event_type = 0;         // kDbt... (or kPbt... for power)
  uint32_t device_type = 0;        // kDbtDevtypDeviceInterface or kDbtDevtypHandle
  std::string class_guid;          // interface class of a device-interface notification
  std::u16string name;             // device-interface path (wide, as Windows delivers it)
  std::string event_guid;          // event GUID of a handle notification
  std::vector<uint8_t> custom_data;  // custom data of a handle notification: u32 code, NQN, NUL
};
using NotificationHandler = std::function<void(const DeviceNotification&)>;

// The machine side of the control device: what a transport reaches.
class ControlBackend {
 public:
  virtual ~ControlBackend() = default;
  // Interfaces of the control-device class present on the machine (in the machine's order).
  virtual std::vector<ControlInterface> list_interfaces() = 0;
  // Opens the interface at path. Null and a Win32 error in error when it cannot be opened; kErrBusy when
  // another process holds the machine's control device (the machine grants it to one process at a time,
  // until that process closes its last device or ends). The returned device need not handle MAP_RANGE
  // locally; open_control_device adds that.
  virtual std::shared_ptr<ControlDevice> open(const std::string& path, uint32_t& error) = 0;
  // Delivers every later notification to handler (on a thread of the back end) until unsubscribed.
  // Returns a subscription id (> 0), 0 when the machine cannot be reached.
  virtual uint64_t subscribe(NotificationHandler handler) = 0;
  // No call of that handler starts after this returns.
  virtual void unsubscribe(uint64_t id) = 0;
};

// The process-wide back end: the installed one, else the socket of the machine in sim_dir().
std::shared_ptr<ControlBackend> control_backend();
// Installs the process-wide back end (tests with an in-process machine); nullptr restores the socket.
void set_control_backend(std::shared_ptr<ControlBackend> backend);
// A back end that talks to a running machine over its Unix socket.
std::shared_ptr<ControlBackend> make_socket_control_backend(const std::string& socket_path);

// Interfaces of the control-device class (process-wide back end). Empty when the machine is unreachable.
std::vector<ControlInterface> list_control_interfaces();
// Opens a control-device interface (process-wide back end), with the range mapping done in this process
// through phys_mem(). Null and a Win32 error when it cannot be opened.
std::shared_ptr<ControlDevice> open_control_device(const std::string& path, uint32_t& error);
// Subscribes to device notifications (process-wide back end). 0 when it cannot.
uint64_t subscribe_notifications(NotificationHandler handler);
void unsubscribe_notifications(uint64_t id);

}  // namespace vorla::platform
