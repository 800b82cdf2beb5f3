// The process-wide device tree, storage stack, WMI, registry and processor: whichever a test installed
// in-process, else the simulated machine of $VORLA_SIM reached over its socket (platform/machine_client.h).
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/cpu.h"
#include "platform/devtree.h"
#include "platform/machine_client.h"
#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/win32_error.h"
#include "platform/wmi.h"

namespace vorla::platform {
namespace {

// The static is built on the first call from what sim_dir() returns at that moment, so changing
// VORLA_SIM afterwards does not move the socket path.
MachineTransport& transport() {
  static MachineTransport t = socket_machine_transport(sim_dir() + "/control.sock");
  return t;
}

Mutex g_mu;
RemoteMachine g_remote GUARDED_BY(g_mu);  // built on first use
// Filled one member at a time by install(); a null member means pick() falls through to the remote
// machine for that service alone.
RemoteMachine g_installed GUARDED_BY(g_mu);

// devtree stands for the whole struct: once it is set, no member is built again. The caller must
// already hold g_mu.
RemoteMachine& remote() REQUIRES(g_mu) {
  if (!g_remote.devtree) g_remote = make_remote_machine(transport());
  return g_remote;
}

// The member pointer names the service, so a test may install only a registry and still get the
// remote storage. The returned shared_ptr keeps its object alive even if install() replaces the
// member later.
template <class T>
std::shared_ptr<T> pick(std::shared_ptr<T> RemoteMachine::*member) {
  MutexLock l(g_mu);
  if (g_installed.*member) return g_installed.*member;
  return remote().*member;
}

// Installing null removes the override, and the next pick() goes back to the remote machine.
template <class T>
void install(std::shared_ptr<T> RemoteMachine::*member, std::shared_ptr<T> v) {
  MutexLock l(g_mu);
  g_installed.*member = std::move(v);
}

}  // namespace

// A failed transport, an unparsable reply and a reply without ok all give kFileNotFound. image is
// written only on success.
uint32_t machine_disk_image(const std::string& path, bool write, std::string& image) {
  nlohmann::json req = {{"cmd", "dev"}, {"op", "disk_image"}, {"path", path}, {"write", write}};
  std::string text;
  if (!transport()(req.dump(), text)) return win32::kFileNotFound;
  auto r = nlohmann::json::parse(text, nullptr, false);
  if (r.is_discarded() || !r.value("ok", false)) return win32::kFileNotFound;
  // A reply that leaves out err counts as not found, so success needs an explicit 0.
  uint32_t err = r.value("err", win32::kFileNotFound);
  if (err == 0) image = r.value("value", "");
  return err;
}

std::shared_ptr<DeviceTree> devtree() { return pick(&RemoteMachine::devtree); }
void set_devtree(std::shared_ptr<DeviceTree> tree) { install(&RemoteMachine::devtree, std::move(tree)); }
std::shared_ptr<Storage> storage() { return pick(&RemoteMachine::storage); }
void set_storage(std::shared_ptr<Storage> s) { install(&RemoteMachine::storage, std::move(s)); }
std::shared_ptr<Wmi> wmi() { return pick(&RemoteMachine::wmi); }
void set_wmi(std::shared_ptr<Wmi> w) { install(&RemoteMachine::wmi, std::move(w)); }
std::shared_ptr<Registry> registry() { return pick(&RemoteMachine::registry); }
void set_registry(std::shared_ptr<Registry> r) { install(&RemoteMachine::registry, std::move(r)); }
std::shared_ptr<Cpu> cpu() { return pick(&RemoteMachine::cpu); }
void set_cpu(std::shared_ptr<Cpu> c) { install(&RemoteMachine::cpu, std::move(c)); }

}  // namespace vorla::platform
