// The server's miniport service requests: each wraps its payload in a MiniportServiceRequest envelope and
// sends it with IOCTL_MINIPORT_PROCESS_SERVICE_IRP through the control device; the outside driver hands it
// to the miniport's adapter. The reply is not read and the caller's record is never changed.
// Results: 0; -EIO after logging "<NAME> with error {}" (Win32 error) when the request fails; -ENOMEM after
// "Failed to alloc buffer" when the envelope cannot be allocated.
#pragma once

#include <cstdint>
#include <memory>

#include "vorlaserver/os/vorla_handle.h"
#include "wire/miniport_records.h"

namespace vorla {

[[nodiscard]] int ioctl_dg_create(const std::shared_ptr<VorlaHandle>& h, const DgCreateRequest* req);
[[nodiscard]] int ioctl_dg_destroy(const std::shared_ptr<VorlaHandle>& h, int32_t dg_id);
[[nodiscard]] int ioctl_vd_create(const std::shared_ptr<VorlaHandle>& h, const VdCreateRecord* rec);
[[nodiscard]] int ioctl_vd_destroy(const std::shared_ptr<VorlaHandle>& h, VdKey key);
// The destruction of a drive the miniport no longer presents: it gives up, unwritten, the write-back data
// it kept for the drive's return (its group could not take it). True when there was such data; nothing is
// logged when there was none.
bool ioctl_vd_discard_kept(const std::shared_ptr<VorlaHandle>& h, VdKey key);
// word: bits 0..31 the VdKey, bit 32 the direct-read flag (make_resume_word).
[[nodiscard]] int ioctl_vd_resume(const std::shared_ptr<VorlaHandle>& h, uint64_t word);
[[nodiscard]] int ioctl_dg_reset(const std::shared_ptr<VorlaHandle>& h, int32_t dg_id);
// Every virtual drive and group the miniport holds, destroyed (without waiting for their write-back).
[[nodiscard]] int ioctl_destroy_all(const std::shared_ptr<VorlaHandle>& h);

}  // namespace vorla
