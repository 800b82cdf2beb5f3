// WMI system facts, the processor brand string and the GPU scheduling registry value.
#include "vorlaserver/os/sysinfo.h"

#include <cstring>
#include <vector>

#include "platform/cpu.h"
#include "platform/registry.h"
#include "vorlaserver/common/log.h"

namespace vorla {
namespace {
// The result of this thread's last failed WMI step (stands for Windows' last error in the fact line).
thread_local uint32_t t_last_wmi_error = 0;

// Stores the result, 0 included, and passes it through so that a call can be wrapped inside an if
// condition. The query stops at its first failing step, so the value os_get_sysinfo() logs belongs
// to that step.
uint32_t failed(uint32_t hr) {
  t_last_wmi_error = hr;
  return hr;
}
}  // namespace

// COM must already be initialised. Each failure path undoes that once, so the caller must not
// uninitialise again after -1.
int wmi_connect(std::unique_ptr<platform::WmiConnection>& conn, const std::string& name_space) {
  auto w = platform::wmi();
  std::unique_ptr<platform::WmiConnection> c;
  // A success code without a connection object also counts as failure; the logged code is then
  // 0x0.
  if (uint32_t hr = failed(w->create_locator(&c)); hr != 0 || !c) {
    logger()->error("Failed to create IWbemLocator object. Error code = 0x{0:x}", hr);
    w->uninitialize();
    return -1;
  }
  if (uint32_t hr = failed(c->connect(name_space)); hr != 0) {
    logger()->error("Could not connect. Error code = 0x{0:x}", hr);
    // The connection has to be released before COM is uninitialised.
    c.reset();
    w->uninitialize();
    return -1;
  }
  if (uint32_t hr = failed(c->set_proxy_blanket()); hr != 0) {
    logger()->error("Could not set proxy blanket. Error code = 0x{0:x}", hr);
    c.reset();
    w->uninitialize();
    return -1;
  }
  // conn is assigned only after the last step, so on failure the caller's pointer is unchanged.
  conn = std::move(c);
  return 0;
}

int wmi_query_property(const std::string& name_space, const std::string& property, const std::string& class_name,
                       std::string& out) {
  auto w = platform::wmi();
  if (uint32_t hr = failed(w->initialize()); hr != 0) {
    logger()->error("Failed to initialize COM library. Error code = 0x{0:x}", hr);
    return -1;
  }
  if (uint32_t hr = failed(w->initialize_security()); hr != 0) {
    logger()->error("Failed to initialize security. Error code = 0x{0:x}", hr);
    w->uninitialize();
    return -1;
  }
  std::unique_ptr<platform::WmiConnection> conn;
  // No uninitialize here: wmi_connect() has already done it, and a second one would unbalance the
  // count.
  if (wmi_connect(conn, name_space) != 0) return -1;
  std::vector<platform::WmiObject> objects;
  if (uint32_t hr = failed(conn->exec_query("SELECT * FROM " + class_name, &objects)); hr != 0) {
    logger()->error("Query for operating system name failed.. Error code = 0x{0:x}", hr);
    conn.reset();
    w->uninitialize();
    return -1;
  }
  for (const auto& obj : objects) {
    auto it = obj.find(property);
    // Each object overwrites the one before, so the last wins. A missing or null property gives
    // empty text, not an error.
    out = (it != obj.end() && it->second) ? *it->second : std::string();
  }
  conn.reset();
  w->uninitialize();
  return 0;
}

int os_get_sysinfo(std::string& out, const std::string& key) {
  // The defaults serve keys without a branch below: "Name" is read as Win32_ComputerSystem.Name.
  std::string cls = "Win32_ComputerSystem", prop = key;
  if (key == "sys_vendor") {
    prop = "Manufacturer";
  } else if (key == "product_name") {
    prop = "Model";
  } else if (key == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    prop = "Version";
  } else if (key == "bios_version") {
    cls = "Win32_BIOS";
    prop = "SMBIOSBIOSVersion";
  }
  if (wmi_query_property(kWmiCimv2, prop, cls, out) != 0) {
    logger()->error("Failed to get sysinfo {} error: {}", key, t_last_wmi_error);
    return -1;
  }
  return 0;
}

void os_enable_hags(bool& changed) {
  // Set first so that the early returns below report no change.
  changed = false;
  auto reg = platform::registry();
  uint32_t value = 0;
  if (uint32_t rc = reg->get_dword(kGraphicsDriversKey, kHwSchModeValue, &value); rc != 0) {
    logger()->debug("Failed to read reg HwSchMode. rc={}", rc);
    // An unreadable or absent value counts as 0, so the function goes on to write it.
    value = 0;
  }
  if (value == 2) return;
  // The key must exist before the value can be set.
  if (uint32_t rc = reg->create_key(kGraphicsDriversKey); rc != 0) {
    logger()->error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  if (uint32_t rc = reg->set_dword(kGraphicsDriversKey, kHwSchModeValue, 2); rc != 0) {
    logger()->error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  changed = true;
}

std::string cpu_brand_string() {
  // Three leaves of 16 bytes plus one byte that stays zero, so the text ends even when all 48 are
  // used.
  char brand[49] = {};
  auto c = platform::cpu();
  for (uint32_t i = 0; i < 3; ++i) {
    platform::CpuidRegs r = c->cpuid(0x80000002u + i, 0);
    // Register order is text order. Leaf 0x80000003 (i = 1) fills bytes 16 to 31.
    uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return std::string(brand);
}

}  // namespace vorla
