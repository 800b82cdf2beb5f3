// Reading and writing machine.yaml, and the default machine.
#include "sim/common/machine_config.h"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/file_write.h"

namespace vorla::sim {

namespace {

// Moves a machine description between YAML text and MachineConfig. load_or_create_machine_config
// writes the default machine when the directory has no machine.yaml, then reads the file in either
// case, so defaults and edited files pass the same checks. Parsing runs in two stages: the parse_
// helpers copy the keys that are present over the struct defaults, then validate fills in derived
// NQNs and image names and refuses what does not fit together. Parser and emitter share their key
// names by spelling alone, so a new setting has to be added to both.
template <typename T>
void get(const YAML::Node& n, const char* key, T& v) {
  if (n[key]) v = n[key].as<T>();
}
// yaml-cpp reads uint8_t as a character; go through a wider type.
void get(const YAML::Node& n, const char* key, uint8_t& v) {
  // Overload resolution prefers this non-template version for a uint8_t field, so callers write
  // the same get() for all types.
  if (n[key]) v = static_cast<uint8_t>(n[key].as<unsigned>());
}

// Temperature, hours and error counts go through the template, the one-byte values through the
// uint8_t overload; neither checks a value's meaning.
void parse_smart(const YAML::Node& n, SmartValues& s) {
  get(n, "temperature_k", s.temperature_k);
  get(n, "critical_warning", s.critical_warning);
  get(n, "available_spare", s.available_spare);
  get(n, "spare_threshold", s.spare_threshold);
  get(n, "percent_used", s.percent_used);
  get(n, "power_on_hours", s.power_on_hours);
  get(n, "media_errors", s.media_errors);
}

// Each key is optional, and an absent one leaves the field at its struct default. A key not listed
// here is ignored without a message, so a misspelled key looks the same as a missing one. A value
// that does not convert throws, which parse_machine_config turns into an error.
void parse_nvme(const YAML::Node& n, NvmeControllerConfig& c) {
  get(n, "name", c.name);
  get(n, "nqn", c.nqn);
  get(n, "subnqn", c.subnqn);
  get(n, "model", c.model);
  get(n, "serial", c.serial);
  get(n, "firmware", c.firmware);
  get(n, "vid", c.vid);
  get(n, "ssvid", c.ssvid);
  get(n, "capacity", c.capacity);
  get(n, "block_size", c.block_size);
  get(n, "pci_address", c.pci_address);
  get(n, "slot_address", c.slot_address);
  get(n, "slot", c.slot);
  get(n, "numa_node", c.numa_node);
  get(n, "max_io_queues", c.max_io_queues);
  get(n, "mqes", c.mqes);
  get(n, "mdts", c.mdts);
  get(n, "dstrd", c.dstrd);
  get(n, "mpsmin", c.mpsmin);
  get(n, "timeout_ms", c.timeout_ms);
  get(n, "write_cache", c.write_cache);
  get(n, "write_cache_enabled", c.write_cache_enabled);
  get(n, "dealloc_reads_zero", c.dealloc_reads_zero);
  get(n, "sed", c.sed);
  get(n, "sgl", c.sgl);
  get(n, "driver", c.driver);
  get(n, "image", c.image);
  // Without this map the health values keep their defaults; with it, the keys it holds replace
  // them one by one.
  if (n["smart"]) parse_smart(n["smart"], c.smart);
}

// Vendor, product, serial and wwid are kept as text, so a value made of digits keeps its leading
// zeros.
void parse_scsi(const YAML::Node& n, ScsiDiskConfig& c) {
  get(n, "name", c.name);
  get(n, "vendor", c.vendor);
  get(n, "product", c.product);
  get(n, "serial", c.serial);
  get(n, "wwid", c.wwid);
  get(n, "capacity", c.capacity);
  get(n, "block_size", c.block_size);
  get(n, "numa_node", c.numa_node);
  get(n, "image", c.image);
}

void parse_block(const YAML::Node& n, BlockDiskConfig& c) {
  get(n, "name", c.name);
  get(n, "model", c.model);
  get(n, "serial", c.serial);
  get(n, "capacity", c.capacity);
  get(n, "block_size", c.block_size);
  get(n, "boot", c.boot);
  get(n, "image", c.image);
}

// The checks shared by the three kinds of drive. names is one set for the whole machine, filled
// across the calls, so an NVMe drive and a SCSI disk cannot share a name either; kind serves just
// for the message about a missing name, where there is nothing else to identify the entry by.
bool check_disk(const std::string& kind, const std::string& name, uint64_t capacity, uint32_t block_size,
                std::set<std::string>& names, std::string& error) {
  if (name.empty()) {
    error = kind + " entry without a name";
    return false;
  }
  // insert() tests and records in one step; second is false when the name was already there.
  if (!names.insert(name).second) {
    error = "duplicate drive name " + name;
    return false;
  }
  if (block_size != 512 && block_size != 4096) {
    error = fmt::format("{}: block_size must be 512 or 4096, not {}", name, block_size);
    return false;
  }
  // Relies on the block size check above, without which a size of 0 would divide by zero here. A
  // capacity of 4608 is 9 blocks of 512 but leaves 512 bytes over with 4096, so it is refused
  // there.
  if (capacity == 0 || capacity % block_size != 0) {
    error = fmt::format("{}: capacity {} is not a whole number of blocks", name, capacity);
    return false;
  }
  return true;
}

// Checks a parsed configuration and completes it, which is why cfg is not const: missing NQNs and
// image names are filled in along the way. It stops at the first problem, with cfg possibly half
// completed, so the caller has to discard it on false.
bool validate(MachineConfig& cfg, std::string& error) {
  if (cfg.processors == 0 || cfg.processors > 1024) {
    error = fmt::format("processors must be 1..1024, not {}", cfg.processors);
    return false;
  }
  if (cfg.numa_nodes == 0 || cfg.numa_nodes > 128) {
    error = fmt::format("numa_nodes must be 1..128, not {}", cfg.numa_nodes);
    return false;
  }
  std::set<std::string> names, nqns;
  for (auto& c : cfg.nvme) {
    if (!check_disk("nvme", c.name, c.capacity, c.block_size, names, error)) return false;
    // Has to come before the check below, which refuses an empty NQN. With subnqn set nothing is
    // built, so such a controller needs its nqn in the file. Two controllers with equal vid,
    // ssvid, serial and model build the same NQN and the second is refused as used twice.
    if (c.nqn.empty() && !c.subnqn) c.nqn = built_nqn(c);
    if (c.nqn.empty() || c.nqn.size() > 223 || !nqns.insert(c.nqn).second) {
      error = c.name + ": NQN missing, longer than 223 bytes, or used twice";
      return false;
    }
    if (c.driver != "outside" && c.driver != "inbox") {
      error = c.name + ": driver must be outside or inbox";
      return false;
    }
    if (c.max_io_queues == 0 || c.max_io_queues > 1024 || c.mqes < 1 || c.mqes > 65535 || c.dstrd > 8) {
      error = c.name + ": queue limits out of range";
      return false;
    }
    // Nodes count from 0: with numa_nodes 2, nodes 0 and 1 pass and 2 is refused.
    if (c.numa_node >= cfg.numa_nodes) {
      error = c.name + ": numa_node beyond numa_nodes";
      return false;
    }
    // Drive names are unique by now, so two defaulted image names cannot collide; names given in
    // the file are not compared.
    if (c.image.empty()) c.image = c.name + ".img";
  }
  for (auto& c : cfg.scsi) {
    if (!check_disk("scsi", c.name, c.capacity, c.block_size, names, error)) return false;
    if (c.image.empty()) c.image = c.name + ".img";
  }
  for (auto& c : cfg.block) {
    if (!check_disk("block", c.name, c.capacity, c.block_size, names, error)) return false;
    if (c.image.empty()) c.image = c.name + ".img";
  }
  // Runs after the three drive loops because names is complete just then; a volume may sit on a
  // drive of any kind.
  for (const auto& v : cfg.volumes) {
    if (!names.count(v.disk)) {
      error = "volume on unknown drive " + v.disk;
      return false;
    }
  }
  return true;
}

}  // namespace

// Builds the starting machine: six NVMe controllers, one SCSI disk and one boot disk. Fields not
// set here keep their struct defaults. The result is not validated here; that happens when the
// written file is read back.
MachineConfig default_machine_config() {
  MachineConfig cfg;
  // For i = 3 this gives nvme3 with 4096-byte blocks, serial OSN00001003, PCI address 0000:13:00.0
  // behind slot port 0000:00:05.0, and slot number 4. Addresses are hexadecimal, the other numbers
  // decimal.
  for (int i = 0; i < 6; ++i) {
    NvmeControllerConfig c;
    c.name = fmt::format("nvme{}", i);
    c.nqn = fmt::format("nqn.2026-01.com.ostrana:nvme:sim{:04d}", i);
    c.serial = fmt::format("OSN{:08d}", 1000 + i);
    // Even drives get 512-byte blocks and odd ones 4096, so the default machine has three of each.
    c.block_size = (i % 2 == 0) ? 512 : 4096;
    c.pci_address = fmt::format("0000:{:02x}:00.0", 0x10 + i);
    c.slot_address = fmt::format("0000:00:{:02x}.0", 0x02 + i);
    c.slot = static_cast<uint32_t>(i + 1);
    c.image = c.name + ".img";
    cfg.nvme.push_back(c);
  }
  ScsiDiskConfig s;
  s.name = "scsi0";
  s.serial = "OSS00000001";
  s.wwid = "600a0b80005ab3c40000000000000001";
  s.image = "scsi0.img";
  cfg.scsi.push_back(s);
  BlockDiskConfig b;
  b.name = "boot0";
  b.serial = "OSB00000001";
  b.boot = true;
  b.image = "boot0.img";
  cfg.block.push_back(b);
  return cfg;
}

// Parses into a local configuration and moves it to out after validation, so out is unchanged on
// failure. Conversions in the helpers may throw from any depth; the handler around the whole walk
// turns that into a false return with a message.
bool parse_machine_config(const std::string& yaml, MachineConfig& out, std::string& error) {
  MachineConfig cfg;
  try {
    YAML::Node root = YAML::Load(yaml);
    // An empty document is null and passes: no section is found and the defaults remain. A bare
    // word or a list is refused here, before it is searched by key.
    if (root && !root.IsNull() && !root.IsMap()) {
      error = "machine description is not a mapping";
      return false;
    }
    if (root["machine"]) {
      const YAML::Node m = root["machine"];
      get(m, "processors", cfg.processors);
      get(m, "numa_nodes", cfg.numa_nodes);
      get(m, "notify_delay_ms", cfg.notify_delay_ms);
      get(m, "phys_mem_size", cfg.phys_mem_size);
      get(m, "maker", cfg.facts.maker);
      get(m, "product", cfg.facts.product);
      get(m, "product_version", cfg.facts.product_version);
      get(m, "bios_version", cfg.facts.bios_version);
      get(m, "host_name", cfg.facts.host_name);
      get(m, "cpu_brand", cfg.facts.cpu_brand);
      get(m, "cpu_die", cfg.facts.cpu_die);
      get(m, "hwschmode", cfg.facts.hwschmode);
    }
    if (root["driver"]) {
      const YAML::Node d = root["driver"];
      get(d, "version", cfg.driver.version);
      get(d, "kern_pool_pages", cfg.driver.kern_pool_pages);
      get(d, "gpu_pool_pages", cfg.driver.gpu_pool_pages);
      get(d, "ready_delay_ms", cfg.driver.ready_delay_ms);
    }
    if (root["bmc"]) {
      const YAML::Node b = root["bmc"];
      get(b, "present", cfg.bmc.present);
      get(b, "generation", cfg.bmc.generation);
      get(b, "bay", cfg.bmc.bay);
    }
    // A missing list iterates zero times, so it needs no test. Each entry is parsed straight into
    // the element just appended, which keeps the order of the file.
    for (const auto& n : root["nvme"]) parse_nvme(n, cfg.nvme.emplace_back());
    for (const auto& n : root["scsi"]) parse_scsi(n, cfg.scsi.emplace_back());
    for (const auto& n : root["block"]) parse_block(n, cfg.block.emplace_back());
    for (const auto& n : root["volumes"]) {
      // The reference is good until the next emplace_back, which may move the vector's elements;
      // it is not kept past this pass.
      VolumeConfig& v = cfg.volumes.emplace_back();
      get(n, "disk", v.disk);
      get(n, "mount", v.mount);
      get(n, "lock_failures", v.lock_failures);
    }
    if (root["blockport_registry"]) {
      for (const auto& kv : root["blockport_registry"]) {
        // The names here are free, so they are taken from the file as they are; a value that is no
        // 32-bit unsigned number throws.
        cfg.blockport_registry[kv.first.as<std::string>()] = kv.second.as<uint32_t>();
      }
    }
  } catch (const YAML::Exception& e) {
    // what() of yaml-cpp carries the line and column, which lets the operator find the place in
    // the file.
    error = std::string("machine description: ") + e.what();
    return false;
  }
  if (!validate(cfg, error)) return false;
  out = std::move(cfg);
  return true;
}

// Writes each setting the parser reads, including those still at their defaults, so a fresh
// machine.yaml shows all that can be edited. The keys must match those in the get() calls: a key
// spelled differently would be written, then ignored on reading. Each BeginMap and BeginSeq needs
// its End, or the text comes out incomplete.
std::string emit_machine_config(const MachineConfig& cfg) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "machine" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "processors" << YAML::Value << cfg.processors;
  e << YAML::Key << "numa_nodes" << YAML::Value << cfg.numa_nodes;
  e << YAML::Key << "notify_delay_ms" << YAML::Value << cfg.notify_delay_ms;
  e << YAML::Key << "phys_mem_size" << YAML::Value << cfg.phys_mem_size;
  e << YAML::Key << "maker" << YAML::Value << cfg.facts.maker;
  e << YAML::Key << "product" << YAML::Value << cfg.facts.product;
  e << YAML::Key << "product_version" << YAML::Value << cfg.facts.product_version;
  e << YAML::Key << "bios_version" << YAML::Value << cfg.facts.bios_version;
  e << YAML::Key << "host_name" << YAML::Value << cfg.facts.host_name;
  e << YAML::Key << "cpu_brand" << YAML::Value << cfg.facts.cpu_brand;
  e << YAML::Key << "cpu_die" << YAML::Value << cfg.facts.cpu_die;
  e << YAML::Key << "hwschmode" << YAML::Value << cfg.facts.hwschmode;
  e << YAML::EndMap;
  e << YAML::Key << "driver" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "version" << YAML::Value << cfg.driver.version;
  e << YAML::Key << "kern_pool_pages" << YAML::Value << cfg.driver.kern_pool_pages;
  e << YAML::Key << "gpu_pool_pages" << YAML::Value << cfg.driver.gpu_pool_pages;
  e << YAML::Key << "ready_delay_ms" << YAML::Value << cfg.driver.ready_delay_ms;
  e << YAML::EndMap;
  e << YAML::Key << "bmc" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "present" << YAML::Value << cfg.bmc.present;
  e << YAML::Key << "generation" << YAML::Value << cfg.bmc.generation;
  e << YAML::Key << "bay" << YAML::Value << cfg.bmc.bay;
  e << YAML::EndMap;
  e << YAML::Key << "nvme" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : cfg.nvme) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << c.name;
    // In a configuration that went through the parser this may be a built NQN. Once written it
    // counts as given, so a later edit of the serial or model in the file no longer changes it.
    e << YAML::Key << "nqn" << YAML::Value << c.nqn;
    e << YAML::Key << "subnqn" << YAML::Value << c.subnqn;
    e << YAML::Key << "model" << YAML::Value << c.model;
    e << YAML::Key << "serial" << YAML::Value << c.serial;
    e << YAML::Key << "firmware" << YAML::Value << c.firmware;
    e << YAML::Key << "vid" << YAML::Value << c.vid;
    e << YAML::Key << "ssvid" << YAML::Value << c.ssvid;
    e << YAML::Key << "capacity" << YAML::Value << c.capacity;
    e << YAML::Key << "block_size" << YAML::Value << c.block_size;
    e << YAML::Key << "pci_address" << YAML::Value << c.pci_address;
    e << YAML::Key << "slot_address" << YAML::Value << c.slot_address;
    e << YAML::Key << "slot" << YAML::Value << c.slot;
    e << YAML::Key << "numa_node" << YAML::Value << c.numa_node;
    e << YAML::Key << "max_io_queues" << YAML::Value << c.max_io_queues;
    e << YAML::Key << "mqes" << YAML::Value << c.mqes;
    e << YAML::Key << "mdts" << YAML::Value << c.mdts;
    e << YAML::Key << "dstrd" << YAML::Value << c.dstrd;
    e << YAML::Key << "mpsmin" << YAML::Value << c.mpsmin;
    e << YAML::Key << "timeout_ms" << YAML::Value << c.timeout_ms;
    e << YAML::Key << "write_cache" << YAML::Value << c.write_cache;
    e << YAML::Key << "write_cache_enabled" << YAML::Value << c.write_cache_enabled;
    e << YAML::Key << "dealloc_reads_zero" << YAML::Value << c.dealloc_reads_zero;
    e << YAML::Key << "sed" << YAML::Value << c.sed;
    e << YAML::Key << "sgl" << YAML::Value << c.sgl;
    e << YAML::Key << "driver" << YAML::Value << c.driver;
    e << YAML::Key << "image" << YAML::Value << c.image;
    e << YAML::Key << "smart" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "temperature_k" << YAML::Value << c.smart.temperature_k;
    // yaml-cpp would write a uint8_t as a character; widening gives digits, which the uint8_t
    // get() reads back.
    e << YAML::Key << "critical_warning" << YAML::Value << unsigned(c.smart.critical_warning);
    e << YAML::Key << "available_spare" << YAML::Value << unsigned(c.smart.available_spare);
    e << YAML::Key << "spare_threshold" << YAML::Value << unsigned(c.smart.spare_threshold);
    e << YAML::Key << "percent_used" << YAML::Value << unsigned(c.smart.percent_used);
    e << YAML::Key << "power_on_hours" << YAML::Value << c.smart.power_on_hours;
    e << YAML::Key << "media_errors" << YAML::Value << c.smart.media_errors;
    e << YAML::EndMap;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "scsi" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : cfg.scsi) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << c.name;
    e << YAML::Key << "vendor" << YAML::Value << c.vendor;
    e << YAML::Key << "product" << YAML::Value << c.product;
    e << YAML::Key << "serial" << YAML::Value << c.serial;
    e << YAML::Key << "wwid" << YAML::Value << c.wwid;
    e << YAML::Key << "capacity" << YAML::Value << c.capacity;
    e << YAML::Key << "block_size" << YAML::Value << c.block_size;
    e << YAML::Key << "numa_node" << YAML::Value << c.numa_node;
    e << YAML::Key << "image" << YAML::Value << c.image;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "block" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : cfg.block) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << c.name;
    e << YAML::Key << "model" << YAML::Value << c.model;
    e << YAML::Key << "serial" << YAML::Value << c.serial;
    e << YAML::Key << "capacity" << YAML::Value << c.capacity;
    e << YAML::Key << "block_size" << YAML::Value << c.block_size;
    e << YAML::Key << "boot" << YAML::Value << c.boot;
    e << YAML::Key << "image" << YAML::Value << c.image;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "volumes" << YAML::Value << YAML::BeginSeq;
  for (const auto& v : cfg.volumes) {
    e << YAML::BeginMap;
    e << YAML::Key << "disk" << YAML::Value << v.disk;
    e << YAML::Key << "mount" << YAML::Value << v.mount;
    e << YAML::Key << "lock_failures" << YAML::Value << v.lock_failures;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "blockport_registry" << YAML::Value << YAML::BeginMap;
  for (const auto& [k, v] : cfg.blockport_registry) e << YAML::Key << k << YAML::Value << v;
  e << YAML::EndMap;
  e << YAML::EndMap;
  // The emitter leaves off the final newline, so it is added for a well-formed text file.
  return std::string(e.c_str()) + "\n";
}

// Creates the directory and a default machine.yaml when needed, then loads the file. An existing
// file is not rewritten, even when it fails to parse, so the operator's edits survive. The text
// just written is read back like any other, so a fault in the defaults would show at once.
bool load_or_create_machine_config(const std::string& dir, MachineConfig& out, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The result is not looked at: if the directory could not be made, the write or the read below
  // fails and reports it.
  fs::create_directories(dir, ec);
  fs::path p = fs::path(dir) / "machine.yaml";
  if (!fs::exists(p, ec)) {
    platform::AtomicWriteOptions options;
    options.mode = 0666;
    platform::AtomicWriteFailure failure;
    const int rc = platform::write_file_atomically(p.string(), emit_machine_config(default_machine_config()),
                                                   options, &failure);
    if (rc != 0) {
      // A failure in the rename step concerns the final path and is reported with the system's
      // error text, taken from the negated return code; for other steps the message names the file
      // that the writer reports.
      error = failure.step == "rename" ? "cannot create " + p.string() + ": " + std::strerror(-rc)
                                       : "cannot write " + failure.file;
      return false;
    }
  }
  std::ifstream f(p);
  if (!f) {
    error = "cannot read " + p.string();
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_machine_config(ss.str(), out, error);
}

// Composes the NQN of a controller that gives none of its own: a fixed prefix, both ids as four
// hexadecimal digits, then serial and model at fixed widths. With vid 0x1234, ssvid 0x5678 and
// serial "S1" it starts "nqn.2014.08.org.nvmexpress:12345678S1", followed by 18 spaces and the
// model. Spaces at the end are trimmed, those between serial and model stay.
std::string built_nqn(const NvmeControllerConfig& c) {
  auto padded = [](std::string s, size_t n) {
    // resize() pads a short text and also cuts a long one, so the model starts at the same
    // position for any serial.
    s.resize(n, ' ');
    return s;
  };
  std::string nqn = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", c.vid, c.ssvid) +
                    padded(c.serial, 20) + padded(c.model, 40);
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  return nqn;
}

// An absolute image path is used as it is; another is taken relative to the machine's directory,
// so "nvme0.img" in "/m" gives "/m/nvme0.img".
std::string image_path(const std::string& dir, const std::string& image) {
  if (!image.empty() && image[0] == '/') return image;
  return (std::filesystem::path(dir) / image).string();
}

}  // namespace vorla::sim
