// The drive kinds that reach their device through the disk stack (SCSI, block device, NVMe over fabrics),
// wrapped by the outside driver in a kernel block device of 65 queue pairs of depth 512 and 512-byte
// blocks, and the fake drive, which holds a kernel device id only.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/crt_errno.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/nvme_query.h"
#include "wire/blk_create_request.h"

namespace vorla {

// Shared body of the three disk kinds: the kernel block device, geometry, file I/O and removal.
class BlockBackedDrive : public VorlaPhysicalDrive {
 public:
  ~BlockBackedDrive() override;
  // Brings the device up; how 0 at creation, 1 on hot-plug. 0, or a negative errno with the drive missing.
  [[nodiscard]] virtual int init_drive(int how) = 0;

  DmaAddr get_doorbell_page() override;
  uint32_t doorbell_stride() override { return 4; }
  [[nodiscard]] int reset_device() override;
  [[nodiscard]] int internal_io(InternalIoRequest& req) override;
  [[nodiscard]] int hot_removed() override;
  const BlkCreateRequest& blk_req() const { return *blk_req_; }

 protected:
  using VorlaPhysicalDrive::VorlaPhysicalDrive;
  // Creates the kernel block device over devpath; false (drive missing) on failure.
  [[nodiscard]] int create_blk_device();
  // nrq 65, qlen 9, lba_shift 9, nr_sects by the size rule, then update_state(how). -22 when too small.
  [[nodiscard]] int set_geometry(uint64_t size_bytes, int how);
  [[nodiscard]] int refuse_small(uint64_t size_bytes);

  std::unique_ptr<BlkCreateRequest> blk_req_ = std::make_unique<BlkCreateRequest>();
};

class SCSIDrive : public BlockBackedDrive {
 public:
  using BlockBackedDrive::BlockBackedDrive;
  ~SCSIDrive() override;
  [[nodiscard]] int init_drive(int how) override;
  bool is_rotational() override { return rotational; }
  void update_led() override { led_update(); }
  [[nodiscard]] int dealloc() override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  [[nodiscard]] int set_vwc(bool) override { return 0; }
  [[nodiscard]] int hot_plugged() override;
  bool rotational = false;
};

class BlockDeviceDrive : public BlockBackedDrive {
 public:
  using BlockBackedDrive::BlockBackedDrive;
  [[nodiscard]] int init_drive(int how) override;
  bool is_rotational() override { return rotational; }
  [[nodiscard]] int dealloc() override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int get_vwc(bool& enabled) override {
    enabled = false;
    return -platform::crt::kEnotsup;
  }
  [[nodiscard]] int set_vwc(bool) override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int hot_plugged() override;
  bool rotational = false;
};

class NVMeFabricDrive : public BlockBackedDrive {
 public:
  using BlockBackedDrive::BlockBackedDrive;
  [[nodiscard]] int init_drive(int how) override;
  bool is_rotational() override { return false; }
  [[nodiscard]] int dealloc() override;
  [[nodiscard]] int get_vwc(bool& enabled) override;
  [[nodiscard]] int set_vwc(bool enable) override;
  [[nodiscard]] int hot_plugged() override;
  NVMeFeatureBits features = 0;
};

class FakeDrive : public VorlaPhysicalDrive {
 public:
  FakeDrive(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<DMASpace> dma_space,
            std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<VorlaLedManager> led_manager, IPCPage* ipc_page,
            const vlapi::PhysicalDriveConfig& config);
  ~FakeDrive() override;
  DmaAddr get_doorbell_page() override;
  uint32_t doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  [[nodiscard]] int dealloc() override;
  [[nodiscard]] int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  [[nodiscard]] int set_vwc(bool) override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int internal_io(InternalIoRequest&) override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int hot_plugged() override { return -platform::crt::kEnotsup; }
  [[nodiscard]] int hot_removed() override { return -platform::crt::kEnotsup; }
};

}  // namespace vorla
