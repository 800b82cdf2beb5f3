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

// ok says only that the request was understood; the outcome of the machine's call travels apart
// from it in err, 0 for success. A read on an unknown handle is therefore answered with ok true
// and err 6.
json answer(uint32_t err) { return {{"ok", true}, {"err", err}}; }

// The key is added whatever err is, so a failed call still carries it with what the caller's
// variable held: a failed open of a missing drive gives the invalid handle, a failed numa gives
// node 0. A client has to look at err before it uses the value.
json answer(uint32_t err, const char* key, json value) {
  json r = answer(err);
  r[key] = std::move(value);
  return r;
}

// A missing field reads as an empty string and goes to the machine like any other argument. A
// field that is there but is not a string makes value() throw, and serve_device_request turns that
// into a malformed-request answer.
std::string text(const json& req, const char* key) { return req.value(key, ""); }
// The default is the invalid handle rather than zero, so that an omitted field does not name an
// open handle by accident.
platform::StorageHandle handle_of(const json& req) { return req.value("handle", platform::kInvalidStorageHandle); }

// The explicit array and object make an empty result [] and an object without properties {}; a
// default json would be sent as null in both places.
json objects_json(const std::vector<platform::WmiObject>& objs) {
  json list = json::array();
  for (const auto& o : objs) {
    json jo = json::object();
    // A property without a value becomes null, which keeps it apart from one that holds an empty
    // string.
    for (const auto& [k, v] : o) jo[k] = v ? json(*v) : json(nullptr);
    list.push_back(jo);
  }
  return list;
}

// A request answered with one text value: get fills it and gives the error.
template <typename Get>
json text_value(Get get) {
  std::string value;
  // get runs here, before the function returns, which is what lets the lambdas in kOps capture m
  // and req by reference.
  uint32_t err = get(&value);
  return answer(err, "value", value);
}

// The machine fills list while the first answer is being built, and the loop runs after it. The
// array is put in first so that an unknown class GUID answers an empty list, not a missing one.
json interfaces(DeviceMachine& m, const json& req) {
  std::vector<platform::DeviceInterface> list;
  json r = answer(m.interfaces(text(req, "guid"), &list), "list", json::array());
  for (const auto& i : list) r["list"].push_back({{"path", i.path}, {"instance", i.instance_id}, {"active", i.active}});
  return r;
}

// Each entry uses the names desc and inf, the same ones install_driver reads, so a client can send
// a listed driver back as it came.
json compatible_drivers(DeviceMachine& m, const json& req) {
  std::vector<platform::DriverInfo> list;
  json r = answer(m.compatible_drivers(text(req, "instance"), &list), "list", json::array());
  for (const auto& d : list) r["list"].push_back({{"desc", d.description}, {"inf", d.inf_path}});
  return r;
}

json install_driver(DeviceMachine& m, const json& req) {
  bool reboot = false;
  uint32_t err = m.install_driver(text(req, "instance"), {text(req, "desc"), text(req, "inf")}, &reboot);
  return answer(err, "reboot", reboot);
}

json storage_open(DeviceMachine& m, const json& req) {
  platform::StorageHandle h = platform::kInvalidStorageHandle;
  uint32_t err = m.open(text(req, "path"), req.value("access", 0u), req.value("flags", 0u), &h);
  return answer(err, "handle", h);
}

// The answer is err 0 whatever the handle was: closing one that is not open is not reported to the
// client.
json storage_close(DeviceMachine& m, const json& req) {
  m.close(handle_of(req));
  return answer(0);
}

// An answer carrying a transfer's bytes.
json transferred(uint32_t err, const std::vector<uint8_t>& out, uint32_t returned) {
  json r = answer(err, "out", platform::to_hex(out.data(), out.size()));
  r["returned"] = returned;
  return r;
}

json storage_ioctl(DeviceMachine& m, const json& req) {
  const uint32_t out_len = req.value("out_len", 0u);
  std::vector<uint8_t> in;
  // The limits are checked before buf is made, because out_len comes from the client and sizes it.
  // A length of 16777216 passes and 16777217 is refused, as is input that does not decode as hex.
  // The refusal carries neither out nor returned.
  if (out_len > kMaxTransfer || !platform::from_hex(text(req, "in"), in) || in.size() > kMaxTransfer)
    return answer(platform::win32::kInvalidParameter);
  // One buffer for input and output, as the caller's may be: the larger of the two.
  std::vector<uint8_t> buf(std::max<size_t>(in.size(), out_len));
  // Bytes past the input stay zero. With one input byte ab and out_len 4, buf has max(1, 4) = 4
  // bytes, and a device that fails without writing answers ab000000.
  std::copy(in.begin(), in.end(), buf.begin());
  uint32_t returned = 0;
  uint32_t err = m.ioctl(handle_of(req), req.value("code", 0u), buf.data(), static_cast<uint32_t>(in.size()),
                         out_len ? buf.data() : nullptr, out_len, &returned);
  // buf is as long as the larger side, so with 8 bytes in and out_len 4 only the first 4 are
  // output. The min below keeps a device that reports 6 bytes for 4 bytes of room from growing the
  // answer.
  std::vector<uint8_t> out(buf.begin(), buf.begin() + out_len);
  // A failed request passes back the whole buffer (the device may have left something in it).
  if (!err) out.resize(std::min<uint32_t>(out_len, returned));
  return transferred(err, out, returned);
}

json storage_read(DeviceMachine& m, const json& req) {
  const uint32_t len = req.value("len", 0u);
  if (len > kMaxTransfer) return answer(platform::win32::kInvalidParameter);
  std::vector<uint8_t> out(len);
  uint32_t returned = 0;
  uint32_t err = m.read(handle_of(req), req.value("offset", uint64_t{0}), out.data(), len, &returned);
  // A failed read sends no bytes, unlike a failed ioctl, which passes its buffer back.
  if (err) out.clear();
  return transferred(err, out, returned);
}

json storage_write(DeviceMachine& m, const json& req) {
  std::vector<uint8_t> data;
  // Hex that does not decode, such as the single digit 0, and data over 16 MiB once decoded are
  // refused before the device is asked to write anything.
  if (!platform::from_hex(text(req, "data"), data) || data.size() > kMaxTransfer)
    return answer(platform::win32::kInvalidParameter);
  uint32_t done = 0;
  uint32_t err = m.write(handle_of(req), req.value("offset", uint64_t{0}), data.data(),
                         static_cast<uint32_t>(data.size()), &done);
  return answer(err, "returned", done);
}

json disk_image(DeviceMachine& m, const json& req) {
  std::string image;
  uint32_t err = m.disk_image(text(req, "path"), req.value("write", false), &image);
  return answer(err, "value", image);
}

json numa(DeviceMachine& m, const json& req) {
  uint16_t node = 0;
  uint32_t err = m.numa_node(handle_of(req), &node);
  return answer(err, "value", node);
}

json volumes(DeviceMachine& m, const json&) {
  std::vector<std::string> list;
  uint32_t err = m.volumes(&list);
  return answer(err, "list", list);
}

// The steps of a WMI request: each answers an HRESULT, some more.
using WmiStep = uint32_t (*)(DeviceMachine& m, const json& req, json& r);
struct WmiStepEntry {
  const char* name;
  WmiStep run;
};

uint32_t wmi_method(DeviceMachine& m, const json& req, json& r) {
  platform::WmiParams in, out;
  // Both maps are kept in named locals because items() refers to the json it was called on; a
  // temporary in the loop head could be gone before the first pass. A missing map counts as an
  // empty one.
  const json numbers = req.value("numbers", json::object()), arrays_in = req.value("arrays", json::object());
  for (const auto& [k, v] : numbers.items())
    if (v.is_number_unsigned()) in.numbers[k] = v.get<uint32_t>();
  // Only strings that decode as hex become arrays, just as only unsigned integers become numbers
  // above. Other parameters are left out without an error, so the method runs without them.
  for (const auto& [k, v] : arrays_in.items()) {
    std::vector<uint8_t> bytes;
    if (v.is_string() && platform::from_hex(v.get<std::string>(), bytes)) in.arrays[k] = std::move(bytes);
  }
  uint32_t hr = m.wmi_method_step(text(req, "ns"), text(req, "path"), text(req, "method"), in, &out);
  json arrays = json::object();
  for (const auto& [k, v] : out.arrays) arrays[k] = platform::to_hex(v.data(), v.size());
  r["numbers"] = out.numbers;
  r["arrays"] = arrays;
  return hr;
}

const WmiStepEntry kWmiSteps[] = {
    {"locator",
     [](DeviceMachine& m, const json&, json&) {
       // The connection ends with this step, since only the HRESULT goes back to the client. The
       // connect, class, instances and method steps name their namespace themselves.
       std::unique_ptr<platform::WmiConnection> c;
       return m.create_locator(&c);
     }},
    {"connect", [](DeviceMachine& m, const json& req, json&) { return m.wmi_connect_step(text(req, "ns")); }},
    {"blanket", [](DeviceMachine& m, const json&, json&) { return m.wmi_blanket_step(); }},
    {"query",
     [](DeviceMachine& m, const json& req, json& r) {
       std::vector<platform::WmiObject> objs;
       uint32_t hr = m.wmi_query_step(text(req, "query"), &objs);
       r["objects"] = objects_json(objs);
       return hr;
     }},
    {"class",
     [](DeviceMachine& m, const json& req, json&) { return m.wmi_class_step(text(req, "ns"), text(req, "class")); }},
    {"instances",
     [](DeviceMachine& m, const json& req, json& r) {
       std::vector<platform::WmiObject> objs;
       uint32_t hr = m.wmi_instances_step(text(req, "ns"), text(req, "class"), &objs);
       r["objects"] = objects_json(objs);
       return hr;
     }},
    {"method", wmi_method},
};

// A WMI answer carries hr in place of err, next to the fields its step put into r. An unknown step
// is still ok true with a failing hr, whereas an unknown op is ok false.
json wmi(DeviceMachine& m, const json& req) {
  const std::string step = text(req, "step");
  json r = {{"ok", true}};
  uint32_t hr = platform::kWbemEFailed;  // an unknown step
  for (const auto& s : kWmiSteps) {
    if (step == s.name) hr = s.run(m, req, r);
  }
  r["hr"] = hr;
  return r;
}

json reg_get(DeviceMachine& m, const json& req) {
  uint32_t data = 0;
  uint32_t err = m.get_dword(text(req, "key"), text(req, "value"), &data);
  return answer(err, "data", data);
}

json cpuid(DeviceMachine& m, const json& req) {
  platform::CpuidRegs regs = m.cpuid(req.value("leaf", 0u), req.value("subleaf", 0u));
  return {{"ok", true}, {"eax", regs.eax}, {"ebx", regs.ebx}, {"ecx", regs.ecx}, {"edx", regs.edx}};
}

// Every "dev" request, by its "op".
using Op = json (*)(DeviceMachine& m, const json& req);
struct OpEntry {
  const char* name;
  Op run;
};

const OpEntry kOps[] = {
    {"interfaces", interfaces},
    {"interface_device",
     [](DeviceMachine& m, const json& req) {
       return text_value([&](std::string* v) { return m.interface_device(text(req, "path"), v); });
     }},
    {"property",
     [](DeviceMachine& m, const json& req) {
       return text_value([&](std::string* v) {
         return m.property(text(req, "instance"), static_cast<platform::DevProperty>(req.value("key", 0)), v);
       });
     }},
    {"windows_directory",
     [](DeviceMachine& m, const json& req) {
       return text_value([&](std::string* v) { return m.windows_directory(v); });
     }},
    {"volume_path_name",
     [](DeviceMachine& m, const json& req) {
       return text_value([&](std::string* v) { return m.volume_path_name(text(req, "path"), v); });
     }},
    {"volume_name_for_mount_point",
     [](DeviceMachine& m, const json& req) {
       return text_value([&](std::string* v) { return m.volume_name_for_mount_point(text(req, "path"), v); });
     }},
    {"open_device", [](DeviceMachine& m, const json& req) { return answer(m.open_device(text(req, "instance"))); }},
    {"compatible_drivers", compatible_drivers},
    {"install_driver", install_driver},
    {"open", storage_open},
    {"close", storage_close},
    {"ioctl", storage_ioctl},
    {"read", storage_read},
    {"write", storage_write},
    {"disk_image", disk_image},
    {"numa", numa},
    {"volumes", volumes},
    {"logical_drives", [](DeviceMachine& m, const json&) { return answer(0, "value", m.logical_drives()); }},
    {"wmi", wmi},
    {"reg_get", reg_get},
    {"reg_create", [](DeviceMachine& m, const json& req) { return answer(m.create_key(text(req, "key"))); }},
    {"reg_set",
     [](DeviceMachine& m, const json& req) {
       return answer(m.set_dword(text(req, "key"), text(req, "value"), req.value("data", 0u)));
     }},
    {"cpuid", cpuid},
};

// Names are compared exactly, so a missing op, read as an empty string, matches no entry and gets
// the unknown-request answer. An op that is not a string throws here.
json serve(DeviceMachine& m, const json& req) {
  const std::string op = req.value("op", "");
  for (const auto& o : kOps) {
    if (op == o.name) return o.run(m, req);
  }
  return {{"ok", false}, {"error", "unknown device request " + op}};
}

}  // namespace

bool serve_device_request(DeviceMachine& m, const json& req, json& resp) {
  // The checks run in this order because indexing a value that is not an object would throw
  // outside the try block. On false resp is left untouched for the next handler.
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string() || req["cmd"] != "dev") return false;
  try {
    // resp is assigned only after serve has returned, so a bad field found halfway leaves no
    // partial answer in it. Exceptions that are not JSON errors pass through to the caller.
    resp = serve(m, req);
  } catch (const json::exception& e) {
    resp = {{"ok", false}, {"error", std::string("malformed device request: ") + e.what()}};
  }
  return true;
}

}  // namespace vorla::sim
