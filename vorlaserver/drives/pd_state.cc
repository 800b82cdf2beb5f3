// A drive's state rule (derived from its flags, mirrored to the GPU, shown on the LED, posted as an event
// and announced), and its metadata area: the two regions past the usable space, wiping, and the check that
// a drive's configuration copy belongs to the running configuration.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/drives/physical_drive.h"
#include "wire/meta_header.h"

namespace vorla {
namespace {

using State = vlapi::PhysicalDriveState;

// Keeps a drive's state a pure result of its flags, except that missing sticks: callers change
// flags, then update_state recomputes, publishes and announces. The metadata half addresses two
// regions that start where the usable sectors end, and its transfers go through internal_io.
// check_metadata ties both halves together, since some of its findings set the drive offline
// through mark_offline. The configuration save reaches the same area through the target that
// meta_target builds.
bool active(uint32_t s) { return pd_state_is_active(static_cast<State>(s)); }
bool usable(uint32_t s) { return pd_state_is_usable(static_cast<State>(s)); }
std::string name_of(uint32_t s) { return pd_state_name(static_cast<State>(s)); }

// The first match wins, so the order is the rule. PDF_DISABLED hides the rest; used, error and
// degraded together give failed, not rebuild. PDF_DEGRADED without PDF_USED has no effect. Missing
// and unknown never come from here.
uint32_t state_from_flags(uint32_t f) {
  auto has = [f](uint32_t bit) { return (f & bit) != 0; };
  if (has(vlapi::PDF_DISABLED)) return vlapi::PDS_OFFLINE;
  if (has(vlapi::PDF_USED) && has(vlapi::PDF_ERROR)) return vlapi::PDS_FAILED;
  if (has(vlapi::PDF_USED) && has(vlapi::PDF_DEGRADED)) return vlapi::PDS_REBUILD;
  if (has(vlapi::PDF_USED)) return vlapi::PDS_ONLINE;
  if (has(vlapi::PDF_ERROR)) return vlapi::PDS_UNCONFIGURED_BAD;
  if (has(vlapi::PDF_HOTSPARE)) return vlapi::PDS_HOTSPARE;
  return vlapi::PDS_UNCONFIGURED_GOOD;
}

struct Region {
  const char* name;
  uint64_t offset;
  uint64_t size;
};
// Region 0 is the header; any other number means the configuration. Offsets count from the end of
// the usable space, not from the start of the drive.
Region region_of(int r) {
  auto m = r == 0 ? MetaRegion::kHeader : MetaRegion::kConfig;
  return {kMetaRegionNames[r == 0 ? 0 : 1], meta_region_offset(m), meta_region_size(m)};
}

// Byte I/O of one drive for the configuration save, through the drive's internal I/O.
class DriveMetaIo : public MetaIo {
 public:
  // Holds the drive weakly, so a save target does not keep a removed drive alive. Once the drive
  // is gone, io answers -ENODEV; during a transfer the locked pointer keeps it in place.
  explicit DriveMetaIo(std::weak_ptr<VorlaPhysicalDrive> pd) : pd_(std::move(pd)) {}
  int read_at(uint64_t offset, void* buf, size_t len) override { return io(PciInternalIoRequest::kRead, offset, buf, len); }
  int write_at(uint64_t offset, const void* buf, size_t len) override {
    return io(PciInternalIoRequest::kWrite, offset, const_cast<void*>(buf), len);
  }

 private:
  [[nodiscard]] int io(uint32_t op, uint64_t offset, void* buf, size_t len) {
    auto pd = pd_.lock();
    if (!pd) return -ENODEV;
    InternalIoRequest req{};
    req.op = op;
    req.buffer = reinterpret_cast<uint64_t>(buf);
    req.offset = offset;
    req.length = len;
    return pd->internal_io(req);
  }
  std::weak_ptr<VorlaPhysicalDrive> pd_;
};

}  // namespace

// Returns 0 for no change, 1 for a change that leaves the drive active or inactive as before, 2
// when it became active and 3 when it became inactive. Online to rebuild gives 1, online to failed
// gives 3. Flags must be set before the call.
uint8_t VorlaPhysicalDrive::update_state(int how) {
  const uint32_t old = state;
  if (how == kForceMissing) state = vlapi::PDS_MISSING;
  // Unknown is only a stepping stone: it lifts missing, so that the next line derives the state
  // from the flags again. Without kRestart a missing drive stays missing whatever its flags say.
  if (how == kRestart) state = vlapi::PDS_UNKNOWN;
  if (state != vlapi::PDS_MISSING) state = state_from_flags(flags);
  if (ipc_page && kernel_id_valid(kernel_id)) {
    // The kernels read these words while they run: each is written whole, the state last, so that kernels
    // that see the new state see the position and time-out that go with it.
    std::atomic_ref<uint64_t>(ipc_page->pd_rebuild_pos[kernel_id]).store(rebuild_pos, std::memory_order_release);
    std::atomic_ref<uint32_t>(ipc_page->pd_timeout_ms[kernel_id]).store(timeout_ms, std::memory_order_release);
    std::atomic_ref<int32_t>(ipc_page->pd_state[kernel_id]).store(static_cast<int32_t>(state), std::memory_order_release);
  }
  uint8_t result = 0;
  if (state != old) {
    if (active(old) == active(state)) result = 1;
    else result = active(state) ? 2 : 3;
    logger()->info("PD{}: state {} -> {}", pd_id, name_of(old), name_of(state));
    update_led();
    // Hot spare and unknown have no event type: nothing is posted for them.
    const int code = pd_state_event_code(static_cast<int>(state));
    if (auto db = code < 0 ? nullptr : VorlaEventDB::instance()) {
      (void)db->add_event(static_cast<uint64_t>(code), {{"pd_id", std::to_string(pd_id)}, {"st_old", name_of(old)}});
    }
  }
  if (state == vlapi::PDS_REBUILD) logger()->debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  // Runs even when the state did not change, because the flags or the rebuild position may have.
  notify_pd();
  return result;
}

void VorlaPhysicalDrive::mark_offline() {
  if (flags & vlapi::PDF_DISABLED) return;
  rebuild_pos = 0;
  flags |= vlapi::PDF_DISABLED;
  update_state(kRecompute);
}

// Returns 0 both for a matching copy and for a drive that is skipped, otherwise -EINVAL. An
// unreadable region, a wrong magic, an oversized length or a foreign UUID also sets the drive
// offline; a bad version, checksum, parse or epoch leaves its state alone.
int VorlaPhysicalDrive::check_metadata(uint64_t config_epoch, uint64_t uuid_high, uint64_t uuid_low,
                                       MetaCopyFinding* found) {
  if (flags & vlapi::PDF_NO_METADATA) {
    logger()->debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  if (!usable(state)) {
    logger()->debug("PD{}: skip checking metadata in {} state", pd_id, state_name());
    return 0;
  }
  VorlaMetaHeader h;
  if (read_meta_region(0, &h, sizeof h) != 0) {
    logger()->error("PD{}: failed to read metadata header; mark offline", pd_id);
    mark_offline();
    return -EINVAL;
  }
  if (std::memcmp(h.Magic, kMetaMagic, sizeof kMetaMagic) != 0) {
    logger()->error("PD{}: invalid metadata header; mark offline", pd_id);
    mark_offline();
    return -EINVAL;
  }
  // A nonzero Reserved_1 marks the old format and is itself the configuration length. Such headers
  // skip the version, checksum and UUID tests, and later the configuration checksum.
  const bool legacy = h.Reserved_1 != 0;
  uint64_t length = h.Reserved_1;
  if (legacy) {
    logger()->debug("PD{}: detected old metadata format", pd_id);
  } else {
    if (h.Version != kMetaVersion) {
      logger()->warn("PD{}: invalid metadata version", pd_id);
      return -EINVAL;
    }
    // Comes before the UUID test, so a header with a bad checksum is refused without setting the
    // drive offline as foreign.
    if (meta_crc32(&h, 64) != h.HeaderCrc) {
      logger()->warn("PD{}: invalid metadata checksum", pd_id);
      return -EINVAL;
    }
    if (h.UuidHigh != uuid_high || h.UuidLow != uuid_low) {
      logger()->error("PD{}: config UUID mismatch; mark offline", pd_id);
      mark_offline();
      return -EINVAL;
    }
    length = h.VorlaConfSize;
  }
  // The length comes from the drive: bounded by the region before anything is allocated for it.
  std::string conf;
  if (length <= kMetaConfigRegionSize) conf.assign(length, '\0');
  // The size test comes first and short-circuits the read, so conf is never read into unless it
  // was sized to length. A zero length reads nothing and passes on an empty string.
  if (length > kMetaConfigRegionSize || read_meta_region(1, conf.data(), length) != 0) {
    logger()->error("PD{}: failed to read config in metadata; mark offline", pd_id);
    mark_offline();
    return -EINVAL;
  }
  if (!legacy && meta_crc32(conf.data(), conf.size()) != h.VorlaConfCrc) {
    logger()->warn("PD{}: invalid config checksum in metadata", pd_id);
    return -EINVAL;
  }
  auto parsed = std::make_shared<vlapi::VorlaConfig>();
  vlapi::VorlaConfig& copy = *parsed;
  if (!copy.ParseFromString(conf)) {
    logger()->warn("PD{}: failed to parse config in metadata", pd_id);
    return -EINVAL;
  }
  // An old-format header carries no identity: the contents must show it.
  if (found && copy.uuid_high() == uuid_high && copy.uuid_low() == uuid_low) found->copy = parsed;
  // The copy has already been handed out through found, so the caller can get an older or newer
  // configuration along with -EINVAL. With a running epoch of 12, both 11 and 13 are refused.
  const uint64_t c = copy.config_epoch();
  if (c < config_epoch) {
    logger()->warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, c, config_epoch);
    return -EINVAL;
  }
  if (c > config_epoch) {
    logger()->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, c, config_epoch);
    return -EINVAL;
  }
  logger()->debug("PD{}: config in metadata valid and up-to-date", pd_id);
  return 0;
}

// The limits are tested before a request is built, so a refused length costs no device I/O. A
// drive without metadata is an error here, while write_meta_region quietly returns 0 for it.
int VorlaPhysicalDrive::read_meta_region(int region, void* buf, uint64_t length) {
  if (flags & vlapi::PDF_NO_METADATA) {
    logger()->error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  Region r = region_of(region);
  if (length > r.size) {
    logger()->warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, r.name, length, r.size);
    return -platform::crt::kEoverflow;
  }
  if (length == 0) {
    logger()->warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  if (length > nr_sects * 512) {
    logger()->error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, length, nr_sects * 512);
    return -platform::crt::kEoverflow;
  }
  InternalIoRequest req{};
  req.op = PciInternalIoRequest::kRead;
  req.buffer = reinterpret_cast<uint64_t>(buf);
  // Sectors are 512 bytes: with nr_sects = 8192 the regions count from byte 4194304.
  req.offset = nr_sects * 512 + r.offset;
  req.length = length;
  return internal_io(req);
}

int VorlaPhysicalDrive::write_meta_region(int region, const void* buf, uint64_t length) {
  if (flags & vlapi::PDF_NO_METADATA) {
    logger()->debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  Region r = region_of(region);
  if (length > r.size) {
    logger()->warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, r.name, length, r.size);
    return -platform::crt::kEoverflow;
  }
  return write_at(buf, nr_sects * 512 + r.offset, length);
}

// The offset is in bytes from the start of the drive and is used as given; only the length is
// tested, so callers must add the usable size themselves to reach the metadata.
int VorlaPhysicalDrive::write_at(const void* buf, uint64_t offset, uint64_t length) {
  if (length == 0) {
    logger()->warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  if (length > nr_sects * 512) {
    logger()->error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, length, nr_sects * 512);
    return -platform::crt::kEoverflow;
  }
  InternalIoRequest req{};
  req.op = PciInternalIoRequest::kWrite;
  req.buffer = reinterpret_cast<uint64_t>(buf);
  req.offset = offset;
  req.length = length;
  return internal_io(req);
}

int VorlaPhysicalDrive::wipe_metadata() {
  if (!usable(state)) {
    logger()->info("PD{}: Skip wiping PD metadata in {} state", pd_id, state_name());
    return 0;
  }
  // One write of 32 KiB from the end of the usable space; whatever lies beyond it keeps its old
  // contents.
  std::vector<uint8_t> zeros(32768, 0);
  return write_at(zeros.data(), nr_sects * 512, zeros.size());
}

MetaCopyTarget VorlaPhysicalDrive::meta_target() {
  MetaCopyTarget t;
  t.pd_id = pd_id;
  t.pd_type = static_cast<int>(pd_type);
  t.pd_state = static_cast<int>(state);
  t.flags = flags;
  t.meta_start = nr_sects * 512;
  // Without a shared_ptr owning the drive there is nothing to lock, and t.io stays unset. The
  // other fields are a snapshot and do not follow later state changes.
  if (auto self = weak_from_this().lock()) t.io = std::make_shared<DriveMetaIo>(self);
  return t;
}

}  // namespace vorla
