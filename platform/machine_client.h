// The device tree, storage stack, WMI, registry and processor of a simulated machine that runs in another
// process (vorla_simd), reached over its socket with the operator console's JSON requests
// ({"cmd": "dev", "op": ...}). This is what the process-wide instances are when no machine was installed
// in-process: the server, vorlactl and the console all see the one machine of $VORLA_SIM.
//
// Byte buffers travel as lower-case hexadecimal text. A machine that cannot be reached answers like an
// empty machine (kDeviceNotConnected / kFileNotFound), so nothing crashes when the daemon is down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "platform/devtree.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/wmi.h"

namespace vorla::platform {

// Sends one JSON request text and receives the JSON answer text. False when the machine cannot be reached.
using MachineTransport = std::function<bool(const std::string& request, std::string& response)>;

// The machine's socket (control.sock of its state folder).
MachineTransport socket_machine_transport(const std::string& socket_path);

struct RemoteMachine {
  std::shared_ptr<DeviceTree> devtree;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Wmi> wmi;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Cpu> cpu;
};
RemoteMachine make_remote_machine(MachineTransport transport);

// The image file behind one of the machine's disk paths ("\\?\scsi#disk...", "\\.\PHYSICALDRIVEn"), for
// raw transfers on the shared file system: 0, or a Win32 error (kFileNotFound for no such disk or no machine,
// kNotReady offline, kWriteProtect for a write to a read-only disk). Uses the process's machine socket.
uint32_t machine_disk_image(const std::string& path, bool write, std::string& image);

// Hexadecimal text of bytes, and back (false for odd length or a non-hex character).
std::string to_hex(const void* data, size_t n);
[[nodiscard]] bool from_hex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace vorla::platform
