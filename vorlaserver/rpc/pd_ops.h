// The physical-drive operations behind the drive handlers: creating drives from device names, deleting
// unused drives, replacing a failed group member, and the controller-capability rule. The handlers
// (pd_rpcs.cc) take the service lock and pass the service gate; everything here REQUIRES service_mutex
// held and the gate passed, so a replacement can create and delete drives inside its own call.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <grpcpp/support/status.h>

#include "vorlaapi.pb.h"

namespace vorla {

class VorlaService;
struct NVMeCtrlCaps;

// Empty when an NVMe controller's limits are acceptable, else the reason ("MDTS is too small: 16 pages",
// "MPSMIN is not supported: 1", "queue len is too small: 255", "LBA size is not supported: 1024"). A
// record whose queue_len is the unset marker passes whatever it holds.
std::string check_nvme_ctrl_caps(const NVMeCtrlCaps& caps);

// Refuses (status 3, logged with "PDCreate: ", nothing changed) a request whose drive ids would overwrite
// or confuse configuration entries: fewer ids than devices, an id outside -1..31, an id named twice, an id
// a configured drive already holds. OK otherwise.
grpc::Status check_pd_create_ids(const VorlaService& svc, const vlapi::PhysicalDriveCreateRequest& req);

// Refuses (status 3, logged with "PDCreate: ", nothing changed) a request naming more devices or ids than
// the system can have drives, or a device name (trailing blanks aside) holding a control character.
grpc::Status check_pd_create_names(const vlapi::PhysicalDriveCreateRequest& req);

// The smallest restricted_size a request may carry (0 means no bound): the 64 MiB that a drive's metadata
// area takes at its end, plus one 4096-byte stripe row. Groups on drives bounded below it hold no stripe
// row a virtual drive could use, or no block at all, and the loader refuses a group of no block.
inline constexpr uint64_t kMinRestrictedSize = (64ull << 20) + 4096;

// Refuses (status 3, logged with "PDCreate: ", nothing changed) a restricted_size other than 0 below
// kMinRestrictedSize. OK otherwise.
grpc::Status check_pd_restricted_size(const vlapi::PhysicalDriveCreateRequest& req);

// Creates one drive per device name; one result per name in request order (the call itself cannot fail
// here). from_replace: the replacement's own call, which skips the busy-volume check (the replacement
// made it). boot_ids: the identities of the disk holding Windows.
void pd_create(VorlaService& svc, const vlapi::PhysicalDriveCreateRequest& req, bool from_replace,
               const std::set<std::string>& boot_ids, vlapi::PhysicalDriveCreateReply& reply);

// Deletes the drives that belong to no group; one FailedIDStatus per refused id. Saves once, then posts
// one deletion event per deleted id in request order. OK, or status 13 when the save failed (the deleted
// drives stay deleted, the configuration in memory says so and the next save stores it).
grpc::Status pd_delete(VorlaService& svc, const vlapi::PhysicalDriveDeleteRequest& req, vlapi::PhysicalDriveDeleteReply& reply);

// Puts a new device into the slot of a failed, offline or missing member of an active group (old drive
// deleted, new drive created under the old id and uuid, rebuild started by a kick). When the new drive
// cannot be created the old one is rebuilt into its slot and the creation's failure is returned.
grpc::Status pd_replace(VorlaService& svc, const vlapi::PhysicalDriveReplaceRequest& req);

}  // namespace vorla
