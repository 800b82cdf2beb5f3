// The process-wide device tree, storage stack, WMI, registry and processor: whichever the simulated machine
// installed, else stand-ins for a machine without those devices (every lookup fails the way Windows fails
// on an empty machine, nothing crashes).
#include <mutex>

#include "platform/cpu.h"
#include "platform/devtree.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/win32_error.h"
#include "platform/wmi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vorla::platform {
namespace {

class EmptyDeviceTree : public DeviceTree {
 public:
  uint32_t interfaces(const std::string&, std::vector<DeviceInterface>* out) override {
    out->clear();
    return win32::kSuccess;
  }
  uint32_t interface_device(const std::string&, std::string*) override { return win32::kFileNotFound; }
  uint32_t open_device(const std::string&) override { return win32::kNoSuchDevinst; }
  uint32_t property(const std::string&, DevProperty, std::string*) override { return win32::kNotFound; }
  uint32_t compatible_drivers(const std::string&, std::vector<DriverInfo>*) override {
    return win32::kNoSuchDevinst;
  }
  uint32_t install_driver(const std::string&, const DriverInfo&, bool*) override {
    return win32::kNoSuchDevinst;
  }
};

class EmptyStorage : public Storage {
 public:
  uint32_t open(const std::string&, uint32_t, uint32_t, StorageHandle*) override {
    return win32::kFileNotFound;
  }
  void close(StorageHandle) override {}
  uint32_t ioctl(StorageHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
    return win32::kInvalidHandle;
  }
  uint32_t read(StorageHandle, uint64_t, void*, uint32_t, uint32_t*) override { return win32::kInvalidHandle; }
  uint32_t write(StorageHandle, uint64_t, const void*, uint32_t, uint32_t*) override {
    return win32::kInvalidHandle;
  }
  uint32_t numa_node(StorageHandle, uint16_t*) override { return win32::kInvalidHandle; }
  uint32_t volumes(std::vector<std::string>* out) override {
    out->clear();
    return win32::kNoMoreItems;
  }
  uint32_t windows_directory(std::string* out) override {
    *out = "C:\\Windows";
    return win32::kSuccess;
  }
  uint32_t volume_path_name(const std::string&, std::string*) override { return win32::kFileNotFound; }
  uint32_t volume_name_for_mount_point(const std::string&, std::string*) override {
    return win32::kFileNotFound;
  }
  uint32_t logical_drives() override { return 0; }
};

class NoWmi : public Wmi {
 public:
  uint32_t initialize() override { return 0; }
  uint32_t initialize_security() override { return 0; }
  void uninitialize() override {}
  uint32_t create_locator(std::unique_ptr<WmiConnection>*) override { return 0x80040154u; }  // not registered
};

class EmptyRegistry : public Registry {
 public:
  uint32_t get_dword(const std::string&, const std::string&, uint32_t*) override { return win32::kFileNotFound; }
  uint32_t create_key(const std::string&) override { return win32::kAccessDenied; }
  uint32_t set_dword(const std::string&, const std::string&, uint32_t) override { return win32::kAccessDenied; }
};

class HostCpu : public Cpu {
 public:
  CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) override {
    CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) r = {a, b, c, d};
#endif
    return r;
  }
};

// One installed instance per interface, with its default.
template <class T, class Default>
class Slot {
 public:
  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> l(mu_);
    if (!cur_) cur_ = std::make_shared<Default>();
    return cur_;
  }
  void set(std::shared_ptr<T> v) {
    std::lock_guard<std::mutex> l(mu_);
    cur_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> cur_;
};

Slot<DeviceTree, EmptyDeviceTree> g_devtree;
Slot<Storage, EmptyStorage> g_storage;
Slot<Wmi, NoWmi> g_wmi;
Slot<Registry, EmptyRegistry> g_registry;
Slot<Cpu, HostCpu> g_cpu;

}  // namespace

std::shared_ptr<DeviceTree> devtree() { return g_devtree.get(); }
void set_devtree(std::shared_ptr<DeviceTree> tree) { g_devtree.set(std::move(tree)); }
std::shared_ptr<Storage> storage() { return g_storage.get(); }
void set_storage(std::shared_ptr<Storage> s) { g_storage.set(std::move(s)); }
std::shared_ptr<Wmi> wmi() { return g_wmi.get(); }
void set_wmi(std::shared_ptr<Wmi> w) { g_wmi.set(std::move(w)); }
std::shared_ptr<Registry> registry() { return g_registry.get(); }
void set_registry(std::shared_ptr<Registry> r) { g_registry.set(std::move(r)); }
std::shared_ptr<Cpu> cpu() { return g_cpu.get(); }
void set_cpu(std::shared_ptr<Cpu> c) { g_cpu.set(std::move(c)); }

}  // namespace vorla::platform
