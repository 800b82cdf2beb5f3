// The unlock road of a self-encrypting drive: Level 0 Discovery, session, Set, end of session, and the
// bring-up wrappers around them.
#include "vorlaserver/os/opal_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/crt_errno.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/opal_command.h"
#include "vorlaserver/os/sed_unlock.h"

namespace vorla {

namespace {

// Discovery and session traffic share this protocol and differ in the ComID: discovery uses the
// fixed 1 below, sessions the base ComID the drive reported.
constexpr uint8_t kSecurityProtocol = 1;
constexpr uint16_t kDiscoveryComId = 1;
// Pause between sending a packet and the single attempt to fetch its reply.
constexpr auto kReplyWait = std::chrono::milliseconds(50);
// Windows error codes. The bring-up code reads both as a drive without security commands; Exchange
// also returns the first when a packet cannot be built.
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrNotSupported = 50;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not fit
// a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Fits a descriptor of any length into a fixed array: a longer one is cut at N, a shorter one
// leaves zeros behind it, so later reads at fixed offsets stay defined.
template <size_t N>
void record(std::array<uint8_t, N>& dst, const uint8_t* data, size_t n) {
  dst.fill(0);
  std::memcpy(dst.data(), data, std::min(n, N));
}

}  // namespace

CVorlaOpalDevice::CVorlaOpalDevice(std::shared_ptr<VorlaHandle> handle, uint32_t kernel_id)
    : CVorlaOpalDevice(std::make_unique<COpalWinInvoker>(std::move(handle)), kernel_id) {}

// Starts with status FAIL, so the device does not report success before a reply has been read.
CVorlaOpalDevice::CVorlaOpalDevice(std::unique_ptr<COpalInvoker> invoker, uint32_t kernel_id)
    : last_status_(kOpalStatusFail), kernel_id_(kernel_id), invoker_(std::move(invoker)) {}

CVorlaOpalDevice::~CVorlaOpalDevice() = default;

// Level 0 Discovery: a 48-byte header whose first four bytes are the big-endian length of the data after
// them, then feature descriptors {code (2, big-endian), version (1), length n (1), n data bytes}.
uint32_t CVorlaOpalDevice::Discovery0() {
  // Discovery0 must succeed before the ComID, the lock state or a session is used, since they rest
  // on what it records. A failed receive returns early and keeps the earlier records.
  std::vector<uint8_t> buf(kDiscoveryBytes, 0);
  uint32_t rc = invoker_->DriverSecurityReceive(kernel_id_, buf.data(), kDiscoveryBytes, kSecurityProtocol,
                                                kDiscoveryComId);
  if (rc != 0) return rc;
  for (auto* r : {&tper_, &locking_, &single_user_, &datastore_}) r->fill(0);
  geometry_.fill(0);
  enterprise_.fill(0);
  opal1_.fill(0);
  opal2_.fill(0);
  ssc_code_ = 0;
  // The sum is done in 64 bits so that a length near 2^32 cannot wrap to a small end; the buffer
  // size then caps it.
  const size_t end = std::min<uint64_t>(uint64_t(be32(buf.data())) + 4, kDiscoveryBytes);
  size_t off = 48;
  while (off + 4 <= end) {
    const uint8_t* d = buf.data() + off;
    size_t n = d[3];
    // The buffer starts out zeroed, so a zero length also ends the walk in the unfilled part.
    if (n == 0) break;
    if (off + 4 + n > end) break;  // a descriptor that claims more than was received is ignored
    const uint8_t* data = d + 4;
    uint16_t code = be16(d);
    switch (code) {
      case kFeatTper: record(tper_, data, n); break;
      case kFeatLocking: record(locking_, data, n); break;
      case kFeatGeometry: record(geometry_, data, n); break;
      case kFeatEnterprise: record(enterprise_, data, n); break;
      case kFeatOpal1: record(opal1_, data, n); break;
      case kFeatSingleUser: record(single_user_, data, n); break;
      case kFeatDataStore: record(datastore_, data, n); break;
      case kFeatOpal2: record(opal2_, data, n); break;
      default: break;
    }
    // A drive may report several of these features; the highest code wins, whatever their order in
    // the reply.
    if ((code == kFeatEnterprise || code == kFeatOpal1 || code == kFeatOpal2) && code > ssc_code_) ssc_code_ = code;
    off += 4 + n;
  }
  return 0;
}

// The base ComID is the first two data bytes of the chosen feature's descriptor. It is 0 when
// discovery found none of the three.
uint16_t CVorlaOpalDevice::GetBaseComID() const {
  switch (ssc_code_) {
    case kFeatEnterprise: return be16(enterprise_.data());
    case kFeatOpal1: return be16(opal1_.data());
    case kFeatOpal2: return be16(opal2_.data());
    default: return 0;
  }
}

bool CVorlaOpalDevice::IsLocked() const {
  bool ssc = ssc_code_ == kFeatEnterprise || ssc_code_ == kFeatOpal1 || ssc_code_ == kFeatOpal2;
  // Both bits 1 and 2 must be set: 0x07 counts as locked, 0x03 does not.
  return ssc && (locking_[0] & 6) == 6;
}

// One round trip through a single buffer that carries the packet out and the reply back. *sent
// turns true only once the send succeeded, which lets the caller tell a lost reply from a command
// that never left.
uint32_t CVorlaOpalDevice::Exchange(COpalCommand& cmd, std::vector<uint8_t>& buf, bool* sent) {
  *sent = false;
  buf.assign(kSessionBytes, 0);
  if (cmd.BuildPacket(buf.data(), buf.size()) == 0) return kErrInvalidFunction;  // cannot happen: 4096 fits all
  const uint16_t comid = GetBaseComID();
  uint32_t rc = invoker_->DriverSecuritySend(kernel_id_, buf.data(), kSessionBytes, kSecurityProtocol, comid);
  // The packet may carry the password, so it is wiped even when the send failed, and before the
  // reply reuses the buffer.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (rc != 0) return rc;
  *sent = true;
  platform::clock().sleep_for(kReplyWait);
  return invoker_->DriverSecurityReceive(kernel_id_, buf.data(), kSessionBytes, kSecurityProtocol, comid);
}

// Success takes two checks: the return value covers only the transport, while the drive's answer
// is in last_status_. A return of 0 with status FAIL can also mean that the parameters could not
// be built or the session number could not be read.
uint32_t CVorlaOpalDevice::StartSession(uint32_t* tsn, uint32_t hsn, int sp_row, bool write,
                                        const std::string& password) {
  CCmdStartSession cmd(GetBaseComID());
  if (!cmd.BuildParams(hsn, sp_row, kOpalAdmin1, write, password)) {
    last_status_ = kOpalStatusFail;  // nothing sent
    return 0;
  }
  std::vector<uint8_t> buf;
  bool sent = false;
  uint32_t rc = Exchange(cmd, buf, &sent);
  if (rc != 0) {
    if (sent) *tsn = 0;  // the reply was lost: the session number is unknown
    return rc;
  }
  COpalSessionResp resp(buf.data(), buf.size());
  last_status_ = resp.GetStatus();
  if (last_status_ == kOpalStatusSuccess) {
    uint32_t t = resp.GetTSN(hsn);
    // A session whose number cannot be read from its place in the reply cannot be used.
    if (t == 0) {
      last_status_ = kOpalStatusFail;
    } else {
      *tsn = t;
    }
  }
  return 0;
}

void CVorlaOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
  CCmdEndSession cmd(hsn, tsn, GetBaseComID());
  std::vector<uint8_t> buf;
  bool sent = false;
  (void)Exchange(cmd, buf, &sent);
}

// Opens a write session on the locking SP, sends the Set, then closes the session. Failures before
// the Set return without EndSession.
uint32_t CVorlaOpalDevice::UnlockGlobalRange(const std::string& password) {
  uint32_t tsn = 0;
  uint32_t rc = StartSession(&tsn, kHostSession, kOpalLockingSp, true, password);
  if (rc != 0) return rc;
  if (last_status_ != kOpalStatusSuccess) return kOpalErrLogonFailure;
  CLockGlobalRange set(kHostSession, tsn, GetBaseComID());
  set.BuildSet(false, false);
  std::vector<uint8_t> buf;
  bool sent = false;
  uint32_t result = Exchange(set, buf, &sent);
  if (result == 0) {
    COpalMethodResp resp(buf.data(), buf.size());
    last_status_ = resp.GetStatus();
    if (last_status_ != kOpalStatusSuccess) result = kOpalErrNotAuthorized;
  }
  // Runs whether or not the Set worked. Its own outcome is dropped, so result and last_status_
  // still describe the Set.
  EndSession(kHostSession, tsn);
  return result;
}

// ---- bring-up wrappers ----------------------------------------------------------------------------------

int sed_is_locked(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id, bool* locked) {
  CVorlaOpalDevice dev(h, kernel_id);
  uint32_t rc = dev.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    // "Not supported" gets its own code because sed_unlock_drive treats it as nothing to do, while
    // other failures stop it. *locked is not written on failure.
    return rc == kErrNotSupported || rc == kErrInvalidFunction ? -platform::crt::kEopnotsupp : -EACCES;
  }
  *locked = dev.IsLocked();
  return 0;
}

int sed_unlock_global_range(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id, const std::string& key) {
  // A new device object knows nothing of the earlier check, so discovery runs again to obtain the
  // ComID and the current lock state.
  CVorlaOpalDevice dev(h, kernel_id);
  uint32_t rc = dev.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    return -EACCES;
  }
  if (!dev.IsLocked()) return 0;
  rc = dev.UnlockGlobalRange(key);
  // Both are tested because a transport failure during the Set leaves last_status_ at the success
  // of StartSession.
  if (rc != 0 || dev.last_status() != kOpalStatusSuccess) {
    logger()->error("UnlockGlobalRange failed({}) ({})", rc, dev.last_status());
    return -EACCES;
  }
  return 0;
}

int sed_unlock_drive(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id, const std::string& sed_key) {
  // Without a key the drive is not contacted at all, and bring-up goes on as if it were unlocked.
  if (sed_key.empty()) return 0;
  bool locked = false;
  int rc = sed_is_locked(h, kernel_id, &locked);
  if (rc == -platform::crt::kEopnotsupp) return 0;  // no security support: nothing to unlock
  if (rc != 0) return rc;
  if (!locked) return 0;
  logger()->debug("instance {} is locked", kernel_id);
  rc = sed_unlock_global_range(h, kernel_id, sed_key);
  if (rc != 0) return rc;
  logger()->debug("Unlock ({})-({}) successfully", kernel_id, "");
  return 0;
}

}  // namespace vorla
