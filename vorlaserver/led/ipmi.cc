// IPMI over WMI's Microsoft_IPMI class, on the platform's WMI.
#include "vorlaserver/led/ipmi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/mutex.h"
#include "platform/wmi.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/str_util.h"

namespace vorla {
namespace {

constexpr const char* kIpmiNamespace = "ROOT\\WMI";
constexpr const char* kIpmiClass = "Microsoft_IPMI";

// Either everything here is set or nothing is: open_locked sets opened last, once wmi, services
// and instance_path are all in place, and close_locked clears all four together.
struct IpmiConnection {
  std::shared_ptr<platform::Wmi> wmi;  // set while COM is initialised
  std::unique_ptr<platform::WmiConnection> services;
  std::string instance_path;           // __RelPath of the first instance
  bool opened = false;
};

// The process-wide lock of every function here (constant-initialised, so usable at any time).
platform::Mutex ipmi_mutex;

// Built on the first call and never replaced, only reset in place, so the reference stays valid;
// what it refers to may be touched only while the lock is held.
IpmiConnection& conn() REQUIRES(ipmi_mutex) {
  static IpmiConnection c;
  return c;
}

// An unlisted code gives an empty string, so the message in cmdraw_locked then shows just the
// hexadecimal number.
const char* wbem_error_name(uint32_t hr) {
  switch (hr) {
    case 0x80041001u: return "WBEM_E_FAILED";
    case 0x80041002u: return "WBEM_E_NOT_FOUND";
    case 0x80041003u: return "WBEM_E_ACCESS_DENIED";
    case 0x80041004u: return "WBEM_E_PROVIDER_FAILURE";
    case 0x80041005u: return "WBEM_E_TYPE_MISMATCH";
    case 0x80041006u: return "WBEM_E_OUT_OF_MEMORY";
    case 0x80041007u: return "WBEM_E_INVALID_CONTEXT";
    case 0x80041008u: return "WBEM_E_INVALID_PARAMETER";
    case 0x80041009u: return "WBEM_E_NOT_AVAILABLE";
    case 0x8004100Au: return "WBEM_E_CRITICAL_ERROR";
    default: return "";
  }
}

// Can be called in any state, including after a half-finished open, because each step accepts an
// empty member. The order matters: services holds COM interfaces, which must be released before
// COM is uninitialised.
void close_locked() REQUIRES(ipmi_mutex) {
  IpmiConnection& c = conn();
  c.instance_path.clear();
  c.services.reset();
  if (c.wmi) c.wmi->uninitialize();
  c.wmi.reset();
  c.opened = false;
}

// Leading digits of a word: hexadecimal after "0x", else decimal. False without a digit or past 32 bits.
bool parse_number(const std::string& w, uint32_t& out) {
  // Only a lower-case x selects hexadecimal. "0X10" is read as decimal, stops at the X and gives
  // 0.
  bool hex = w.size() >= 2 && w[0] == '0' && w[1] == 'x';
  size_t i = hex ? 2 : 0;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < w.size(); ++i, ++digits) {
    char ch = w[i];
    int d = ch >= '0' && ch <= '9'                ? ch - '0'
            : hex && ch >= 'a' && ch <= 'f'       ? ch - 'a' + 10
            : hex && ch >= 'A' && ch <= 'F'       ? ch - 'A' + 10
                                                  : -1;
    // The first character that is no digit ends the number without an error, so "12abc" gives 12.
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + uint64_t(d);
    // Tested after every digit, so v is below 2^32 before each multiplication and the 64-bit
    // arithmetic cannot overflow, however long the word is.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Catches an empty word, "six" and a bare "0x". out is written only on success.
  if (digits == 0) return false;
  out = uint32_t(v);
  return true;
}

// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Does nothing when already open. The new connection is built in the local s and moved into the
// shared state only after every step has succeeded.
int open_locked() REQUIRES(ipmi_mutex) {
  IpmiConnection& c = conn();
  if (c.opened) return 0;
  c.wmi = platform::wmi();
  // The top bit of an HRESULT marks failure. Success codes other than 0, such as S_FALSE for COM
  // already initialised on this thread, must pass and still need the matching uninitialize.
  if (c.wmi->initialize() & 0x80000000u) {
    // Dropped here rather than through close_locked, which would call uninitialize for an
    // initialisation that did not succeed.
    c.wmi.reset();
    return -1;
  }
  std::unique_ptr<platform::WmiConnection> s;
  std::vector<platform::WmiObject> objs;
  // The chain stops at the first failing step, and each step relies on the one before it: the
  // proxy exists only after connect, and the instances are asked for only once the class is found.
  bool ok = c.wmi->create_locator(&s) == 0 && s && s->connect(kIpmiNamespace) == 0 && s->set_proxy_blanket() == 0 &&
            s->get_class(kIpmiClass) == 0 && s->instances("microsoft_ipmi", &objs) == 0 && !objs.empty();
  if (ok) {
    // Methods are run on an instance path, so a first instance whose path is absent, null or empty
    // counts as a failed open.
    auto it = objs.front().find("__RelPath");
    ok = it != objs.front().end() && it->second && !it->second->empty();
    if (ok) c.instance_path = *it->second;
  }
  if (!ok) {
    // s must be released before close_locked uninitialises COM; left to the end of the scope it
    // would go after that.
    s.reset();
    close_locked();
    return -1;
  }
  c.services = std::move(s);
  c.opened = true;
  return 0;
}

// Opens the connection if needed but leaves closing to the caller. resp must have room for
// *resp_size bytes; with a capacity of 0 nothing is written to it.
int cmdraw_locked(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data, int data_size,
                  uint8_t* resp, int* resp_size, uint8_t* completion) REQUIRES(ipmi_mutex) {
  // A null data pointer is accepted only together with size 0, which is how a request without data
  // is passed.
  if (data_size < 0 || (data_size > 0 && !data) || !resp_size || *resp_size < 0 || !completion) return -1;
  if (!conn().opened) {
    if (int rc = open_locked(); rc != 0) return rc;
  }
  IpmiConnection& c = conn();
  platform::WmiParams in, out;
  in.numbers = {{"Command", cmd},
                {"NetworkFunction", netfn},
                {"Lun", lun},
                {"ResponderAddress", responder},
                {"RequestDataSize", uint32_t(data_size)}};
  in.arrays["RequestData"].assign(data, data + data_size);
  uint32_t hr = c.services->exec_method(c.instance_path, "RequestResponse", in, &out);
  if (hr != 0) {
    std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", hr, wbem_error_name(hr));
    std::fflush(stdout);
    return -1;
  }
  // Without both values the reply cannot be interpreted, so the call fails even though the method
  // itself ran.
  auto cc = out.numbers.find("CompletionCode");
  auto size = out.numbers.find("ResponseDataSize");
  if (cc == out.numbers.end() || size == out.numbers.end()) return -1;
  *completion = uint8_t(cc->second);
  // The size counts the completion code; the bytes copied are bounded by what the array really holds.
  int64_t n = std::max<int64_t>(int64_t(size->second) - 1, 0);
  // With a reported size of 12 and a 4-byte buffer, n goes from 11 to 4.
  n = std::min<int64_t>(n, *resp_size);
  auto arr = out.arrays.find("ResponseData");
  if (arr != out.arrays.end()) {
    n = std::min<int64_t>(n, std::max<int64_t>(int64_t(arr->second.size()) - 1, 0));
    // Element 0 is the completion code, so copying starts at element 1. The test on n also keeps
    // begin() + 1 away from an empty array.
    if (n > 0) std::copy_n(arr->second.begin() + 1, n, resp);
  }
  *resp_size = int(n);
  return 0;
}

}  // namespace

int ipmi_open_ms() {
  platform::MutexLock l(ipmi_mutex);
  return open_locked();
}

void ipmi_close_ms() {
  platform::MutexLock l(ipmi_mutex);
  close_locked();
}

// The answer is a snapshot: another thread may open or close the connection as soon as the lock is
// released.
bool ipmi_opened() {
  platform::MutexLock l(ipmi_mutex);
  return conn().opened;
}

// The connection stays open afterwards, so a following call reuses it until ipmi_close_ms.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t responder, uint8_t /*bus*/, const uint8_t* data,
                   int data_size, uint8_t* resp, int* resp_size, uint8_t* completion) {
  platform::MutexLock l(ipmi_mutex);
  return cmdraw_locked(cmd, netfn, lun, responder, data, data_size, resp, resp_size, completion);
}

// completion must not be null, as it is cleared before the arguments are checked; a request that
// fails before any reply therefore logs code 0 and not the caller's old value.
int ipmi_request_once(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, uint8_t* resp, int* resp_size,
                      uint8_t* completion) {
  platform::MutexLock l(ipmi_mutex);
  *completion = 0;
  // cmdraw_locked takes cmd before netfn, the reverse of this function's own order.
  int rc = cmdraw_locked(cmd, netfn, 0, kIpmiBmcAddress, data.data(), int(data.size()), resp, resp_size, completion);
  if (rc < 0 || *completion != 0)
    logger()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, unsigned(*completion));
  // Runs after failed requests too. A failed open has already cleaned up, so opened is false then.
  if (conn().opened) close_locked();
  return rc;
}

// The result is collected in a local list, so out keeps its old content when the text is rejected.
int ipmi_parse_raw_commands(const std::string& text, std::vector<IpmiRawCommand>& out) {
  std::vector<std::string> commands;
  split_string(text, "&", commands);
  std::vector<IpmiRawCommand> parsed;
  for (const auto& command : commands) {
    std::vector<std::string> words;
    split_string(command, " ", words);
    std::vector<uint32_t> nums;
    for (const auto& w : words) {
      if (w.empty() || starts_with(w, "ipmitool") || starts_with(w, "raw")) continue;
      uint32_t v = 0;
      if (!parse_number(w, v)) return -EINVAL;
      nums.push_back(v);
    }
    // An empty piece between the two characters of "&&" would be rejected here, so the parser
    // relies on split_string not delivering one.
    if (nums.size() < 2) return -EINVAL;
    IpmiRawCommand c;
    // Numbers may have 32 bits, but only the low 8 are sent: 300 is 0x12C and becomes 0x2C.
    c.netfn = uint8_t(nums[0]);
    c.cmd = uint8_t(nums[1]);
    for (size_t i = 2; i < nums.size(); ++i) c.data.push_back(uint8_t(nums[i]));
    parsed.push_back(std::move(c));
  }
  out = std::move(parsed);
  return 0;
}

// A failing command does not stop the later ones. The parser's -EINVAL means nothing was sent,
// while -EIO means at least one command failed.
int ipmi_exec_raw_commands(const std::string& text) {
  std::vector<IpmiRawCommand> commands;
  if (int rc = ipmi_parse_raw_commands(text, commands); rc != 0) return rc;
  int result = 0;
  for (const auto& c : commands) {
    uint8_t resp[256];
    // Set again for every command, because the request overwrites it with the number of bytes
    // delivered.
    int size = sizeof(resp);
    uint8_t cc = 0;
    int rc = ipmi_request_once(c.netfn, c.cmd, c.data, resp, &size, &cc);
    if (rc < 0 || cc != 0) result = -EIO;
  }
  return result;
}

// Never fails: words that are not numbers are kept as they are, so a text the parser would reject
// can still be logged.
std::string ipmi_redact_commands(const std::string& text) {
  std::vector<std::string> commands;
  split_string(text, "&", commands);
  std::string out;
  bool any_secret = false;
  for (const auto& command : commands) {
    std::vector<std::string> words;
    split_string(command, " ", words);
    std::vector<uint32_t> nums;
    std::string kept;
    bool secret = false;
    for (const auto& w : words) {
      uint32_t v = 0;
      bool number = !starts_with(w, "ipmitool") && !starts_with(w, "raw") && parse_number(w, v);
      if (number) nums.push_back(v);
      // Decided once, when the second number arrives. In "raw 0x06 0x47 0x02 0x73" that is at
      // 0x47; the two numbers after it are dropped and " ***" is appended.
      if (nums.size() == 2 && number) secret = nums[0] == 0x06 && nums[1] == 0x47;
      if (secret && number && nums.size() > 2) continue;
      kept += (kept.empty() ? "" : " ") + w;
    }
    if (secret) kept += " ***";
    any_secret = any_secret || secret;
    out += (out.empty() ? "" : " && ") + kept;
  }
  // The rebuilt text has normalised spaces and separators, so it is used only when something was
  // hidden.
  return any_secret ? out : text;
}

}  // namespace vorla
