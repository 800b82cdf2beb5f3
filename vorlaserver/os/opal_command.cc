// Command framing, the StartSession / Set / EndSession calls, reply parsing and the UID tables.
#include "vorlaserver/os/opal_command.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "vorlaserver/common/log.h"
#include "vorlaserver/os/opal_pwd_hash.h"
#include "wire/opal_password.h"

namespace vorla {

namespace {

constexpr OpalUid kFF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// TCG Core and Opal SSC object UIDs, by row.
constexpr std::array<OpalUid, kOpalObjectRows> kObjects = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // SMUID
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // ThisSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},  // AdminSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},  // Locking SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},  // Enterprise Locking SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},  // Anybody
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},  // SID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},  // Admin1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},  // User1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},  // User2
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01},  // PSID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},  // Enterprise BandMaster0
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},  // Enterprise EraseMaster
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},  // Locking GlobalRange
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01},  // Locking Range1
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02},  // Locking Range2
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03},  // Locking Range3
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04},  // Locking Range4
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01},  // ACE Locking Range1 Set RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01},  // ACE Locking Range1 Set WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00},  // ACE Locking GlobalRange Set RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00},  // ACE Locking GlobalRange Set WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01},  // ACE MBRControl Set DoneToDOR
    {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},  // MBRControl
    {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},  // MBR table
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},  // Authority table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},  // C_PIN table
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},  // LockingInfo row
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},  // LockingInfo table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02},  // C_PIN MSID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01},  // C_PIN SID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01},  // C_PIN Admin1
    {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF},  // half UID: authority object reference
    {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},  // half UID: Boolean ACE
    kFF,
}};

// TCG method UIDs, by row.
constexpr std::array<OpalUid, kOpalMethodRows> kMethods = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},  // Properties
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02},  // StartSession
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},  // Revert
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},  // Activate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},  // Get (Enterprise SSC)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},  // Set (Enterprise SSC)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},  // Next
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C},  // Authenticate (Enterprise SSC)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D},  // GetACL
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},  // GenKey
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},  // RevertSP
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},  // Get
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},  // Set
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C},  // Authenticate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},  // Random
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},  // Erase
}};

constexpr OpalUid kSyncSession = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x03};

// StartSession and Set parameter names.
enum : uint8_t { kHostChallenge = 0, kHostSigningAuthority = 3, kValues = 1, kReadLocked = 7, kWriteLocked = 8 };

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A parameter named by its number (one-byte integer name).
COpalNamePair named(uint8_t name, const COpalData& value) { return COpalNamePair(COpalDataAtom::Uint8(name), value); }

// A boolean value: the one-byte integer 1 or 0.
COpalDataAtom boolean(bool v) { return COpalDataAtom::Uint8(v ? 1 : 0); }

}  // namespace

const OpalUid& opal_uid(int row) { return row >= 0 && row < kOpalObjectRows ? kObjects[row] : kFF; }
const OpalUid& opal_method_uid(int row) { return row >= 0 && row < kOpalMethodRows ? kMethods[row] : kFF; }
const OpalUid& opal_sync_session_uid() { return kSyncSession; }

// ---- commands -------------------------------------------------------------------------------------------

COpalCommand::COpalCommand(uint16_t comid, uint32_t hsn, uint32_t tsn, int invoking_row, int method_row)
    : comid_(comid), hsn_(hsn), tsn_(tsn), invoking_row_(invoking_row), method_row_(method_row) {}

void COpalCommand::ResetCall() {
  payload_.Clear();
  payload_.invoking = COpalDataAtom(opal_uid(invoking_row_));
  payload_.method = COpalDataAtom(opal_method_uid(method_row_));
}

// Frame layout (big-endian): ComPacket {reserved 4, ComID 2, extension 2, outstanding 4, minimum transfer 4,
// length 4}, Packet {TSN 4, HSN 4, sequence 4, reserved 2, ack type 2, ack 4, length 4}, SubPacket
// {reserved 6, kind 2, length 4}, then the payload B and zeros up to the Packet length P = (B + 15) & ~3.
size_t COpalCommand::BuildPacket(uint8_t* out, size_t capacity) {
  size_t b = GetPayloadSize();
  size_t p = (b + 15) & ~size_t(3);
  padding_ = static_cast<uint32_t>(p - b - 12);
  total_length_ = static_cast<uint32_t>(p + 44);
  if (!out || capacity < total_length_) return 0;
  std::memset(out, 0, total_length_);
  put_be16(out + 4, comid_);
  put_be32(out + 16, static_cast<uint32_t>(p + 24));
  put_be32(out + 20, tsn_);
  put_be32(out + 24, hsn_);
  put_be32(out + 40, static_cast<uint32_t>(p));
  put_be32(out + 52, static_cast<uint32_t>(b));
  if (EncodePayload(out + kOpalHeaderBytes, capacity - kOpalHeaderBytes) != b) {
    std::memset(out, 0, total_length_);
    return 0;
  }
  return total_length_;
}

bool CCmdStartSession::BuildParams(uint32_t hsn, int sp_row, int authority_row, bool write,
                                   const std::string& password) {
  size_t len = password.find('\0');
  if (len == std::string::npos) len = password.size();
  if (len == 0) {
    BuildParamsWithChallenge(hsn, sp_row, authority_row, write, nullptr, 0);
    return true;
  }
  std::array<uint8_t, kOpalPwdLength> challenge{};
  COpalPwdHash_Win32 hasher;
  int rc = hasher.Pbkdf2(reinterpret_cast<const uint8_t*>(password.data()), static_cast<uint32_t>(len),
                         kOpalPwdIterations, kOpalPwdSalt.data(), kOpalPwdSalt.size(), challenge.data(),
                         challenge.size());
  // A failed derivation is not sent as a zero password: every refused attempt counts against the
  // drive's try limit.
  if (rc == 0) BuildParamsWithChallenge(hsn, sp_row, authority_row, write, challenge.data(), challenge.size());
  OPENSSL_cleanse(challenge.data(), challenge.size());
  if (rc != 0) payload().Clear();
  return rc == 0;
}

void CCmdStartSession::BuildParamsWithChallenge(uint32_t hsn, int sp_row, int authority_row, bool write,
                                                const uint8_t* challenge, size_t challenge_len) {
  ResetCall();
  COpalList& params = payload().params;
  params.Append(COpalDataAtom::Uint32(hsn));
  params.Append(COpalDataAtom(opal_uid(sp_row)));
  params.Append(boolean(write));
  if (challenge && challenge_len) params.Append(named(kHostChallenge, COpalDataAtom(challenge, challenge_len)));
  params.Append(named(kHostSigningAuthority, COpalDataAtom(opal_uid(authority_row))));
}

void CLockGlobalRange::BuildSet(bool read_locked, bool write_locked) {
  ResetCall();
  COpalList values;
  values.Append(named(kReadLocked, boolean(read_locked)));
  values.Append(named(kWriteLocked, boolean(write_locked)));
  payload().params.Append(named(kValues, values));
}

size_t CCmdEndSession::EncodePayload(uint8_t* out, size_t capacity) const {
  if (capacity < 1) return 0;
  out[0] = kOpalEndOfSession;
  return 1;
}

// ---- replies --------------------------------------------------------------------------------------------

size_t COpalResponse::Parse(const uint8_t* buf, size_t len) {
  data_.clear();
  if (!buf || len < kOpalHeaderBytes) return 0;
  uint64_t total = uint64_t(get_be32(buf + 16)) + 20;
  if (total < kOpalHeaderBytes || total > len) return 0;
  data_.assign(buf, buf + total);
  return kOpalHeaderBytes;
}

COpalSessionResp::COpalSessionResp(const uint8_t* buf, size_t len) {
  if (Parse(buf, len) == 0) return;
  if (call_.Decode(payload(), payload_len()) == 0) return;
  bool sync = call_.invoking == COpalDataAtom(opal_uid(kOpalSmuid)) && call_.method == COpalDataAtom(kSyncSession);
  if (sync) status_ = call_.status.status();
}

uint32_t COpalSessionResp::GetTSN(uint32_t hsn) const {
  COpalList params(call_.params);
  uint64_t ints[2] = {0, 0};
  size_t found = 0;
  for (const auto& node : params.items()) {
    if (found == 2) break;
    auto* atom = dynamic_cast<const COpalDataAtom*>(node.get());
    if (!atom) break;  // the optional named parameters follow the two numbers
    if (atom->is_integer() && atom->length() > 8) {
      logger()->error("Unsupported ATOM type!!!");
      return 0;
    }
    if (!atom->GetUint(&ints[found])) break;
    ++found;
  }
  if (found < 2) return 0;
  uint64_t tsn = ints[0] == hsn ? ints[1] : ints[1] == hsn ? ints[0] : 0;
  return tsn > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(tsn);
}

COpalMethodResp::COpalMethodResp(const uint8_t* buf, size_t len) {
  if (Parse(buf, len) == 0) return;
  const uint8_t* p = payload();
  size_t avail = payload_len();
  size_t n = results_.Decode(p, avail);
  if (n == 0 || n >= avail || p[n] != kOpalEndOfData) {
    results_.Clear();
    return;
  }
  if (status_list_.Decode(p + n + 1, avail - n - 1) == 0) return;
  status_ = status_list_.status();
}

}  // namespace vorla
