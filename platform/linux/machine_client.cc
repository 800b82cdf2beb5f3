// Client of a simulated machine's device services over its socket (JSON requests of the console channel).
#include "platform/machine_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"
#include "platform/win32_error.h"

namespace vorla::platform {

using json = nlohmann::json;

// Two lowercase digits per byte, high half first: 0x3f gives '3' and 'f'. With n == 0 the data
// pointer is never read, so it may be null.
std::string to_hex(const void* data, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(n * 2, '0');
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

// Accepts both letter cases; empty text succeeds with no bytes. Use the output only on true: an
// odd length leaves it as it was, but a bad digit is found after it has been resized and partly
// filled.
bool from_hex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Keeps just a copy of the path. Each request opens its own connection, sends one frame, reads one
// and closes, so no connection state survives between calls.
MachineTransport socket_machine_transport(const std::string& socket_path) {
  return [socket_path](const std::string& request, std::string& response) {
    sockaddr_un addr{};
    // The path and its terminator must both fit, hence >=. Checking before the socket is opened
    // leaves nothing to close on this return.
    if (socket_path.size() >= sizeof(addr.sun_path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // From here on failures are collected in ok rather than returned, so that the descriptor is
    // closed on each path.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (ok) {
      wire::Writer w(wire::kCtlReq);
      w.text(request);
      // Short-circuits: nothing is read unless the request was written, and a frame of another
      // type counts as failure.
      ok = wire::write_frame(fd, w.frame()) && wire::read_frame(fd, type, body) && type == wire::kCtlResp;
    }
    ::close(fd);
    if (!ok) return false;
    wire::Reader rd(body.data(), body.size());
    // Assigned even if the frame is malformed; the return value tells whether the text may be
    // used.
    response = rd.text();
    return rd.ok();
  };
}

namespace {

// One request; an unreachable machine or a refused request answers null.
class Channel {
 public:
  explicit Channel(MachineTransport t) : t_(std::move(t)) {}
  json call(json req) {
    // The request is taken by value because this field is added to it; the "op" set by the caller
    // selects the service.
    req["cmd"] = "dev";
    std::string text;
    // An empty transport is treated like an unreachable machine, so callers need not check for
    // one.
    if (!t_ || !t_(req.dump(), text)) return nullptr;
    // Parses without exceptions: bad JSON comes back as a discarded value. An answer without "ok"
    // counts as refused.
    json resp = json::parse(text, nullptr, false);
    if (resp.is_discarded() || !resp.value("ok", false)) return nullptr;
    return resp;
  }

 private:
  MachineTransport t_;
};

// Zero is success, and it has to be stated: an answer without "err" becomes kGenFailure. Callers
// choose the code that stands for a null answer, so that a lost machine looks like an ordinary
// failure of that call.
uint32_t err_of(const json& r, uint32_t unreachable = win32::kDeviceNotConnected) {
  return r.is_null() ? unreachable : r.value("err", win32::kGenFailure);
}

// Turns each call into one request on the shared channel. Apart from the list in interfaces(),
// output parameters are written only when the error is 0.
class RemoteDeviceTree : public DeviceTree {
 public:
  explicit RemoteDeviceTree(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  uint32_t interfaces(const std::string& guid, std::vector<DeviceInterface>* out) override {
    // Cleared before the request, so that without a machine the caller sees success with an empty
    // list.
    out->clear();
    json r = ch_->call({{"op", "interfaces"}, {"guid", guid}});
    if (r.is_null()) return 0;  // no machine: no devices
    for (const auto& i : r.value("list", json::array()))
      out->push_back({i.value("path", ""), i.value("instance", ""), i.value("active", true)});
    return err_of(r);
  }
  uint32_t interface_device(const std::string& path, std::string* instance) override {
    json r = ch_->call({{"op", "interface_device"}, {"path", path}});
    if (err_of(r, win32::kFileNotFound) == 0) *instance = r.value("value", "");
    return err_of(r, win32::kFileNotFound);
  }
  uint32_t open_device(const std::string& instance) override {
    return err_of(ch_->call({{"op", "open_device"}, {"instance", instance}}), win32::kNoSuchDevinst);
  }
  uint32_t property(const std::string& instance, DevProperty key, std::string* out) override {
    // The property travels as the number of its enumerator, so renumbering DevProperty changes
    // what is asked for.
    json r = ch_->call({{"op", "property"}, {"instance", instance}, {"key", static_cast<int>(key)}});
    if (err_of(r, win32::kNotFound) == 0) *out = r.value("value", "");
    return err_of(r, win32::kNotFound);
  }
  uint32_t compatible_drivers(const std::string& instance, std::vector<DriverInfo>* out) override {
    json r = ch_->call({{"op", "compatible_drivers"}, {"instance", instance}});
    // This test looks only for zero, so the default code for a null answer will do; the return
    // below substitutes kNoSuchDevinst.
    if (err_of(r) == 0) {
      out->clear();
      for (const auto& d : r.value("list", json::array())) out->push_back({d.value("desc", ""), d.value("inf", "")});
    }
    return err_of(r, win32::kNoSuchDevinst);
  }
  uint32_t install_driver(const std::string& instance, const DriverInfo& d, bool* reboot) override {
    json r = ch_->call({{"op", "install_driver"}, {"instance", instance}, {"desc", d.description}, {"inf", d.inf_path}});
    if (err_of(r) == 0) *reboot = r.value("reboot", false);
    return err_of(r, win32::kNoSuchDevinst);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Forwards storage calls by handle; the handles are the machine's own and are passed back as
// received. Bytes travel as hex text in both directions.
class RemoteStorage : public Storage {
 public:
  explicit RemoteStorage(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  uint32_t open(const std::string& path, uint32_t access, uint32_t flags, StorageHandle* out) override {
    json r = ch_->call({{"op", "open"}, {"path", path}, {"access", access}, {"flags", flags}});
    // An answer that reports success but carries no handle yields the invalid handle rather than
    // an unset one.
    if (err_of(r, win32::kFileNotFound) == 0) *out = r.value("handle", kInvalidStorageHandle);
    return err_of(r, win32::kFileNotFound);
  }
  void close(StorageHandle h) override { ch_->call({{"op", "close"}, {"handle", h}}); }
  uint32_t ioctl(StorageHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                 uint32_t* returned) override {
    // A null input is sent as empty hex whatever in_len says, so it is never read.
    json r = ch_->call({{"op", "ioctl"}, {"handle", h}, {"code", code}, {"in", to_hex(in, in ? in_len : 0)},
                        {"out_len", out_len}});
    return take_output(r, out, out_len, returned);
  }
  uint32_t read(StorageHandle h, uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
    json r = ch_->call({{"op", "read"}, {"handle", h}, {"offset", offset}, {"len", len}});
    return take_output(r, buf, len, done);
  }
  uint32_t write(StorageHandle h, uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
    json r = ch_->call({{"op", "write"}, {"handle", h}, {"offset", offset}, {"data", to_hex(buf, len)}});
    // On failure *done keeps its old value, unlike read(), where take_output sets it to 0 first.
    if (err_of(r) == 0 && done) *done = r.value("returned", 0u);
    return err_of(r);
  }
  uint32_t numa_node(StorageHandle h, uint16_t* node) override {
    json r = ch_->call({{"op", "numa"}, {"handle", h}});
    if (err_of(r) == 0) *node = r.value("value", uint16_t{0});
    return err_of(r);
  }
  uint32_t volumes(std::vector<std::string>* out) override {
    out->clear();
    json r = ch_->call({{"op", "volumes"}});
    // A null answer is replaced by an empty array first, because value() throws on anything but an
    // object.
    for (const auto& v : r.is_null() ? json::array() : r.value("list", json::array())) out->push_back(v);
    // An unreachable machine looks like an enumeration that has already reached its end.
    return r.is_null() ? win32::kNoMoreItems : err_of(r);
  }
  uint32_t windows_directory(std::string* out) override { return text_op({{"op", "windows_directory"}}, out); }
  uint32_t volume_path_name(const std::string& path, std::string* out) override {
    return text_op({{"op", "volume_path_name"}, {"path", path}}, out);
  }
  uint32_t volume_name_for_mount_point(const std::string& mount, std::string* out) override {
    return text_op({{"op", "volume_name_for_mount_point"}, {"path", mount}}, out);
  }
  // There is no error code to return here, so a failed request reads as no drives.
  uint32_t logical_drives() override {
    json r = ch_->call({{"op", "logical_drives"}});
    return r.is_null() ? 0 : r.value("value", 0u);
  }

 private:
  uint32_t text_op(const json& req, std::string* out) {
    json r = ch_->call(req);
    if (err_of(r, win32::kFileNotFound) == 0) *out = r.value("value", "");
    return err_of(r, win32::kFileNotFound);
  }
  // Copies the answer's bytes (also those of a failed request: the caller's buffer holds what the
  // device left).
  uint32_t take_output(const json& r, void* out, uint32_t out_len, uint32_t* returned) {
    // Set first, so that the early returns below leave a count of 0 instead of an old one.
    if (returned) *returned = 0;
    if (r.is_null()) return win32::kDeviceNotConnected;
    std::vector<uint8_t> bytes;
    if (!from_hex(r.value("out", ""), bytes)) return win32::kGenFailure;
    // Never copies past the caller's buffer: 10 bytes for an out_len of 4 copy 4, and a null
    // buffer copies none. The count reported below is taken from the answer, not from this length.
    size_t n = std::min<size_t>(bytes.size(), out ? out_len : 0);
    if (n) std::memcpy(out, bytes.data(), n);
    if (returned) *returned = r.value("returned", 0u);
    return err_of(r);
  }
  std::shared_ptr<Channel> ch_;
};

// Setup and teardown succeed locally without a request; the machine is first asked when a locator
// is created.
class RemoteWmi : public Wmi {
 public:
  explicit RemoteWmi(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  uint32_t initialize() override { return 0; }
  uint32_t initialize_security() override { return 0; }
  void uninitialize() override {}
  uint32_t create_locator(std::unique_ptr<WmiConnection>* out) override;

 private:
  std::shared_ptr<Channel> ch_;
};

class RemoteWmiConnection : public WmiConnection {
 public:
  explicit RemoteWmiConnection(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  uint32_t connect(const std::string& ns) override {
    // Remembered because later requests carry the namespace themselves, so connect() has to come
    // before queries, class lookups and methods.
    ns_ = ns;
    return hr(ch_->call({{"op", "wmi"}, {"step", "connect"}, {"ns", ns}}));
  }
  uint32_t set_proxy_blanket() override { return hr(ch_->call({{"op", "wmi"}, {"step", "blanket"}})); }
  uint32_t exec_query(const std::string& query, std::vector<WmiObject>* out) override {
    json r = ch_->call({{"op", "wmi"}, {"step", "query"}, {"ns", ns_}, {"query", query}});
    if (hr(r) == 0) {
      out->clear();
      for (const auto& o : r.value("objects", json::array())) {
        WmiObject obj;
        // Values that are not strings, JSON null and numbers alike, become an empty optional; the
        // property name is kept, so a caller can tell it from a missing property.
        for (const auto& [k, v] : o.items()) obj[k] = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
        out->push_back(std::move(obj));
      }
    }
    return hr(r);
  }
  uint32_t get_class(const std::string& class_name) override {
    return hr(ch_->call({{"op", "wmi"}, {"step", "class"}, {"ns", ns_}, {"class", class_name}}));
  }
  // Converts objects as exec_query() does, but selects them by class name. The caller's list is
  // replaced only on success.
  uint32_t instances(const std::string& class_name, std::vector<WmiObject>* out) override {
    json r = ch_->call({{"op", "wmi"}, {"step", "instances"}, {"ns", ns_}, {"class", class_name}});
    if (hr(r) == 0) {
      out->clear();
      for (const auto& o : r.value("objects", json::array())) {
        WmiObject obj;
        for (const auto& [k, v] : o.items()) obj[k] = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
        out->push_back(std::move(obj));
      }
    }
    return hr(r);
  }
  uint32_t exec_method(const std::string& object_path, const std::string& method, const WmiParams& in,
                       WmiParams* out) override {
    // JSON has no byte strings, so arrays are sent as hex, while the numbers go as they are.
    json arrays = json::object();
    for (const auto& [k, v] : in.arrays) arrays[k] = to_hex(v.data(), v.size());
    json r = ch_->call({{"op", "wmi"}, {"step", "method"}, {"ns", ns_}, {"path", object_path}, {"method", method},
                        {"numbers", in.numbers}, {"arrays", arrays}});
    if (hr(r) != 0) return hr(r);
    out->numbers.clear();
    out->arrays.clear();
    // Copied into named values because value() returns a temporary, and items() keeps a reference
    // to its object that would dangle in the loops below.
    const json numbers = r.value("numbers", json::object()), arrays_out = r.value("arrays", json::object());
    for (const auto& [k, v] : numbers.items())
      if (v.is_number_unsigned()) out->numbers[k] = v.get<uint32_t>();
    for (const auto& [k, v] : arrays_out.items()) {
      std::vector<uint8_t> bytes;
      // An entry that is not valid hex is left out while the method still reports success, as are
      // numbers that are not unsigned; callers must check that the entry they need is there.
      if (v.is_string() && from_hex(v.get<std::string>(), bytes)) out->arrays[k] = std::move(bytes);
    }
    return 0;
  }

 private:
  // WMI answers carry their result in "hr", not "err". A null answer and a missing field both
  // count as kWbemEFailed, so success must be stated.
  static uint32_t hr(const json& r) { return r.is_null() ? kWbemEFailed : r.value("hr", kWbemEFailed); }
  std::shared_ptr<Channel> ch_;
  std::string ns_;
};

// Defined here because it needs the complete RemoteWmiConnection. The new connection shares the
// channel, and *out is written only on success.
uint32_t RemoteWmi::create_locator(std::unique_ptr<WmiConnection>* out) {
  json r = ch_->call({{"op", "wmi"}, {"step", "locator"}});
  uint32_t hr = r.is_null() ? 0x80040154u : r.value("hr", kWbemEFailed);  // not registered: no machine
  if (hr == 0) *out = std::make_unique<RemoteWmiConnection>(ch_);
  return hr;
}

// Without a machine, reads report that the value is not found and writes that access is denied, so
// callers meet familiar registry errors.
class RemoteRegistry : public Registry {
 public:
  explicit RemoteRegistry(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  uint32_t get_dword(const std::string& key, const std::string& value, uint32_t* out) override {
    json r = ch_->call({{"op", "reg_get"}, {"key", key}, {"value", value}});
    if (err_of(r, win32::kFileNotFound) == 0) *out = r.value("data", 0u);
    return err_of(r, win32::kFileNotFound);
  }
  uint32_t create_key(const std::string& key) override {
    return err_of(ch_->call({{"op", "reg_create"}, {"key", key}}), win32::kAccessDenied);
  }
  uint32_t set_dword(const std::string& key, const std::string& value, uint32_t data) override {
    return err_of(ch_->call({{"op", "reg_set"}, {"key", key}, {"value", value}, {"data", data}}), win32::kAccessDenied);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Without a machine, the host's own processor answers.
CpuidRegs host_cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The call returns 0 for a leaf the processor does not support, and the registers then keep
  // their defaults, as they do on other architectures.
  if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) r = {a, b, c, d};
#endif
  return r;
}

class RemoteCpu : public Cpu {
 public:
  explicit RemoteCpu(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) override {
    json r = ch_->call({{"op", "cpuid"}, {"leaf", leaf}, {"subleaf", subleaf}});
    // The channel answers null for a refused request too, so that also falls back to the host's
    // processor.
    if (r.is_null()) return host_cpuid(leaf, subleaf);
    return {r.value("eax", 0u), r.value("ebx", 0u), r.value("ecx", 0u), r.value("edx", 0u)};
  }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace

// The five services share one channel and thereby one transport; each holds a reference, so any of
// them can be kept after the rest are gone. An empty transport is accepted and gives services that
// behave as if the machine were unreachable.
RemoteMachine make_remote_machine(MachineTransport transport) {
  auto ch = std::make_shared<Channel>(std::move(transport));
  return {std::make_shared<RemoteDeviceTree>(ch), std::make_shared<RemoteStorage>(ch), std::make_shared<RemoteWmi>(ch),
          std::make_shared<RemoteRegistry>(ch), std::make_shared<RemoteCpu>(ch)};
}

}  // namespace vorla::platform
