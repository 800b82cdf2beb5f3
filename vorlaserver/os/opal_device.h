// One self-encrypting drive as the unlock sees it, for one operation: its Level 0 Discovery, whether its
// global range is locked, and the unlock itself (a write session on the Locking SP as Admin1, Set of
// ReadLocked and WriteLocked to false, end of session). Nothing here ever locks a drive or changes a
// password.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/os/opal_invoker.h"

namespace vorla {

class COpalCommand;

// Win32 results of the unlock beyond the transport's.
enum : uint32_t {
  kOpalErrLogonFailure = 1380,   // the drive refused the session
  kOpalErrNotAuthorized = 1359,  // the drive refused the Set
};

class CVorlaOpalDevice {
 public:
  // Level 0 feature codes.
  enum : uint16_t {
    kFeatTper = 0x0001,
    kFeatLocking = 0x0002,
    kFeatGeometry = 0x0003,
    kFeatEnterprise = 0x0100,
    kFeatOpal1 = 0x0200,
    kFeatSingleUser = 0x0201,
    kFeatDataStore = 0x0202,
    kFeatOpal2 = 0x0203,
  };
  static constexpr uint32_t kDiscoveryBytes = 2048;
  static constexpr uint32_t kSessionBytes = 4096;
  static constexpr uint32_t kHostSession = 257;

  // On the shared control-device handle (borrowed, never closed here) and the drive's kernel slot id.
  CVorlaOpalDevice(std::shared_ptr<VorlaHandle> handle, uint32_t kernel_id);
  // On a given transport (tests).
  CVorlaOpalDevice(std::unique_ptr<COpalInvoker> invoker, uint32_t kernel_id);
  virtual ~CVorlaOpalDevice();

  // Receives the 2048-byte Level 0 Discovery and records its features. 0, or the transport's code with the
  // records unchanged. Descriptors are read only within the bytes received and the reported length.
  uint32_t Discovery0();
  // Base ComID of the SSC reported (Opal 2.0 over Opal 1.0 over Enterprise); 0 without one.
  uint16_t GetBaseComID() const;
  // Locking Enabled and Locked both set on a drive with an SSC.
  bool IsLocked() const;
  uint16_t ssc_code() const { return ssc_code_; }
  int last_status() const { return last_status_; }

  // Opens a session. 0 or the transport's code; the drive's answer is in last_status(), and *tsn receives
  // the TPer session number when the drive accepted (the status is then 0 only when that number could be
  // read from the reply).
  uint32_t StartSession(uint32_t* tsn, uint32_t hsn, int sp_row, bool write, const std::string& password);
  // Closes a session; the outcome is not reported.
  void EndSession(uint32_t hsn, uint32_t tsn);
  // 0 when the global range was unlocked; 1380 when the drive refused the session (wrong password), 1359
  // when it refused the Set, else the transport's code. A session the drive accepted is always ended.
  uint32_t UnlockGlobalRange(const std::string& password);

 private:
  // Sends the command (the whole zero-filled 4096-byte buffer) and, when that succeeded (*sent), waits
  // 50 ms and receives the reply into buf. 0 or the failing transfer's code.
  uint32_t Exchange(COpalCommand& cmd, std::vector<uint8_t>& buf, bool* sent);

  int last_status_;
  std::array<uint8_t, 12> tper_{};
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 28> geometry_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 12> single_user_{};
  std::array<uint8_t, 12> datastore_{};
  std::array<uint8_t, 16> opal2_{};
  uint16_t ssc_code_ = 0;
  uint32_t kernel_id_;
  std::unique_ptr<COpalInvoker> invoker_;
};

}  // namespace vorla
