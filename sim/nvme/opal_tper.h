// A minimal TCG Opal responder for an emulated NVMe controller's Security Send / Receive: Level 0
// Discovery, the session manager's StartSession on the Locking SP (Admin1 checked against the stored
// password), Set of ReadLocked / WriteLocked on the global range within a write session, and end of
// session. While the global range is read- or write-locked the controller refuses reads and writes.
//
// Written from the TCG rules with its own token reader, independent of the product's client. The drive's
// password and lock state persist in one file (owner-only) of the machine's state folder; a drive with a
// password comes up locked at power-on, as a drive with LockOnReset does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "sim/nvme/nvme_controller.h"

namespace vorla::sim {

// Behaviour knobs for tests.
struct TperOptions {
  uint16_t ssc = 0x0203;              // SSC feature reported: 0 none, 0x0100, 0x0200 or 0x0203
  bool both_opal = false;             // also report Opal SSC 1.0 (with another base ComID) after 2.0
  bool zero_first_descriptor = false; // the first descriptor has length 0
  bool oversize_descriptor = false;   // the last descriptor claims to run past the 2048 bytes
  bool hide_locking_enabled = false;  // Discovery reports Locked without Locking Enabled
  uint16_t base_comid = 0x07FE;
  uint32_t tsn = 0x1001;              // session number StartSession hands out
  bool extra_sync_params = false;     // optional named parameters after the session numbers
  bool refuse_set = false;            // every Set is refused (NOT_AUTHORIZED)
  bool no_reply = false;              // replies are never ready: receives see an empty ComPacket
};

struct TperState {
  bool provisioned = false;   // Admin1 has a password and locking is enabled
  bool read_locked = false;
  bool write_locked = false;
  bool session_open = false;
};

class OpalTper : public SecurityHook {
 public:
  static constexpr uint8_t kStatusSuccess = 0x00, kStatusNotAuthorized = 0x01, kStatusInvalidParameter = 0x0C,
                           kStatusFail = 0x3F;

  // state_path: the file the password and lock state persist in; empty keeps them in memory only.
  explicit OpalTper(std::string state_path = {});

  // Reads the state file (absent: a fresh drive). A drive with a password comes up locked. False with a
  // message when the file cannot be read.
  [[nodiscard]] bool load(std::string& error);
  // Sets Admin1's password (the derived bytes) and enables locking; the range stays as it is. False with a
  // message when the state cannot be saved.
  [[nodiscard]] bool provision(const std::vector<uint8_t>& pin, std::string& error);
  // Read- and write-locks the global range of a provisioned drive. False with a message otherwise.
  [[nodiscard]] bool lock(std::string& error);
  // Power cycle: any session ends; a provisioned drive locks.
  void power_cycle();

  TperState state() const;
  void set_options(const TperOptions& o);
  TperOptions options() const;
  // What the drive saw, in order: "start", "start refused", "set", "set refused", "end".
  std::vector<std::string> events() const;
  void clear_events();

  uint16_t security_send(uint8_t secp, uint16_t spsp, const uint8_t* data, uint32_t len) override;
  uint16_t security_recv(uint8_t secp, uint16_t spsp, uint8_t* data, uint32_t len) override;
  bool locked() override;

 private:
  void discovery(uint8_t* out, uint32_t len) REQUIRES(mu_);
  void session_manager(const std::vector<uint8_t>& payload) REQUIRES(mu_);
  void in_session(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload) REQUIRES(mu_);
  void queue_reply(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload) REQUIRES(mu_);
  [[nodiscard]] bool save(std::string& error) REQUIRES(mu_);

  const std::string path_;
  mutable platform::Mutex mu_;
  TperOptions opt_ GUARDED_BY(mu_);
  TperState st_ GUARDED_BY(mu_);
  std::vector<uint8_t> pin_ GUARDED_BY(mu_);
  uint32_t session_tsn_ GUARDED_BY(mu_) = 0;
  uint32_t session_hsn_ GUARDED_BY(mu_) = 0;
  bool session_write_ GUARDED_BY(mu_) = false;
  bool session_admin_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> pending_ GUARDED_BY(mu_);  // the reply waiting for a receive
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// The Admin1 password a drive gets for a key: PBKDF2-HMAC-SHA1 with the product's salt, iteration count
// and length. Empty when the derivation fails.
std::vector<uint8_t> sed_pin_from_password(const std::string& password);

}  // namespace vorla::sim
