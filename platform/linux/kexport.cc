// The outside export driver's exports: each forwards to the installed KernelExportDriver, or fails when
// none is installed.
#include "platform/kexport.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/mutex.h"

namespace vorla::platform {
namespace {

// Guards the owning pointer; the forwarding functions do not take it and read g_fast instead.
Mutex g_driver_mutex;
std::shared_ptr<KernelExportDriver> g_driver GUARDED_BY(g_driver_mutex);  // keeps g_fast alive
std::atomic<KernelExportDriver*> g_fast{nullptr};

// Acquire pairs with the release store on installation, so a caller that sees the pointer also
// sees the driver as it was built before that.
KernelExportDriver* drv() { return g_fast.load(std::memory_order_acquire); }

}  // namespace

void set_kernel_export_driver(std::shared_ptr<KernelExportDriver> driver) {
  MutexLock lock(g_driver_mutex);
  // Switched before the owner: assigning g_driver may destroy the previous driver, which g_fast
  // must no longer name by then. get() also has to come before the move empties the parameter. A
  // null driver uninstalls.
  g_fast.store(driver.get(), std::memory_order_release);
  g_driver = std::move(driver);
}

// The caller shares ownership, so its driver stays alive even if another is installed meanwhile.
std::shared_ptr<KernelExportDriver> kernel_export_driver() {
  MutexLock lock(g_driver_mutex);
  return g_driver;
}

NTSTATUS vorla_register_vir_device(const VirDeviceRegistration* reg) {
  auto* d = drv();
  // Checked first, so a null registration without a driver reports the missing device. The null
  // check must precede the dereference in the forwarded call.
  if (d == nullptr) return STATUS_NO_SUCH_DEVICE;
  if (reg == nullptr) return STATUS_INVALID_PARAMETER;
  return d->vorla_register_vir_device(*reg);
}

void vorla_unregister_vir_device(DEVICE_OBJECT* adapter_device) {
  if (auto* d = drv()) d->vorla_unregister_vir_device(adapter_device);
}

void* vorla_vir_get_dbs_vaddr(int dg_id) {
  auto* d = drv();
  return d ? d->vorla_vir_get_dbs_vaddr(dg_id) : nullptr;
}

void* vorla_vir_get_sq_vaddr(int dg_id, int qid) {
  auto* d = drv();
  return d ? d->vorla_vir_get_sq_vaddr(dg_id, qid) : nullptr;
}

// Without a driver the address is 0, the counterpart of the null the virtual address calls return.
uint64_t vorla_vir_get_sq_paddr(int dg_id, int qid) {
  auto* d = drv();
  return d ? d->vorla_vir_get_sq_paddr(dg_id, qid) : 0;
}

void* vorla_vir_get_cq_vaddr(int dg_id, int qid) {
  auto* d = drv();
  return d ? d->vorla_vir_get_cq_vaddr(dg_id, qid) : nullptr;
}

uint64_t vorla_vir_get_cq_paddr(int dg_id, int qid) {
  auto* d = drv();
  return d ? d->vorla_vir_get_cq_paddr(dg_id, qid) : 0;
}

// Fails with a negative errno, unlike the NTSTATUS exports, and leaves the pages array untouched
// when no driver is installed.
int vorla_alloc_pages(int node, int count, uint64_t* pages) {
  auto* d = drv();
  return d ? d->vorla_alloc_pages(node, count, pages) : -ENODEV;
}

void vorla_free_pages(int node, int count, uint64_t* pages) {
  if (auto* d = drv()) d->vorla_free_pages(node, count, pages);
}

// Without a driver, *list is not written; callers must go by the status.
NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node, const uint64_t* pages) {
  auto* d = drv();
  return d ? d->BuildPhyAddrListFromDmaPool(list, count, node, pages) : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count, bool is_write) {
  auto* d = drv();
  return d ? d->BuildPhyAddrListByVa(list, buffer, count, is_write) : STATUS_NO_SUCH_DEVICE;
}

void FreePhyAddrList(uint64_t* list) {
  if (auto* d = drv()) d->FreePhyAddrList(list);
}

DEVICE_OBJECT* vorla_get_pd_object_by_id(int pd_id) {
  auto* d = drv();
  return d ? d->vorla_get_pd_object_by_id(pd_id) : nullptr;
}

void vorla_release_pd_object(DEVICE_OBJECT* device) {
  if (auto* d = drv()) d->vorla_release_pd_object(device);
}

void DblFw_DoForward(int arg) {
  if (auto* d = drv()) d->DblFw_DoForward(arg);
}

}  // namespace vorla::platform
