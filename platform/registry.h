// The registry values the system reads and writes, under HKEY_LOCAL_MACHINE. Results are Win32 error
// numbers (0 success, kFileNotFound for a missing key or value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorla::platform {

class Registry {
 public:
  virtual ~Registry() = default;
  // RegGetValue(REG_DWORD) of key\value ("SYSTEM\CurrentControlSet\Control\GraphicsDrivers", "HwSchMode").
  virtual uint32_t get_dword(const std::string& key, const std::string& value, uint32_t* out) = 0;
  // RegCreateKeyEx (non-volatile, set-value access): creates the key when missing.
  virtual uint32_t create_key(const std::string& key) = 0;
  // RegSetValueEx(REG_DWORD) on an existing key.
  virtual uint32_t set_dword(const std::string& key, const std::string& value, uint32_t data) = 0;
};

// The process-wide registry. Never null: an installed one, else the machine of $VORLA_SIM (with no machine
// running, values are missing and writes are refused).
std::shared_ptr<Registry> registry();
void set_registry(std::shared_ptr<Registry> r);

}  // namespace vorla::platform
