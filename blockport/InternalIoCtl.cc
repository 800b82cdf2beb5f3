// Management paths that move no data: the WMI provider, the firmware requests of Windows' storage firmware
// tools (a one-slot emulation whose revision counts downloads) and the switch of the member drives'
// volatile write caches that a MODE SELECT of the caching page asks for.
#include <cstdio>
#include <cstring>
#include <memory>

#include "blockport/blockport_internal.h"
#include "platform/nvme_mini.h"

namespace vorla::blockport {
namespace {

// Answers management requests inside the driver. WMI and firmware requests are synchronous: the
// handler reads and fills the caller's buffer and returns an SRB status. A write-cache change has
// to wait for drives, so it goes through a work item that sends Set Features to the drive objects
// one after another, updates the unit's cache flags and then completes the request itself. The
// firmware revision and the cache flags live in the device extension, so they carry over from one
// request to the next.
constexpr const char* kSource = "InternalIoCtl";
constexpr char16_t kMofResourceName[] = u"MofResource";
// Applies to each drive and matches the 3 second timeout put in the pass-through. With 32 ids, one
// broadcast can wait up to 32 x 3 = 96 seconds, and a failed enable broadcasts twice.
constexpr int64_t kPassThroughWaitMs = 3000;

// WMI library sub-functions.
enum : uint8_t {
  kWmiQueryAllData = 0,
  kWmiQuerySingleInstance = 1,
  kWmiChangeSingleInstance = 2,
  kWmiChangeSingleItem = 3,
  kWmiRegInfo = 8,
  kWmiExecuteMethod = 9,
};

// The size in out is what the block needs, even when the buffer is too short: 16 bytes for block 0
// give an overrun and out = 24. Block 1 is four zero bytes, which the memset alone supplies.
uint8_t QueryDataBlock(uint32_t index, uint8_t* buf, uint32_t size, uint32_t* out) {
  if (buf != nullptr && size > 0) std::memset(buf, 0, size);
  if (index == 0) {
    *out = 24;
    if (size < 24 || buf == nullptr) return SRB_STATUS_DATA_OVERRUN;
    uint32_t max_xfer = 0x200000, count = 1;
    int32_t id = 1;
    uint64_t data = 2;
    std::memcpy(buf, &max_xfer, 4);
    std::memcpy(buf + 4, &count, 4);
    std::memcpy(buf + 8, &id, 4);
    // Bytes 12 to 15 are skipped so that the 64-bit field starts on an 8-byte boundary; the memset
    // has already zeroed them.
    std::memcpy(buf + 16, &data, 8);
    return SRB_STATUS_SUCCESS;
  }
  if (index == 1) {
    *out = 4;
    return size < 4 || buf == nullptr ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
  }
  *out = 0;
  return SRB_STATUS_ERROR;
}

// Input and output share buf, so the input must be read before a result is stored over it.
uint8_t ExecuteMethod(SrbExtension* se, uint32_t index, uint32_t method, uint32_t in_size, uint32_t out_size,
                      uint8_t* buf, uint32_t* out) {
  *out = 0;
  if (index != 1 || buf == nullptr) return SRB_STATUS_INVALID_REQUEST;
  if (method == 1) {
    *out = 4;
    if (out_size <= 3) return SRB_STATUS_DATA_OVERRUN;
    uint32_t ids = 0x00010001;
    std::memcpy(buf, &ids, 4);
    return SRB_STATUS_SUCCESS;
  }
  if (method == 2) {
    uint32_t lun_id = 0xFFFFFFFF;
    if (in_size >= 4) std::memcpy(&lun_id, buf, 4);
    if (in_size < 4 || lun_id != 0) return SRB_STATUS_INVALID_REQUEST;
    *out = 16;
    // The size is tested before the unit is looked up, so a request for an inactive unit with
    // enough room ends as no-device but still reports 16 bytes.
    if (out_size < 16) return SRB_STATUS_DATA_OVERRUN;
    DeviceExtension* de = se->devext;
    uint8_t t = se->srb->TargetId, l = se->srb->Lun;
    // The range checks must come first, because both numbers index the slot arrays.
    if (t >= kMaxDg || l >= kMaxVd || de->dg[t].state.load() != kSlotActive ||
        de->dg[t].vd[l].state.load() != kSlotActive) {
      return SRB_STATUS_NO_DEVICE;
    }
    uint64_t blocks = de->dg[t].vd[l].block_count;
    std::memcpy(buf, &blocks, 8);
    std::memcpy(buf + 8, &blocks, 8);
    return SRB_STATUS_SUCCESS;
  }
  return SRB_STATUS_INVALID_REQUEST;
}

// Belongs to the work item once it is queued; until then WriteCacheSwitch has to free it.
struct WorkContext {
  SrbExtension* se;
  uint8_t enable;
};

// Runs as a work item because the broadcast blocks on each drive in turn.
void SwitchPDVWCWorkItem(void* dev_ext, void* context, void* worker) {
  auto* wc = static_cast<WorkContext*>(context);
  SrbExtension* se = wc->se;
  bool enable = wc->enable != 0;
  VdSlot* vd = se->vd;
  uint8_t status = BroadcastSetVWCCmd(vd->dg_id, enable);
  if (status == SRB_STATUS_SUCCESS) {
    // The flags change before the request completes, so a command the host sends after seeing the
    // result finds the new mode.
    vd->read_cache.store(enable ? 1 : 0);
    vd->write_cache.store(enable ? 1 : 0);
  } else if (enable) {
    BP_ERROR("Set VWC failed!, Roll Back VWC!\n");
    // Drives that accepted the enable are switched off again. The result of this second pass is
    // ignored: the request fails with the first status and the flags keep their old values.
    BroadcastSetVWCCmd(vd->dg_id, false);
  } else {
    // Some member still caches writes: the drive keeps reporting a write cache, so the host goes on
    // sending the flushes those caches need.
    BP_ERROR("Disable VWC failed! The write cache stays enabled.\n");
  }
  // After this call the request is finished, so se and vd must not be used any more; only the
  // worker and the context are left to free.
  CompleteSrbBySrbStatus(se, status);
  StorPortFreeWorker(dev_ext, worker);
  ExFreePoolWithTag(wc, pool_tag("GIIO"));
}

// What a sent pass-through reports back; shared with the device, which may complete it after the wait.
struct PassThroughWait {
  // A notification event stays signalled, so an answer that arrives before the wait begins is not
  // lost.
  KEVENT done{NotificationEvent, false};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
};

}  // namespace

// Completes nothing itself: it returns the status and leaves the produced or needed size in
// DataTransferLength.
uint8_t WmiDispatch(SrbExtension* se) {
  StorageRequestBlock* srb = se->srb;
  std::memset(se->wmi_context, 0, sizeof se->wmi_context);
  if (!srb->HasWmi || !(srb->WMIFlags & SRB_WMI_FLAGS_ADAPTER_REQUEST)) {
    srb->DataTransferLength = 0;
    return SRB_STATUS_ERROR;
  }
  auto* buf = static_cast<uint8_t*>(srb->DataBuffer);
  // A null buffer counts as size 0, so the size checks below also keep it from being written.
  uint32_t size = srb->DataBuffer != nullptr ? srb->DataTransferLength : 0;
  uint32_t out = 0;
  uint8_t status;
  switch (srb->WMISubFunction) {
    case kWmiRegInfo:
      // Includes the terminating zero: 12 UTF-16 units, 24 bytes.
      out = sizeof kMofResourceName;
      if (size >= out) std::memcpy(buf, kMofResourceName, out);
      status = size >= out ? SRB_STATUS_SUCCESS : SRB_STATUS_DATA_OVERRUN;
      break;
    case kWmiQueryAllData:
    case kWmiQuerySingleInstance:
      status = QueryDataBlock(srb->DataPathIndex, buf, size, &out);
      break;
    case kWmiExecuteMethod:
      status = ExecuteMethod(se, srb->DataPathIndex, srb->WMIMethodId, srb->WMIInputSize, size, buf, &out);
      break;
    case kWmiChangeSingleInstance:
    case kWmiChangeSingleItem:
      status = SRB_STATUS_INVALID_REQUEST;
      break;
    default:
      status = srb->WMISubFunction > kWmiExecuteMethod ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
      break;
  }
  srb->DataTransferLength = out;
  return status;
}

// The outcome is reported twice: as the returned SRB status and as a return code at byte 20 of the
// SRB_IO_CONTROL header.
uint8_t FirmwareHandler(SrbExtension* se) {
  StorageRequestBlock* srb = se->srb;
  auto* buf = static_cast<uint8_t*>(srb->DataBuffer);
  uint32_t total = srb->DataTransferLength;
  auto set_return_code = [&](uint32_t rc) { std::memcpy(buf + 20, &rc, 4); };
  // 52 is the 28-byte header plus the 24-byte request block, whose last field, length, ends there.
  if (total < 52) {
    set_return_code(5);
    return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
  }
  uint8_t* req = buf + 28;  // the firmware request block after the SRB_IO_CONTROL header
  uint32_t function, offset, length;
  std::memcpy(&function, req + 8, 4);
  std::memcpy(&offset, req + 16, 4);
  std::memcpy(&length, req + 20, 4);
  // The caller's offset must leave room for what is read or written there.
  auto fits = [&](uint32_t need) { return offset <= total && need <= total - offset; };
  switch (function) {
    case 1: {
      if (length < 48) {
        set_return_code(5);
        uint32_t need = 48;
        std::memcpy(req + 20, &need, 4);
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      // Comparing with what is left after offset avoids a 32-bit overflow. In a 256-byte buffer,
      // offset 240 leaves 16 bytes and is refused, while 0xFFFFFFF0 fails because it exceeds the
      // total.
      if (!fits(48)) {
        set_return_code(5);
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      uint8_t info[48] = {};
      uint32_t version = 2, size = 24, alignment = 1, max_size = 4096;
      std::memcpy(info, &version, 4);
      std::memcpy(info + 4, &size, 4);
      info[8] = 1;      // upgrade supported
      info[9] = 1;      // slot count
      info[10] = 0;     // active slot
      info[11] = 0xFF;  // pending activate slot
      std::memcpy(info + 16, &alignment, 4);
      std::memcpy(info + 20, &max_size, 4);
      char rev[17] = {};
      // Nine digits with leading zeros, so 7 becomes 000000007; the rest of the 16 copied bytes
      // stays zero.
      std::snprintf(rev, sizeof rev, "%09d", static_cast<int>(se->devext->fw_revision.load()));
      std::memcpy(info + 32, rev, 16);
      std::memcpy(buf + offset, info, sizeof info);
      set_return_code(0);
      return SRB_STATUS_SUCCESS;
    }
    case 2: {
      if (!fits(4)) {
        set_return_code(5);
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      uint32_t version;
      std::memcpy(&version, buf + offset, 4);
      if (version != 1 && version != 2) {
        set_return_code(3);
        return SRB_STATUS_ERROR;
      }
      // Only the counter changes: the image bytes are not kept, and each accepted download call
      // raises the revision by one.
      se->devext->fw_revision.fetch_add(1);
      set_return_code(0);
      return SRB_STATUS_SUCCESS;
    }
    case 3:
      if (length < 12) {
        set_return_code(5);
        uint32_t need = 12;
        std::memcpy(req + 20, &need, 4);
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      set_return_code(0);
      return SRB_STATUS_SUCCESS;
    default:
      set_return_code(2);
      return SRB_STATUS_INVALID_REQUEST;
  }
}

// True means that no drive has to be asked and the request is still open. False means that the
// work item will complete it or that it was already completed here, so the caller must not
// complete it again.
bool WriteCacheSwitch(SrbExtension* se, bool enable) {
  VdSlot* vd = se->vd;
  if (enable) {
    // The drives' caches are shared by the group, so if another active unit already has its write
    // cache on, they need no command.
    for (auto& other : se->dg->vd) {
      if (&other != vd && other.state.load() == kSlotActive && other.write_cache.load()) return true;
    }
  }
  DeviceExtension* de = se->devext;
  auto* wc = static_cast<WorkContext*>(ExAllocatePoolWithTag(sizeof(WorkContext), pool_tag("GIIO")));
  void* worker = nullptr;
  if (wc != nullptr && NT_SUCCESS(StorPortInitializeWorker(de, &worker))) {
    wc->se = se;
    wc->enable = enable ? 1 : 0;
    // Once queued, the context and worker belong to the work item, which may already have run;
    // neither they nor se may be touched here.
    if (NT_SUCCESS(StorPortQueueWorkItem(de, SwitchPDVWCWorkItem, worker, wc))) return false;
  }
  // No work item could be queued: the request completes here, refused for lack of resources.
  if (worker != nullptr) StorPortFreeWorker(de, worker);
  ExFreePoolWithTag(wc, pool_tag("GIIO"));
  CompleteSrbBySrbStatus(se, SRB_STATUS_INSUFFICIENT_RESOURCES);
  return false;
}

// One failure does not stop the loop: the remaining drives are still asked and the error is kept.
// With no drive objects at all the result is success.
uint8_t BroadcastSetVWCCmd(int32_t dg_id, bool enable) {
  uint8_t result = SRB_STATUS_SUCCESS;
  for (int pd = 0; pd < 32; ++pd) {
    DEVICE_OBJECT* dev = vorla_get_pd_object_by_id(pd);
    if (dev == nullptr) continue;
    NvmeMiniPassThrough p{};
    p.header_length = kNvmeMiniHeaderLength;
    std::memcpy(p.signature, "NvmeMini", 8);
    p.timeout = 3;
    p.control_code = kNvmeMiniControlCode;
    // Counts what follows the header: 0x9C - 0x1C = 0x80 bytes.
    p.length = sizeof(p) - kNvmeMiniHeaderLength;
    p.command[0] = nvme::kAdminSetFeatures;
    p.command[10] = nvme::kFeatVolatileWriteCache;
    p.command[11] = enable ? 1u : 0u;
    p.direction = 1;
    p.queue_id = 1;
    p.data_length = 4;
    p.return_length = sizeof(p);
    p.dg_id = uint32_t(dg_id);
    auto request = std::make_shared<IoDeviceControl>();
    request->control_code = IOCTL_SCSI_MINIPORT;
    request->buffer.resize(sizeof p);
    std::memcpy(request->buffer.data(), &p, sizeof p);
    request->input_length = sizeof p;
    request->output_length = sizeof p;
    auto wait = std::make_shared<PassThroughWait>();
    request->complete = [wait](NTSTATUS status, uint64_t) {
      // The status must be stored before the event is set, since the waiter reads it as soon as it
      // wakes.
      wait->status.store(status);
      wait->done.set();
    };
    dev->device_control(request);
    // The request and its completion record are shared: a device that answers after the wait is harmless.
    if (wait->done.wait(kPassThroughWaitMs) != STATUS_SUCCESS) {
      BP_ERROR("Set VWC failed at PD[%d].\n", pd);
      result = SRB_STATUS_ERROR;
    } else if (wait->status.load() != STATUS_SUCCESS) {
      result = SRB_STATUS_ERROR;
    }
    // Gives back the reference taken by the lookup, after both success and failure.
    vorla_release_pd_object(dev);
  }
  return result;
}

}  // namespace vorla::blockport
