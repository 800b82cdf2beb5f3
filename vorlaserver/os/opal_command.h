// The commands the self-encrypting-drive unlock sends (StartSession, Set on the global locking range,
// EndSession), framed as ComPacket, Packet and SubPacket; the replies it reads (SyncSession and a method
// result); and the tables of TCG object and method UIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorlaserver/os/opal_data.h"

namespace vorla {

// Rows of the object UID table (35 rows) the unlock uses.
enum : int { kOpalSmuid = 0, kOpalLockingSp = 3, kOpalAdmin1 = 7, kOpalGlobalRange = 13, kOpalObjectRows = 35 };
// Rows of the method UID table (16 rows) the unlock uses.
enum : int { kOpalMethodStartSession = 1, kOpalMethodSet = 12, kOpalMethodRows = 16 };

// A row's 8 bytes; a row outside the table gives eight 0xFF bytes.
const OpalUid& opal_uid(int row);
const OpalUid& opal_method_uid(int row);
// The session manager's SyncSession method.
const OpalUid& opal_sync_session_uid();

// Size of the ComPacket, Packet and SubPacket headers before the payload.
inline constexpr size_t kOpalHeaderBytes = 56;

class COpalCommand {
 public:
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  // Writes the framed command (headers big-endian, payload, zero padding to a multiple of 4). The bytes
  // written (the total length); 0 and nothing written when capacity is below the total length.
  size_t BuildPacket(uint8_t* out, size_t capacity);

  COpalCmdPayload& payload() { return payload_; }
  uint32_t total_length() const { return total_length_; }

 protected:
  COpalCommand(uint16_t comid, uint32_t hsn, uint32_t tsn, int invoking_row, int method_row);
  virtual size_t EncodePayload(uint8_t* out, size_t capacity) const { return payload_.Encode(out, capacity); }
  virtual size_t GetPayloadSize() const { return payload_.GetSize(); }
  // Empties the call and points it at the command's invoking and method UIDs.
  void ResetCall();

 private:
  COpalCmdPayload payload_;
  uint32_t padding_ = 0;
  uint32_t total_length_ = 0;
  uint16_t comid_;
  uint32_t hsn_;
  uint32_t tsn_;
  int invoking_row_;
  int method_row_;
};

// StartSession on the session manager (packet TSN and HSN 0).
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid) : COpalCommand(comid, 0, 0, kOpalSmuid, kOpalMethodStartSession) {}
  // Fills the call: HSN (always 4 bytes), the SP's UID, Write, then, for a password that is not empty up
  // to its first zero byte, HostChallenge = its derived password (kOpalPwd* values), and last
  // HostSigningAuthority = the authority's UID. False when the password could not be derived: the call is
  // then left empty and must not be sent.
  bool BuildParams(uint32_t hsn, int sp_row, int authority_row, bool write, const std::string& password);
  // The same with the 32-byte challenge given.
  void BuildParamsWithChallenge(uint32_t hsn, int sp_row, int authority_row, bool write,
                                const uint8_t* challenge, size_t challenge_len);
};

// Set of ReadLocked and WriteLocked on the global locking range, within a session.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid)
      : COpalCommand(comid, hsn, tsn, kOpalGlobalRange, kOpalMethodSet) {}
  void BuildSet(bool read_locked, bool write_locked);
};

// The end-of-session token alone.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(comid, hsn, tsn, -1, -1) {}

 protected:
  size_t EncodePayload(uint8_t* out, size_t capacity) const override;
  size_t GetPayloadSize() const override { return 1; }
};

// A received reply: its own copy of the ComPacket and the payload behind the three headers.
class COpalResponse {
 public:
  virtual ~COpalResponse() = default;
  // Copies the ComPacket (its length field plus 20 bytes) out of the len bytes received. The header bytes
  // (56); 0 when the reply is shorter than its headers or its length runs past len, and then the reply
  // has no payload.
  size_t Parse(const uint8_t* buf, size_t len);
  virtual int GetStatus() const = 0;

 protected:
  const uint8_t* payload() const { return data_.data() + kOpalHeaderBytes; }
  size_t payload_len() const { return data_.size() > kOpalHeaderBytes ? data_.size() - kOpalHeaderBytes : 0; }

 private:
  std::vector<uint8_t> data_;
};

// The session manager's answer to StartSession.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* buf, size_t len);
  // The call's status; 63 unless the payload is a complete SyncSession call.
  int GetStatus() const override { return status_; }
  // The TPer session number: of the first two positional integers of the parameters (the host's session
  // number, then the TPer's), the one beside the host's. 0 when the parameters do not hold them; an
  // integer wider than 8 bytes there logs "Unsupported ATOM type!!!" and also gives 0.
  uint32_t GetTSN(uint32_t hsn) const;
  const COpalCmdPayload& call() const { return call_; }

 private:
  COpalCmdPayload call_;
  int status_ = kOpalStatusFail;
};

// The answer to a method within a session: a result list, end of data, a status list.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* buf, size_t len);
  // 63 unless the result list, the end-of-data token and the status list all decoded.
  int GetStatus() const override { return status_; }
  const COpalList& results() const { return results_; }

 private:
  COpalList results_;
  COpalMethodStatus status_list_;
  int status_ = kOpalStatusFail;
};

}  // namespace vorla
