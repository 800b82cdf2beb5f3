// Device notifications: the bounds-checked reading of the outside driver's event data, device paths, and
// the routing of notifications (logged; unrelated classes and short records ignored).
#include "vorlaserver/core/host/device_events.h"

#include <gtest/gtest.h>

#include "testing/core/test_support.h"

namespace vorla {
namespace {

// Takes ints so that a case can mix numbers and character literals in one list.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(DeviceEventsTest, DriverEventDataIsReadWithinItsBounds) {
  struct Case {
    std::vector<uint8_t> data;
    bool ok;
    uint32_t code;
    std::string nqn;
  };
  // The expected codes assume a little-endian machine: 1, 0, 0, 0 reads as 1. The fourth case has
  // a zero byte right after the code, so the name is empty and the "x" behind it is ignored. For
  // short data both outputs must keep the values set before the call.
  const Case cases[] = {
      {bytes({1, 0, 0, 0, 'n', 'q', 'n', 0}), true, 1, "nqn"},
      {bytes({2, 0, 0, 0, 'a', 'b'}), true, 2, "ab"},  // no terminator: the text ends with the data
      {bytes({3, 0, 0, 0}), true, 3, ""},
      {bytes({0, 0, 0, 0, 0, 'x'}), true, 0, ""},
      {bytes({1, 0, 0}), false, 0, ""},  // shorter than the code
      {{}, false, 0, ""},
  };
  for (const Case& c : cases) {
    uint32_t code = 0;
    std::string nqn;
    EXPECT_EQ(parse_driver_event(c.data, code, nqn), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(nqn, c.nqn);
  }
}

TEST(DeviceEventsTest, DevicePathKeepsTheLowByteOfEachCharacter) {
  EXPECT_EQ(narrow_device_path(u"\\\\?\\scsi#disk"), "\\\\?\\scsi#disk");
  // 0x141 keeps only its low byte 0x41, which is "A".
  EXPECT_EQ(narrow_device_path(std::u16string{char16_t(0x141), u'a'}), "Aa");
}

TEST(DeviceEventsTest, NotificationsAreLoggedAndShortRecordsIgnored) {
  LogCapture log;
  platform::DeviceNotification n;
  n.device_type = platform::kDbtDevtypHandle;
  n.event_guid = "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}";  // case does not matter
  n.custom_data = bytes({1, 0, 0, 0, 'q', 0});
  handle_device_event(platform::kDbtCustomEvent, &n);
  EXPECT_TRUE(log.contains("VORLA event 1 nqn q"));

  // The GUID and event type still match, so only the length of the data can cause the refusal.
  n.custom_data = bytes({1, 0});
  handle_device_event(platform::kDbtCustomEvent, &n);
  EXPECT_TRUE(log.contains("driver event of 2 bytes ignored"));

  // The data is complete this time but the GUID is another one, so the event must be dropped
  // before its "VORLA event" line.
  n.event_guid = "{00000000-0000-0000-0000-000000000000}";
  n.custom_data = bytes({5, 0, 0, 0});
  handle_device_event(platform::kDbtCustomEvent, &n);
  EXPECT_FALSE(log.contains("VORLA event 5"));

  platform::DeviceNotification d;
  d.device_type = platform::kDbtDevtypDeviceInterface;
  d.class_guid = platform::kDiskInterfaceClass;
  d.name = u"\\\\?\\scsi#disk#1";
  handle_device_event(platform::kDbtDeviceRemoveComplete, &d);
  // 32772 is 0x8004, the value of DBT_DEVICEREMOVECOMPLETE; the log writes event types in decimal.
  EXPECT_TRUE(log.contains("HandleDeviceEvent: evType 32772 devpath \\\\?\\scsi#disk#1"));
  // The class is checked before the path is logged, so another class leaves no line with its name.
  d.class_guid = "{00000000-0000-0000-0000-000000000001}";
  d.name = u"other";
  handle_device_event(platform::kDbtDeviceRemoveComplete, &d);
  EXPECT_FALSE(log.contains("devpath other"));

  handle_power_event(platform::kPbtApmSuspend);
  handle_power_event(platform::kPbtApmResumeSuspend);
  EXPECT_TRUE(log.contains("HandlePowerEvent PBT_APMSUSPEND"));
  EXPECT_TRUE(log.contains("HandlePowerEvent PBT_APMRESUMESUSPEND"));
}

}  // namespace
}  // namespace vorla
