// Facts of the machine: one WMI property of a ROOT\CIMV2 class, the named system facts the LED
// configuration is chosen by (maker, model, product and BIOS versions), the processor brand string, and
// the registry switch of hardware-accelerated GPU scheduling.
#pragma once

#include <memory>
#include <string>

#include "platform/wmi.h"

namespace vorla {

inline constexpr const char* kWmiCimv2 = "ROOT\\CIMV2";
inline constexpr const char* kGraphicsDriversKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
inline constexpr const char* kHwSchModeValue = "HwSchMode";

// A locator connected to the namespace with its proxy blanket set: 0, or -1 with nothing held (COM has
// then been uninitialised once).
[[nodiscard]] int wmi_connect(std::unique_ptr<platform::WmiConnection>& conn, const std::string& name_space);
// The property of the last object "SELECT * FROM <class>" returned (empty text when none): 0 or -1.
[[nodiscard]] int wmi_query_property(const std::string& name_space, const std::string& property,
                                     const std::string& class_name, std::string& out);
// "sys_vendor", "product_name", "product_version", "bios_version", or any Win32_ComputerSystem property.
[[nodiscard]] int os_get_sysinfo(std::string& out, const std::string& key);
// Makes sure HwSchMode is 2; changed is true only when this call wrote it (a restart is then needed).
void os_enable_hags(bool& changed);
// The processor brand string (CPUID 0x80000002-0x80000004) up to its first NUL.
std::string cpu_brand_string();

}  // namespace vorla
