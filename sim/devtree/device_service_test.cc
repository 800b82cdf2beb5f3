// The device requests of the console channel: each answer as a client reads it, edge cases included.
#include "sim/devtree/device_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/sim/scoped_device_machine.h"

namespace vorla::sim {
namespace {

using json = nlohmann::json;

// The one volume sits on the SCSI disk as D:, which is what the volume cases below rest on:
// volume_path_name cuts D:\x to D:\, and logical_drives answers 8, bit 3 with A as bit 0.
constexpr const char* kMachine = R"(
nvme:
  - {name: nvme0, nqn: "nqn.t:0", pci_address: "0000:3b:00.0", driver: inbox}
scsi:
  - {name: scsi0, wwid: "600a0b80005ab3c40000000000000009"}
volumes:
  - {disk: scsi0, mount: "D:\\"}
)";

// For requests the service has to take: a false return fails the test and prints the request, but
// the answer is still handed back for the comparison.
json ask(DeviceMachine& m, const std::string& text) {
  json resp;
  EXPECT_TRUE(serve_device_request(m, json::parse(text), resp)) << text;
  return resp;
}

// The cases run in order on one machine and build on each other: reg_create makes the key, reg_set
// stores 7 in it and reg_get reads the 7 back. Moving one of them ahead of the case it needs
// changes its answer.
TEST(DeviceService, AnswersEachRequestAndRefusesWhatItCannotTake) {
  ScopedDeviceMachine m(kMachine);
  struct Case {
    const char* request;
    const char* answer;
  };
  // Answers are compared as parsed JSON, so key order does not matter but a missing or additional
  // key fails. The lengths of 16777217 are one byte over the 16 MiB limit. The failed ioctl gives
  // back four zero bytes, its whole output room, where the failed read gives none.
  const Case cases[] = {
      {R"({"cmd": "dev", "op": "nope"})", R"({"error":"unknown device request nope","ok":false})"},
      {R"({"cmd": "dev"})", R"({"error":"unknown device request ","ok":false})"},
      {R"({"cmd": "dev", "op": "ioctl", "handle": 1, "out_len": 16777217})", R"({"err":87,"ok":true})"},
      {R"({"cmd": "dev", "op": "ioctl", "handle": 1, "in": "zz"})", R"({"err":87,"ok":true})"},
      {R"({"cmd": "dev", "op": "read", "handle": 1, "len": 16777217})", R"({"err":87,"ok":true})"},
      {R"({"cmd": "dev", "op": "write", "handle": 1, "data": "0"})", R"({"err":87,"ok":true})"},
      {R"({"cmd": "dev", "op": "read", "handle": 999, "len": 16})", R"({"err":6,"ok":true,"out":"","returned":0})"},
      {R"({"cmd": "dev", "op": "ioctl", "handle": 999, "code": 1, "in": "00", "out_len": 4})",
       R"({"err":6,"ok":true,"out":"00000000","returned":0})"},
      {R"({"cmd": "dev", "op": "wmi", "step": "nope"})", R"({"hr":2147749889,"ok":true})"},
      {R"({"cmd": "dev", "op": "wmi", "step": "blanket"})", R"({"hr":0,"ok":true})"},
      {R"({"cmd": "dev", "op": "close", "handle": 12345})", R"({"err":0,"ok":true})"},
      {R"({"cmd": "dev", "op": "open", "path": "\\\\.\\PHYSICALDRIVE99"})",
       R"({"err":2,"handle":18446744073709551615,"ok":true})"},
      {R"({"cmd": "dev", "op": "windows_directory"})", R"({"err":0,"ok":true,"value":"C:\\Windows"})"},
      {R"({"cmd": "dev", "op": "volume_path_name", "path": "D:\\x"})", R"({"err":0,"ok":true,"value":"D:\\"})"},
      {R"({"cmd": "dev", "op": "interfaces", "guid": "{bogus}"})", R"({"err":0,"list":[],"ok":true})"},
      {R"({"cmd": "dev", "op": "volumes"})",
       R"({"err":0,"list":["\\\\?\\Volume{5c8abb62-0000-11f0-9a3c-5a005c8abb62}\\"],"ok":true})"},
      {R"({"cmd": "dev", "op": "logical_drives"})", R"({"err":0,"ok":true,"value":8})"},
      {R"({"cmd": "dev", "op": "reg_create", "key": "SOFTWARE\\Test"})", R"({"err":0,"ok":true})"},
      {R"({"cmd": "dev", "op": "reg_set", "key": "SOFTWARE\\Test", "value": "V", "data": 7})",
       R"({"err":0,"ok":true})"},
      {R"({"cmd": "dev", "op": "reg_get", "key": "SOFTWARE\\Test", "value": "V"})", R"({"data":7,"err":0,"ok":true})"},
      {R"({"cmd": "dev", "op": "numa", "handle": 999})", R"({"err":6,"ok":true,"value":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(*m, c.request), json::parse(c.answer)) << c.request;
  // A field of the wrong type is a malformed request, answered as one.
  json bad = ask(*m, R"({"cmd": "dev", "op": "open", "access": "x"})");
  // The default of true makes an answer without ok fail here as well.
  EXPECT_FALSE(bad.value("ok", true));
  // Only the prefix is compared, since the text after it is the JSON library's own wording.
  EXPECT_EQ(bad.value("error", "").rfind("malformed device request: ", 0), 0u) << bad.dump();
  json resp;
  EXPECT_FALSE(serve_device_request(*m, json{{"cmd", "list"}}, resp));
  // An array has no keys to look up, so it has to be turned down before cmd is read, without an
  // exception.
  EXPECT_FALSE(serve_device_request(*m, json::array(), resp));
}

}  // namespace
}  // namespace vorla::sim
