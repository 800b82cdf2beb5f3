// SCSI command handling of a virtual drive: identity (INQUIRY and VPD pages), capacity, mode pages, sense,
// range checks, reads and writes, and the SYNCHRONIZE CACHE waiters.
#include <algorithm>
#include <cstring>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

// Answers the SCSI commands of a virtual drive. SrbExecuteScsi dispatches on the opcode, and a
// handler either fills the data buffer and returns a final status, or returns SRB_STATUS_PENDING,
// after which the request is completed elsewhere. Reads and writes are range-checked, moved to the
// drive group's block numbers and handed to the write-back cache or to SubmitIo. SYNCHRONIZE CACHE
// requests queue on the drive's flush_list under flush_lock and are issued from its head when no
// write-back command is in flight; each completion then tries the next one.
constexpr const char* kSource = "ScsiHandler";
constexpr const char kVendor[] = "Vorla   ";
constexpr const char kProduct[] = "Virtual Drive   ";
constexpr const char kRevision[] = "0100";

// Copies min(data length, size) bytes of `page` to the request's buffer; sets the transfer length.
void CopyOut(SrbExtension* se, const uint8_t* page, uint32_t size) {
  // A short buffer gets a truncated page and still counts as success; a null buffer gets a
  // transfer length of 0.
  uint32_t n = std::min(se->data_length, size);
  if (se->data_buffer == nullptr) n = 0;
  if (n > 0) std::memcpy(se->data_buffer, page, n);
  se->srb->DataTransferLength = n;
}

// The memory is zeroed so that fields a page builder leaves alone read as 0. The caller frees it
// with the same tag; null means the allocation failed.
uint8_t* AllocVpd(uint32_t size) {
  auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(size, pool_tag("vpd1")));
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

uint8_t StandardInquiry(SrbExtension* se) {
  uint8_t* d = AllocVpd(36);
  if (d == nullptr) return SRB_STATUS_INSUFFICIENT_RESOURCES;
  d[2] = 6;
  d[3] = 2;
  // The additional length counts the bytes after this one: 36 - 5 = 31.
  d[4] = 31;
  d[7] = 0x42;
  std::memcpy(d + 8, kVendor, 8);
  std::memcpy(d + 16, kProduct, 16);
  std::memcpy(d + 32, kRevision, 4);
  CopyOut(se, d, 36);
  ExFreePoolWithTag(d, pool_tag("vpd1"));
  VdSlot* vd = se->vd;
  // The depth of 2047 keeps queue tags within what TagFits accepts. A failure is only logged, and
  // the INQUIRY still succeeds.
  if (!StorPortSetDeviceQueueDepth(se->devext, 0, uint8_t(vd->dg_id), uint8_t(vd->vd_id), 2047)) {
    BP_WARN("Failed to set DG%d/VD%d queue depth to %u\n", vd->dg_id, vd->vd_id, 2047u);
  }
  return SRB_STATUS_SUCCESS;
}

uint8_t VpdPage(SrbExtension* se, uint8_t page) {
  VdSlot* vd = se->vd;
  uint32_t size;
  switch (page) {
    case 0x00: size = 9; break;
    case 0x80: size = 24; break;
    // 16 bytes precede the NQN: page header 4, descriptor header 4, vendor 8. A 40-character NQN
    // gives 56 bytes, and the terminator is not sent.
    case 0x83: size = uint32_t(strnlen(vd->nqn, sizeof vd->nqn)) + 16; break;
    case 0xB0:
    case 0xB1: size = 64; break;
    default:
      BP_ERROR("SCSIOP_INQUIRY: EVPD bit set; Unknown PageCode\n");
      return SRB_STATUS_INVALID_REQUEST;
  }
  uint8_t* d = AllocVpd(size);
  if (d == nullptr) return SRB_STATUS_INSUFFICIENT_RESOURCES;
  d[1] = page;
  switch (page) {
    case 0x00: {
      d[3] = 5;
      const uint8_t pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
      std::memcpy(d + 4, pages, 5);
      break;
    }
    case 0x80:
      d[3] = 20;
      std::memcpy(d + 4, vd->serial, 20);
      break;
    case 0x83: {
      uint32_t n = size - 16;
      // Each length leaves out the header it sits in: for n = 40 the page length is 52 (56 - 4)
      // and the descriptor length is 48 (vendor 8 + NQN 40).
      d[3] = uint8_t(n + 12);
      d[4] = 0x02;
      d[5] = 0x01;
      d[7] = uint8_t(n + 8);
      std::memcpy(d + 8, kVendor, 8);
      std::memcpy(d + 16, vd->nqn, n);
      break;
    }
    case 0xB0:
      d[3] = 0x3C;
      put_be16(d + 6, uint32_t(vd->data_drives));
      // Maximum and optimal transfer length in blocks, both 1 << shift: a shift of 9 gives 512.
      // SrbHandleReadWrite refuses longer transfers, so the two must stay in step.
      put_be32(d + 8, 1u << vd->shift);
      put_be32(d + 12, 1u << vd->shift);
      break;
    case 0xB1:
      d[3] = 0x3C;
      // A medium rotation rate of 1 reports a non-rotating medium.
      d[5] = 1;
      d[7] = 0;
      break;
  }
  CopyOut(se, d, size);
  ExFreePoolWithTag(d, pool_tag("vpd1"));
  return SRB_STATUS_SUCCESS;
}

uint8_t SrbHandleInquiry(SrbExtension* se) {
  const uint8_t* cdb = se->cdb;
  // Bit 0 is EVPD. Without it the page code must be 0, because only vital product data has pages.
  if ((cdb[1] & 1) == 0) {
    if (cdb[2] != 0) {
      BP_ERROR("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
      return SRB_STATUS_INVALID_REQUEST;
    }
    return StandardInquiry(se);
  }
  return VpdPage(se, cdb[2]);
}

// Ends the unit-start handshake the adapter began when the unit was created: the adapter's transfer limits
// go back to their defaults and the unit-start flag is released for the next unit.
void ReleaseUnitLimits(SrbExtension* se) {
  uint8_t one = 1;
  // The exchange lets one caller per unit start do the reset; a later READ CAPACITY(10) leaves the
  // limits alone, which may by then belong to another unit's start. The flag is released last,
  // after the defaults are back in place.
  if (se->vd->limits_pending.compare_exchange_strong(one, 0)) {
    DeviceExtension* de = se->devext;
    de->port_config->MaximumTransferLength.store(0x20000);
    de->port_config->NumberOfPhysicalBreaks.store(32);
    de->unit_start_flag.store(0);
  }
}

uint8_t ReadCapacity10(SrbExtension* se) {
  uint32_t len = se->data_buffer != nullptr ? se->data_length : 0;
  uint64_t last = se->vd->block_count - 1;
  uint8_t status;
  // The buffer size selects the layout: from 12 bytes on, the last LBA is written with 64 bits and
  // the block length follows at offset 8; 8 to 11 bytes get the 32-bit form.
  if (len >= 12) {
    std::memset(se->data_buffer, 0, len);
    put_be64(se->data_buffer, last);
    put_be32(se->data_buffer + 8, kBlockSize);
    se->srb->DataTransferLength = 12;
    status = SRB_STATUS_SUCCESS;
  } else if (len >= 8) {
    std::memset(se->data_buffer, 0, len);
    // A last LBA that does not fit in 32 bits is reported as 0xFFFFFFFF, which tells the host to
    // ask with READ CAPACITY(16).
    put_be32(se->data_buffer, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last));
    put_be32(se->data_buffer + 4, kBlockSize);
    se->srb->DataTransferLength = 8;
    status = SRB_STATUS_SUCCESS;
  } else {
    // Reports the 8 bytes the command needs, although nothing was written.
    se->srb->DataTransferLength = 8;
    status = SRB_STATUS_DATA_OVERRUN;
  }
  // Runs on the overrun path as well, so a too-short buffer does not keep the unit-start flag
  // taken.
  ReleaseUnitLimits(se);
  return status;
}

uint8_t ReadCapacity16(SrbExtension* se) {
  uint32_t len = se->data_buffer != nullptr ? se->data_length : 0;
  if (len > 0) std::memset(se->data_buffer, 0, len);
  if (len < 12) {
    // Too short for the last LBA and the block length: nothing is written past the buffer.
    se->srb->DataTransferLength = 0;
    return SRB_STATUS_DATA_OVERRUN;
  }
  put_be64(se->data_buffer, se->vd->block_count - 1);
  put_be32(se->data_buffer + 8, kBlockSize);
  // Bytes 12 to 31 were zeroed above and count as transferred, as far as the buffer reaches.
  se->srb->DataTransferLength = std::min<uint32_t>(len, 32);
  return SRB_STATUS_SUCCESS;
}

// Decodes LBA and block count of a READ/WRITE/VERIFY CDB.
void DecodeLbaCount(const uint8_t* cdb, uint64_t* lba, uint32_t* count) {
  // The opcode fixes the CDB layout. The 6-byte form has a 21-bit LBA and reads a count of 0 as
  // 256 blocks; in the other forms 0 stays 0, which SrbHandleReadWrite refuses.
  switch (cdb[0]) {
    case 0x08:
    case 0x0A:
      *lba = uint64_t(cdb[1] & 0x1F) << 16 | uint32_t(cdb[2]) << 8 | cdb[3];
      *count = cdb[4] == 0 ? 256 : cdb[4];
      break;
    case 0x28:
    case 0x2A:
    case 0x2F:
      *lba = be32(cdb + 2);
      *count = be16(cdb + 7);
      break;
    case 0xA8:
    case 0xAA:
    case 0xAF:
      *lba = be32(cdb + 2);
      *count = be32(cdb + 6);
      break;
    default:  // 0x88, 0x8A, 0x8F
      *lba = be64(cdb + 2);
      *count = be32(cdb + 10);
      break;
  }
}

// True when [lba, lba + count) lies inside [0, limit), without overflow.
bool RangeInside(uint64_t lba, uint64_t count, uint64_t limit) { return lba <= limit && count <= limit - lba; }

// Checks the range only and reads nothing from the members. A count of 0 passes, even with the LBA
// equal to the block count.
uint8_t Verify(SrbExtension* se) {
  uint64_t lba;
  uint32_t count;
  DecodeLbaCount(se->cdb, &lba, &count);
  return RangeInside(lba, count, se->vd->block_count) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
}

// Reports no sense: apart from the format code and the length byte everything stays 0. Bit 0 of
// cdb[1] selects the descriptor format.
uint8_t RequestSense(SrbExtension* se) {
  uint8_t d[18] = {};
  uint32_t size;
  if (se->cdb[1] & 1) {
    d[0] = 0x72;
    size = 16;
  } else {
    d[0] = 0x70;
    d[7] = 10;
    size = 18;
  }
  // The smallest of the CDB's allocation length, the buffer and the sense data wins: an allocation
  // length of 4 returns 4 bytes.
  uint32_t n = std::min<uint32_t>({se->cdb[4], se->data_buffer ? se->data_length : 0, size});
  if (n > 0) std::memcpy(se->data_buffer, d, n);
  se->srb->DataTransferLength = n;
  return SRB_STATUS_SUCCESS;
}

uint8_t ModeSense(SrbExtension* se, bool ten) {
  if (se->data_buffer == nullptr) return SRB_STATUS_ERROR;
  std::memset(se->data_buffer, 0, se->data_length);
  // Room for the larger header and three pages of 12 bytes each; a further page in add_page needs
  // a larger array.
  uint8_t d[8 + 36] = {};
  uint32_t header = ten ? 8 : 4;
  uint32_t len = header;
  VdSlot* vd = se->vd;
  auto add_page = [&](uint8_t code) {
    uint8_t* p = d + len;
    switch (code) {
      case 0x08:
        p[0] = 0x88;
        p[1] = 0x0A;
        // Bit 0 is RCD, read cache disable, so it is the inverse of read_cache; bit 2 is WCE. With
        // both caches on the byte is 0x04.
        p[2] = uint8_t((vd->read_cache.load() == 0 ? 1 : 0) | (vd->write_cache.load() ? 1 : 0) << 2);
        break;
      case 0x0A:
        p[0] = 0x0A;
        p[1] = 0x0A;
        break;
      case 0x1C:
        p[0] = 0x1C;
        p[1] = 0x0A;
        p[3] = 5;
        break;
    }
    len += 12;
  };
  // Drops the page control bits, so 0xC8 asks for page 0x08 and current values are returned
  // whatever the control says. An unknown page yields the bare header, not an error.
  uint8_t page = se->cdb[2] & 0x3F;
  if (page == 0x3F) {
    add_page(0x08);
    add_page(0x0A);
    add_page(0x1C);
  } else if (page == 0x08 || page == 0x0A || page == 0x1C) {
    add_page(page);
  }
  // The mode data length excludes its own field: 2 bytes in the 10-byte form, 1 in the 6-byte
  // form. It describes the full data even if the buffer cuts it: all pages in the 6-byte form give
  // 40 - 1 = 39.
  if (ten) {
    put_be16(d, len - 2);
  } else {
    d[0] = uint8_t(len - 1);
  }
  uint32_t n = std::min(se->data_length, len);
  std::memcpy(se->data_buffer, d, n);
  se->srb->DataTransferLength = n;
  return SRB_STATUS_SUCCESS;
}

uint8_t ModeSelect(SrbExtension* se) {
  // A list too short for the 4-byte header changes nothing and counts as success; this also keeps
  // d[3] below within the buffer.
  if (se->data_buffer == nullptr || se->data_length <= 3) {
    se->srb->DataTransferLength = 4;
    return SRB_STATUS_SUCCESS;
  }
  if ((se->cdb[1] & 0x10) == 0) return SRB_STATUS_INVALID_REQUEST;
  const uint8_t* d = se->data_buffer;
  uint32_t total = se->data_length;
  uint32_t off = 4u + d[3];  // header, then the block descriptors
  VdSlot* vd = se->vd;
  // The first test guards the subtraction: off can reach 4 + 255 = 259, and total - off would wrap
  // if off were past the end.
  while (off < total && total - off >= 2) {
    uint8_t code = d[off] & 0x3F;
    uint32_t plen = d[off + 1];
    // An empty or truncated page ends the parsing, and pages already applied stay applied.
    if (plen == 0 || total - off - 2 < plen) break;
    if (code == 0x08 && plen == 0x0A) {
      uint8_t b2 = d[off + 2];
      bool wce = (b2 >> 2) & 1;
      // The switch comes before the stores below, so the flags change here only when it finished
      // at once.
      if (!WriteCacheSwitch(se, wce)) {
        // A work item now owns the request and completes it: read nothing more of its buffer.
        return SRB_STATUS_PENDING;
      }
      vd->read_cache.store((b2 & 1) ? 0 : 1);
      vd->write_cache.store(wce ? 1 : 0);
    }
    off += 2 + plen;
  }
  return SRB_STATUS_SUCCESS;
}

// Command ids hold the queue tag in 11 bits: a tag beyond the unit's queue depth never reaches the rings.
bool TagFits(const SrbExtension* se) { return se->srb->RequestTag < 2048; }

uint8_t SrbHandleReadWrite(SrbExtension* se) {
  if (!TagFits(se)) return SRB_STATUS_INVALID_REQUEST;
  uint8_t op = se->cdb[0];
  se->is_write = (op == 0x0A || op == 0x2A || op == 0xAA || op == 0x8A) ? 1 : 0;
  VdSlot* vd = se->vd;
  // Tested again after SrbExecuteScsi, so a pause set in between is still noticed; here the answer
  // is an error rather than an abort.
  if (vd->paused.load()) {
    BP_WARN("VD[%d] is paused. skip pSrbExt[%p] \n", vd->vd_id, static_cast<void*>(se));
    return SRB_STATUS_ERROR;
  }
  if (se->data_buffer == nullptr) {
    BP_ERROR("CDB off=%llu, len=%lu, SrbDataBufLen=%lu, No Data buffer\n", 0ull, 0ul,
             static_cast<unsigned long>(se->data_length));
    return SRB_STATUS_ERROR;
  }
  uint64_t lba;
  uint32_t count;
  DecodeLbaCount(se->cdb, &lba, &count);
  // Range checks without 64-bit wrap-around; a zero-length transfer builds no command.
  if (count == 0 || count > (1u << vd->shift)) return SRB_STATUS_DATA_OVERRUN;
  if (!RangeInside(lba, count, vd->block_count)) return SRB_STATUS_DATA_OVERRUN;
  // The drive's blocks must also exist in its group. start_block is compared first so that
  // capacity - start_block cannot wrap.
  uint64_t capacity = se->dg->capacity;
  if (vd->start_block > capacity || !RangeInside(lba, count, capacity - vd->start_block)) {
    return SRB_STATUS_DATA_OVERRUN;
  }
  // The command moves count blocks: the buffer must hold them.
  if (uint64_t(se->data_length) < uint64_t(count) * kBlockSize) return SRB_STATUS_INVALID_REQUEST;
  // Trimmed to the blocks the command moves, because the page count of the PRP is computed from
  // data_length: a 8192-byte buffer for one block becomes 4096.
  se->data_length = count * kBlockSize;
  se->lba = vd->start_block + lba;
  se->blocks = count;
  // Any status other than success or pending from the cache means it did not take the request,
  // which then goes the direct way.
  if (WriteBackAllowed(se)) {
    uint8_t r = DoWriteBackIo(se);
    if (r == SRB_STATUS_SUCCESS || r == SRB_STATUS_PENDING) return r;
  }
  return SubmitIo(se);
}

uint8_t SynchronizeCache(SrbExtension* se) {
  if (!TagFits(se)) return SRB_STATUS_INVALID_REQUEST;
  VdSlot* vd = se->vd;
  // The retry list reads this mark to send the request to FlushResubmit and to lower pending_flush
  // when giving it up.
  se->flush = 1;
  // Acknowledged write-back data that is not on the members (kept for a later write, or lost): no flush
  // can make the drive's contents durable, so none reports success.
  se->kept_mark = vd->wb_kept_events.load();
  if (WriteBackDataAtRisk(vd, se->kept_mark)) return SRB_STATUS_ERROR;
  {
    KLOCK_QUEUE_HANDLE lock(vd->flush_lock);
    InsertTailList(&vd->flush_list, static_cast<FlushLink*>(se));
    vd->pending_flush.fetch_add(1);
  }
  // If write-back commands are in flight the request stays on the list. The call may complete this
  // very request, so se must not be touched afterwards, and PENDING keeps the dispatcher from
  // completing it again.
  if (vd->wb_inflight.load() == 0) FlushWaiterIssueFirst(vd);
  return SRB_STATUS_PENDING;
}

// The cast goes through FlushLink because the list entry is one of several bases; stepping down
// the hierarchy lets the compiler adjust the address.
SrbExtension* SrbOfFlushLink(LIST_ENTRY* e) { return static_cast<SrbExtension*>(static_cast<FlushLink*>(e)); }

}  // namespace

// complete_now tells the caller whether it has to complete the request itself. When it is false
// another path owns the request and may already have finished it.
uint8_t SrbExecuteScsi(SrbExtension* se, bool* complete_now) {
  uint8_t status;
  VdSlot* vd = se->vd;
  if (vd->paused.load()) {
    BP_WARN("Got scsi request while VD[%d]paused. skip pSrbExt[%p] \n", vd->vd_id, static_cast<void*>(se));
    status = SRB_STATUS_ABORTED;
  } else {
    switch (se->cdb[0]) {
      case 0x00: status = SRB_STATUS_SUCCESS; break;
      case 0x03: status = RequestSense(se); break;
      case 0x04: status = SRB_STATUS_SUCCESS; break;
      case 0x08: case 0x0A: case 0x28: case 0x2A: case 0xA8: case 0xAA: case 0x88: case 0x8A:
        status = SrbHandleReadWrite(se);
        break;
      case 0x12: status = SrbHandleInquiry(se); break;
      case 0x15: status = ModeSelect(se); break;
      case 0x1A: status = ModeSense(se, false); break;
      case 0x5A: status = ModeSense(se, true); break;
      case 0x25: status = ReadCapacity10(se); break;
      case 0x9E: status = ReadCapacity16(se); break;
      case 0x2F: case 0xAF: case 0x8F: status = Verify(se); break;
      case 0x35: case 0x91: status = SynchronizeCache(se); break;
      default:
        BP_WARN("Unhandled OP: opcode=%x buf=%p buflen=%u\n", se->cdb[0], static_cast<void*>(se->data_buffer),
                se->data_length);
        status = SRB_STATUS_ERROR;
        break;
    }
  }
  *complete_now = status != SRB_STATUS_PENDING;
  return status;
}

void FlushWaiterIssueFirst(VdSlot* vd) {
  SrbExtension* w = nullptr;
  {
    // Unlinking under the lock gives each waiter to one caller only; building and submitting
    // happen after the lock is dropped.
    KLOCK_QUEUE_HANDLE lock(vd->flush_lock);
    if (!IsListEmpty(&vd->flush_list)) w = SrbOfFlushLink(RemoveHeadList(&vd->flush_list));
  }
  if (w == nullptr) return;
  BuildFlushSqe(w);
  if (SubmitNvmeCommand(w, QueuePairOf(w->dg, w->queue_index), true) == SRB_STATUS_PENDING) return;
  // The ring is full: the Flush waits on the retry list rather than being lost.
  if (!QueueForRetry(w)) {
    // Neither the ring nor the retry list took the Flush, so its count is undone and it is
    // completed here, or the host would wait forever.
    vd->pending_flush.fetch_sub(1);
    CompleteSrbBySrbStatus(w, WriteBackDataAtRisk(vd, w->kept_mark) ? SRB_STATUS_ERROR : SRB_STATUS_NO_DEVICE);
  }
}

// Called from the retry pass. False puts the request back on the retry list, with pending_flush
// still counting it.
bool FlushResubmit(SrbExtension* se) {
  BuildFlushSqe(se);
  return SubmitNvmeCommand(se, QueuePairOf(se->dg, se->queue_index), true) == SRB_STATUS_PENDING;
}

// Data at risk since the request's kept_mark overrides a good NVMe status. vd is read up front
// because se must not be used once it is completed.
void FlushCompleted(SrbExtension* se, uint16_t status_word) {
  VdSlot* vd = se->vd;
  vd->pending_flush.fetch_sub(1);
  uint8_t status =
      WriteBackDataAtRisk(vd, se->kept_mark) ? uint8_t(SRB_STATUS_ERROR) : NvmeStatusToSrbStatus(status_word);
  CompleteSrbBySrbStatus(se, status);
  // Later waiters are issued one after another, each once no write-back command is in flight.
  if (vd->wb_inflight.load() == 0) FlushWaiterIssueFirst(vd);
}

void FlushWaitersCompleteAll(VdSlot* vd, uint8_t status) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  {
    // The whole list is detached in one step, so completions run without flush_lock and waiters
    // added later are not swept up. A Flush already issued is off the list and ends through
    // FlushCompleted.
    KLOCK_QUEUE_HANDLE lock(vd->flush_lock);
    while (!IsListEmpty(&vd->flush_list)) InsertTailList(&taken, RemoveHeadList(&vd->flush_list));
  }
  while (!IsListEmpty(&taken)) {
    SrbExtension* w = SrbOfFlushLink(RemoveHeadList(&taken));
    vd->pending_flush.fetch_sub(1);
    CompleteSrbBySrbStatus(w, WriteBackDataAtRisk(vd, w->kept_mark) ? uint8_t(SRB_STATUS_ERROR) : status);
  }
}

// Free slots are skipped; every other state is swept, since a drive that is not active may still
// have waiters.
void FlushWaitersCompleteEverySlot(DeviceExtension* de, uint8_t status) {
  for (auto& dg : de->dg) {
    for (auto& vd : dg.vd) {
      if (vd.state.load() != kSlotFree) FlushWaitersCompleteAll(&vd, status);
    }
  }
}

}  // namespace vorla::blockport
