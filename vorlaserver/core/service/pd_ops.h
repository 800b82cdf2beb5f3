// The physical-drive operations behind ServiceDrives (drive_ops.h): creating drives from device names,
// deleting unused drives, replacing a failed group member, editing a drive, and the controller-capability
// rule. Everything here requires service_mutex held and the gate passed, so a replacement can create and
// delete drives inside its own call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_service.h"

namespace vorla {

struct NVMeCtrlCaps;

// Empty when an NVMe controller's limits are acceptable, else the reason ("MDTS is too small: 16 pages",
// "MPSMIN is not supported: 1", "queue len is too small: 255", "LBA size is not supported: 1024"). A
// record whose queue_len is the unset marker passes whatever it holds.
std::string check_nvme_ctrl_caps(const NVMeCtrlCaps& caps);

// Refuses (kInvalid, logged with "PDCreate: ", nothing changed) ids that would overwrite or confuse
// configuration entries, then a restricted size other than 0 below kMinRestrictedSize; OK otherwise.
OpOutcome check_pd_create(const VorlaService& svc, const DriveCreateSpec& spec) REQUIRES(svc.service_mutex);

// Creates one drive per name; one answer per name in order (the call itself cannot fail here).
// from_replace: the replacement's own call, which skips the busy-volume check (the replacement made it).
void pd_create(VorlaService& svc, const DriveCreateSpec& spec, bool from_replace, std::vector<DriveCreated>& created)
    REQUIRES(svc.service_mutex);

// DriveService::remove and replace.
OpOutcome pd_delete(VorlaService& svc, const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused)
    REQUIRES(svc.service_mutex);
OpOutcome pd_replace(VorlaService& svc, int32_t old_id, const std::string& new_dev) REQUIRES(svc.service_mutex);
// DriveService::edit of the live drive `pd` of `pd_id`.
OpOutcome pd_edit(VorlaService& svc, int32_t pd_id, const std::shared_ptr<VorlaPhysicalDrive>& pd,
                  const std::string& attr, const std::string& val) REQUIRES(svc.service_mutex);

}  // namespace vorla
