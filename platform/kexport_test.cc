// The export forwarding: calls reach the installed outside driver, and fail cleanly without one.
#include "platform/kexport.h"

#include <gtest/gtest.h>

#include "wire/miniport_records.h"

namespace vorla::platform {
namespace {

// Checks that the free export functions reach the installed driver and give their failure values
// when there is none, then checks the packing helpers of the miniport records. The fake driver
// gives answers a test can recognise: a page it owns, an address computed from the arguments, a
// call counter. The installed driver is process-wide state, so each forwarding test sets it before
// its first call.
class CountingDriver : public KernelExportDriver {
 public:
  int forwards = 0;
  NTSTATUS vorla_register_vir_device(const VirDeviceRegistration& reg) override {
    return reg.reserved == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  void vorla_unregister_vir_device(DEVICE_OBJECT*) override {}
  void* vorla_vir_get_dbs_vaddr(int) override { return page; }
  void* vorla_vir_get_sq_vaddr(int, int) override { return nullptr; }
  // Both arguments enter with different weights, so a swapped pair shows: group 2, queue 3 gives
  // base + 259, while 3, 2 would give base + 386.
  uint64_t vorla_vir_get_sq_paddr(int dg, int q) override { return 0x100000000ull + dg * 128 + q; }
  void* vorla_vir_get_cq_vaddr(int, int) override { return nullptr; }
  uint64_t vorla_vir_get_cq_paddr(int, int) override { return 0; }
  int vorla_alloc_pages(int, int count, uint64_t*) override { return count; }
  void vorla_free_pages(int, int, uint64_t*) override {}
  NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t**, uint32_t, int, const uint64_t*) override { return 0; }
  NTSTATUS BuildPhyAddrListByVa(uint64_t**, const void*, uint32_t, bool) override { return 0; }
  void FreePhyAddrList(uint64_t*) override {}
  DEVICE_OBJECT* vorla_get_pd_object_by_id(int) override { return nullptr; }
  void vorla_release_pd_object(DEVICE_OBJECT*) override {}
  void DblFw_DoForward(int) override { ++forwards; }
  uint64_t page[512] = {};
};

TEST(KernelExport, FailsWithoutDriver) {
  set_kernel_export_driver(nullptr);
  VirDeviceRegistration reg;
  EXPECT_EQ(vorla_register_vir_device(&reg), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(vorla_vir_get_dbs_vaddr(0), nullptr);
  uint64_t pages[2];
  EXPECT_LT(vorla_alloc_pages(0, 2, pages), 0);
  DblFw_DoForward(0);  // no driver: nothing happens
}

TEST(KernelExport, ForwardsToInstalledDriver) {
  auto d = std::make_shared<CountingDriver>();
  set_kernel_export_driver(d);
  VirDeviceRegistration reg;
  EXPECT_EQ(vorla_register_vir_device(&reg), STATUS_SUCCESS);
  // The driver's method takes a reference, so a null record has to be refused before it is
  // forwarded.
  EXPECT_EQ(vorla_register_vir_device(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(vorla_vir_get_dbs_vaddr(1), d->page);
  EXPECT_EQ(vorla_vir_get_sq_paddr(2, 3), 0x100000000ull + 259);
  DblFw_DoForward(0);
  EXPECT_EQ(d->forwards, 1);
  // Drops the process-wide reference, so this driver does not stay installed for later tests.
  set_kernel_export_driver(nullptr);
}

TEST(MiniportRecords, KeysAndResumeWord) {
  // The first number sits above bit 16, the second below it: 3 * 0x10000 + 7 = 0x30007.
  EXPECT_EQ(make_vd_key(3, 7), 0x30007u);
  EXPECT_EQ(vd_key_dg(0x30007u), 3);
  EXPECT_EQ(vd_key_vd(0x30007u), 7);
  // The flag is bit 32, just above the 32-bit key, so both can be read back independently.
  EXPECT_EQ(make_resume_word(0x10002u, true), 0x100010002ull);
  EXPECT_EQ(resume_word_key(0x100010002ull), 0x10002u);
  EXPECT_EQ(resume_word_direct_read(0x100010002ull), 1u);
  EXPECT_EQ(miniport_min_payload(IOCTL_VD_CREATE), 392);
  EXPECT_EQ(miniport_min_payload(0x4244C), -1);
}

}  // namespace
}  // namespace vorla::platform
