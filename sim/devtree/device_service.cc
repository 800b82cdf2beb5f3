// The "dev" requests of the console channel, answered by a DeviceMachine.
#include "sim/devtree/device_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/machine_client.h"
#include "platform/win32_error.h"
#include "sim/devtree/device_machine.h"

namespace vorla::sim {

using json = nlohmann::json;

namespace {

// Largest transfer one request may carry (the console channel's frames are bounded too).
constexpr uint32_t kMaxTransfer = 16u << 20;

json answer(uint32_t err) { return {{"ok", true}, {"err", err}}; }

json serve(DeviceMachine& m, const json& req) {
  const std::string op = req.value("op", "");
  if (op == "interfaces") {
    std::vector<platform::DeviceInterface> list;
    json r = answer(m.interfaces(req.value("guid", ""), &list));
    r["list"] = json::array();
    for (const auto& i : list) r["list"].push_back({{"path", i.path}, {"instance", i.instance_id}, {"active", i.active}});
    return r;
  }
  if (op == "interface_device" || op == "property" || op == "windows_directory" || op == "volume_path_name" ||
      op == "volume_name_for_mount_point") {
    std::string value;
    uint32_t err = 0;
    if (op == "interface_device") err = m.interface_device(req.value("path", ""), &value);
    if (op == "property")
      err = m.property(req.value("instance", ""), static_cast<platform::DevProperty>(req.value("key", 0)), &value);
    if (op == "windows_directory") err = m.windows_directory(&value);
    if (op == "volume_path_name") err = m.volume_path_name(req.value("path", ""), &value);
    if (op == "volume_name_for_mount_point") err = m.volume_name_for_mount_point(req.value("path", ""), &value);
    json r = answer(err);
    r["value"] = value;
    return r;
  }
  if (op == "open_device") return answer(m.open_device(req.value("instance", "")));
  if (op == "compatible_drivers") {
    std::vector<platform::DriverInfo> list;
    json r = answer(m.compatible_drivers(req.value("instance", ""), &list));
    r["list"] = json::array();
    for (const auto& d : list) r["list"].push_back({{"desc", d.description}, {"inf", d.inf_path}});
    return r;
  }
  if (op == "install_driver") {
    bool reboot = false;
    json r = answer(m.install_driver(req.value("instance", ""), {req.value("desc", ""), req.value("inf", "")}, &reboot));
    r["reboot"] = reboot;
    return r;
  }
  if (op == "open") {
    platform::StorageHandle h = platform::kInvalidStorageHandle;
    json r = answer(m.open(req.value("path", ""), req.value("access", 0u), req.value("flags", 0u), &h));
    r["handle"] = h;
    return r;
  }
  if (op == "close") {
    m.close(req.value("handle", platform::kInvalidStorageHandle));
    return answer(0);
  }
  if (op == "ioctl" || op == "read") {
    uint32_t out_len = req.value(op == "ioctl" ? "out_len" : "len", 0u);
    if (out_len > kMaxTransfer) return answer(platform::win32::kInvalidParameter);
    std::vector<uint8_t> in, out(out_len);
    uint32_t returned = 0, err = 0;
    auto h = req.value("handle", platform::kInvalidStorageHandle);
    if (op == "ioctl") {
      if (!platform::from_hex(req.value("in", ""), in) || in.size() > kMaxTransfer)
        return answer(platform::win32::kInvalidParameter);
      // One buffer for input and output, as the caller's may be: the larger of the two.
      std::vector<uint8_t> buf(std::max(in.size(), out.size()));
      std::copy(in.begin(), in.end(), buf.begin());
      err = m.ioctl(h, req.value("code", 0u), buf.data(), static_cast<uint32_t>(in.size()), out_len ? buf.data() : nullptr,
                    out_len, &returned);
      out.assign(buf.begin(), buf.begin() + out_len);
      // A failed request passes back the whole buffer (the device may have left something in it).
      if (!err) out.resize(std::min<uint32_t>(out_len, returned));
    } else {
      err = m.read(h, req.value("offset", uint64_t{0}), out.data(), out_len, &returned);
      if (err) out.clear();
    }
    json r = answer(err);
    r["out"] = platform::to_hex(out.data(), out.size());
    r["returned"] = returned;
    return r;
  }
  if (op == "write") {
    std::vector<uint8_t> data;
    if (!platform::from_hex(req.value("data", ""), data) || data.size() > kMaxTransfer)
      return answer(platform::win32::kInvalidParameter);
    uint32_t done = 0;
    json r = answer(m.write(req.value("handle", platform::kInvalidStorageHandle), req.value("offset", uint64_t{0}),
                            data.data(), static_cast<uint32_t>(data.size()), &done));
    r["returned"] = done;
    return r;
  }
  if (op == "disk_image") {
    std::string image;
    json r = answer(m.disk_image(req.value("path", ""), req.value("write", false), &image));
    r["value"] = image;
    return r;
  }
  if (op == "numa") {
    uint16_t node = 0;
    json r = answer(m.numa_node(req.value("handle", platform::kInvalidStorageHandle), &node));
    r["value"] = node;
    return r;
  }
  if (op == "volumes") {
    std::vector<std::string> list;
    json r = answer(m.volumes(&list));
    r["list"] = list;
    return r;
  }
  if (op == "logical_drives") {
    json r = answer(0);
    r["value"] = m.logical_drives();
    return r;
  }
  if (op == "wmi") {
    const std::string step = req.value("step", "");
    uint32_t hr = platform::kWbemEFailed;
    json r = {{"ok", true}};
    if (step == "locator") {
      std::unique_ptr<platform::WmiConnection> c;
      hr = m.create_locator(&c);
    } else if (step == "connect") {
      hr = m.wmi_connect_step(req.value("ns", ""));
    } else if (step == "blanket") {
      hr = m.wmi_blanket_step();
    } else if (step == "query") {
      std::vector<platform::WmiObject> objs;
      hr = m.wmi_query_step(req.value("query", ""), &objs);
      r["objects"] = json::array();
      for (const auto& o : objs) {
        json jo = json::object();
        for (const auto& [k, v] : o) jo[k] = v ? json(*v) : json(nullptr);
        r["objects"].push_back(jo);
      }
    } else if (step == "class") {
      hr = m.wmi_class_step(req.value("ns", ""), req.value("class", ""));
    } else if (step == "instances") {
      std::vector<platform::WmiObject> objs;
      hr = m.wmi_instances_step(req.value("ns", ""), req.value("class", ""), &objs);
      r["objects"] = json::array();
      for (const auto& o : objs) {
        json jo = json::object();
        for (const auto& [k, v] : o) jo[k] = v ? json(*v) : json(nullptr);
        r["objects"].push_back(jo);
      }
    } else if (step == "method") {
      platform::WmiParams in, out;
      const json numbers = req.value("numbers", json::object()), arrays_in = req.value("arrays", json::object());
      for (const auto& [k, v] : numbers.items())
        if (v.is_number_unsigned()) in.numbers[k] = v.get<uint32_t>();
      for (const auto& [k, v] : arrays_in.items()) {
        std::vector<uint8_t> bytes;
        if (v.is_string() && platform::from_hex(v.get<std::string>(), bytes)) in.arrays[k] = std::move(bytes);
      }
      hr = m.wmi_method_step(req.value("ns", ""), req.value("path", ""), req.value("method", ""), in, &out);
      json arrays = json::object();
      for (const auto& [k, v] : out.arrays) arrays[k] = platform::to_hex(v.data(), v.size());
      r["numbers"] = out.numbers;
      r["arrays"] = arrays;
    }
    r["hr"] = hr;
    return r;
  }
  if (op == "reg_get") {
    uint32_t data = 0;
    json r = answer(m.get_dword(req.value("key", ""), req.value("value", ""), &data));
    r["data"] = data;
    return r;
  }
  if (op == "reg_create") return answer(m.create_key(req.value("key", "")));
  if (op == "reg_set") return answer(m.set_dword(req.value("key", ""), req.value("value", ""), req.value("data", 0u)));
  if (op == "cpuid") {
    platform::CpuidRegs regs = m.cpuid(req.value("leaf", 0u), req.value("subleaf", 0u));
    return {{"ok", true}, {"eax", regs.eax}, {"ebx", regs.ebx}, {"ecx", regs.ecx}, {"edx", regs.edx}};
  }
  return {{"ok", false}, {"error", "unknown device request " + op}};
}

}  // namespace

bool serve_device_request(DeviceMachine& m, const json& req, json& resp) {
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string() || req["cmd"] != "dev") return false;
  try {
    resp = serve(m, req);
  } catch (const json::exception& e) {
    resp = {{"ok", false}, {"error", std::string("malformed device request: ") + e.what()}};
  }
  return true;
}

}  // namespace vorla::sim
