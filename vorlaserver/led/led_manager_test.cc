// The LED manager against the simulated machine: the pattern of every drive state per mechanism, blinking
// patterns tick by tick on the manual clock, configurations refused, routes and records.
#include "vorlaserver/led/led_manager.h"

#include <gtest/gtest.h>

#include "testing/led/led_test_support.h"
#include "testing/log_capture.h"

namespace vorla::ledtest {
namespace {

using vlapi::LedPattern;

class LedManagerTest : public LedBench {};

// Steady patterns of each drive state, per mechanism: slot control (what the bay shows), NPEM (the control
// byte), and the management controller (the drive-state code).
TEST_F(LedManagerTest, DriveStatesShowTheirPatternOnEveryMechanism) {
  struct Case {
    vlapi::PhysicalDriveState state;
    Shown slot_control;
    uint8_t npem;
    uint16_t ipmi;
  };
  const Case cases[] = {
      {vlapi::PDS_ONLINE, {"off", "off"}, 0x05, 0x0002},
      {vlapi::PDS_UNCONFIGURED_GOOD, {"off", "off"}, 0x05, 0x0002},
      {vlapi::PDS_OFFLINE, {"off", "off"}, 0x05, 0x0002},
      {vlapi::PDS_FAILED, {"off", "on"}, 0x11, 0x0022},
      {vlapi::PDS_MISSING, {"off", "on"}, 0x11, 0x0022},
      {vlapi::PDS_UNCONFIGURED_BAD, {"off", "on"}, 0x11, 0x0022},
      {vlapi::PDS_REBUILD, {"on", "on"}, 0x21, 0x0012},
      {vlapi::PDS_HOTSPARE, {"blink", "off"}, 0x81, 0x0006},
  };
  make_manager();
  ASSERT_EQ(mgr->set_config(bench_led_config()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(pd_state_name(c.state));
    mgr->update_pd_led(target(kSlotA, kDevA, c.state));
    mgr->update_pd_led(target(kSlotNpem, kDevNpem, c.state));
    EXPECT_EQ(shown(kSlotA), c.slot_control);
    EXPECT_EQ(npem_control(kSlotNpem), c.npem);
  }
  // Locate has no drive state: it is asked for on its own.
  mgr->locate_pd_led(target(kSlotA, kDevA));
  EXPECT_EQ(shown(kSlotA), Shown("on", "off"));
  mgr->locate_pd_led(target(kSlotNpem, kDevNpem));
  EXPECT_EQ(npem_control(kSlotNpem), 0x09);

  vlapi::LedConfig ipmi = bench_led_config();
  ipmi.set_vendor(kLedVendorIpmi);
  ASSERT_EQ(mgr->set_config(ipmi), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(pd_state_name(c.state));
    mgr->update_pd_led(target(kSlotB, kDevB, c.state));
    auto states = bmc().drive_states();
    ASSERT_EQ(states.count(std::make_pair(uint8_t(0), uint8_t(6))), 1u);
    EXPECT_EQ(states[std::make_pair(uint8_t(0), uint8_t(6))].state, c.ipmi);
  }
}

// A blinking pattern, tick by tick: the lighter lights one indicator per tick and turns the other off.
TEST_F(LedManagerTest, SpecialPatternsPlayTickByTick) {
  struct Case {
    const char* name;
    std::vector<std::tuple<vlapi::LedType, vlapi::LedState, uint32_t>> steps;
    std::vector<Shown> ticks;  // the 8 ticks of one cycle
  };
  const Shown A_ON{"off", "on"}, A_OFF{"off", "off"}, P_ON{"on", "off"};
  const Case cases[] = {
      {"attention 250 on, 250 off",
       {{vlapi::LT_ATTN, vlapi::LS_ON, 250}, {vlapi::LT_ATTN, vlapi::LS_OFF, 250}},
       {A_ON, A_ON, A_OFF, A_OFF, A_ON, A_ON, A_OFF, A_OFF}},
      {"250 on, 125 off repeats from the start",
       {{vlapi::LT_ATTN, vlapi::LS_ON, 250}, {vlapi::LT_ATTN, vlapi::LS_OFF, 125}},
       {A_ON, A_ON, A_OFF, A_ON, A_ON, A_OFF, A_ON, A_ON}},
      {"power then attention",
       {{vlapi::LT_PWR, vlapi::LS_ON, 500}, {vlapi::LT_ATTN, vlapi::LS_ON, 500}},
       {P_ON, P_ON, P_ON, P_ON, A_ON, A_ON, A_ON, A_ON}},
      {"steps shorter than a tick give none",
       {{vlapi::LT_PWR, vlapi::LS_ON, 100}, {vlapi::LT_ATTN, vlapi::LS_ON, 125}},
       {A_ON, A_ON, A_ON, A_ON, A_ON, A_ON, A_ON, A_ON}},
  };
  use_manual_clock();
  make_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vlapi::LedConfig conf = bench_led_config();
    auto& s = (*conf.mutable_special_pattern())[vlapi::LP_LOCATE];
    for (auto [type, state, ms] : c.steps) {
      auto* step = s.add_pattern_steps();
      step->set_type(type);
      step->set_stat(state);
      step->set_ms(ms);
    }
    ASSERT_EQ(mgr->set_config(conf), 0);
    EXPECT_TRUE(mgr->lighter_running());
    // Start at tick 0 of a cycle: the next tick played is tick (ticks played) mod 8.
    mgr->wait_lighter_ticks(1);
    while (mgr->lighter_ticks() % 8 != 0) next_tick();
    mgr->locate_pd_led(target(kSlotA, kDevA));
    for (size_t i = 0; i < 16; ++i) {  // two cycles
      next_tick();
      EXPECT_EQ(shown(kSlotA), c.ticks[i % 8]) << "tick " << i;
    }
    mgr->clear_pd_led(target(kSlotA, kDevA));
    EXPECT_TRUE(mgr->special_active().empty());
    EXPECT_EQ(shown(kSlotA), Shown("off", "off"));
  }
}

TEST_F(LedManagerTest, SteadyPatternStopsBlinkingAndOneLighterServesAllConfigurations) {
  use_manual_clock();
  make_manager();
  vlapi::LedConfig conf = bench_led_config();
  add_special(conf, vlapi::LP_LOCATE, {{vlapi::LT_ATTN, vlapi::LS_ON, 250}, {vlapi::LT_ATTN, vlapi::LS_OFF, 250}});
  ASSERT_EQ(mgr->set_config(conf), 0);
  ASSERT_EQ(mgr->set_config(conf), 0);
  mgr->locate_pd_led(target(kSlotA, kDevA));
  EXPECT_EQ(mgr->special_active().count(kSlotA), 1u);
  mgr->update_pd_led(target(kSlotA, kDevA, vlapi::PDS_FAILED));
  EXPECT_TRUE(mgr->special_active().empty());
  for (int i = 0; i < 8; ++i) {
    next_tick();
    EXPECT_EQ(shown(kSlotA), Shown("off", "on"));
  }
  // An NPEM slot never blinks: the pattern goes to NPEM before the special tables are looked at.
  mgr->locate_pd_led(target(kSlotNpem, kDevNpem));
  EXPECT_EQ(npem_control(kSlotNpem), 0x09);
  EXPECT_EQ(mgr->special_active().count(kSlotNpem), 0u);
}

// A configured power encoding is confined to the power-indicator bits: it never reaches Slot Control's
// power-controller bit beside them.
TEST_F(LedManagerTest, ConfiguredEncodingsAreMaskedToTheIndicatorBits) {
  make_manager();
  vlapi::LedConfig conf = bench_led_config();
  conf.set_use_conf_addr(true);
  (*conf.mutable_pwr_state())[vlapi::LS_OFF] = 0xFF;
  (*conf.mutable_pwr_state())[vlapi::LS_ON] = 0x05;  // on, and bit 2 (power controller: off)
  (*conf.mutable_pwr_state())[vlapi::LS_BLINK] = 0x06;
  (*conf.mutable_attn_state())[vlapi::LS_OFF] = 0xFF;
  (*conf.mutable_attn_state())[vlapi::LS_ON] = 0x7F;
  (*conf.mutable_attn_state())[vlapi::LS_BLINK] = 0x80;
  ASSERT_EQ(mgr->set_config(conf), 0);
  const uint32_t before = machine->devtree().pci().peek(kSlotA, kPortPcie + 0x18, 2);
  mgr->locate_pd_led(target(kSlotA, kDevA));  // power on, attention off
  sim::SlotIndicators s = indicators(kSlotA);
  EXPECT_EQ(s.power, "on");
  EXPECT_EQ(s.attention, "off");
  EXPECT_FALSE(s.power_cut);
  EXPECT_EQ(s.slot_control & ~0x03C0u, before & ~0x03C0u);  // nothing outside the indicator bits changed
  mgr->update_pd_led(target(kSlotA, kDevA, vlapi::PDS_FAILED));  // attention 0x7F -> 0x40: on
  EXPECT_EQ(shown(kSlotA), Shown("off", "on"));
  for (const auto& c : panel().changes()) EXPECT_FALSE(c.state.power_cut);

  // A slot in a domain with bit 16 set keeps the built-in encodings.
  mgr->locate_pd_led(target(kSlotHigh, kDevHigh));
  EXPECT_EQ(shown(kSlotHigh), Shown("on", "off"));
  EXPECT_TRUE(mgr->slot_reg(kSlotHigh)->builtin_tables);
}

// Configurations that would crash or corrupt are refused whole; the applied one stays.
TEST_F(LedManagerTest, UnusableConfigurationsAreRefusedAndTheOldOneStays) {
  struct Case {
    const char* name;
    std::function<void(vlapi::LedConfig&)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"zero-length step",
       [](vlapi::LedConfig& c) { add_special(c, vlapi::LP_LOCATE, {{vlapi::LT_ATTN, vlapi::LS_ON, 0}}); },
       "special pattern locate has a step of 0 ms"},
      {"no tick at all",
       [](vlapi::LedConfig& c) { add_special(c, vlapi::LP_REBUILD, {{vlapi::LT_PWR, vlapi::LS_ON, 124}}); },
       "special pattern rebuild has no step of 125 ms or more"},
      {"no step", [](vlapi::LedConfig& c) { (*c.mutable_special_pattern())[vlapi::LP_LOCATE]; },
       "special pattern locate has no step"},
      {"unknown pattern", [](vlapi::LedConfig& c) { add_special(c, vlapi::LedPattern(9), {{vlapi::LT_PWR, vlapi::LS_ON, 250}}); },
       "special pattern of unknown pattern 9"},
      {"short led_domain", [](vlapi::LedConfig& c) { c.mutable_led_domain()->RemoveLast(); },
       "3 led_domain entries for 4 slots"},
      {"encodings without blink",
       [](vlapi::LedConfig& c) {
         c.set_use_conf_addr(true);
         (*c.mutable_pwr_state())[vlapi::LS_OFF] = 3;
         (*c.mutable_pwr_state())[vlapi::LS_ON] = 1;
         (*c.mutable_attn_state())[vlapi::LS_OFF] = 0xC0;
         (*c.mutable_attn_state())[vlapi::LS_ON] = 0x40;
       },
       "LED state BLINK has no register value"},
      {"patterns without hotspare",
       [](vlapi::LedConfig& c) {
         c.set_use_conf_pattern(true);
         for (int p = 0; p < 4; ++p) (*c.mutable_pattern())[p];
       },
       "pattern hotspare is missing"},
      {"step of an unknown type",
       [](vlapi::LedConfig& c) { add_special(c, vlapi::LP_LOCATE, {{vlapi::LedType(77), vlapi::LS_ON, 250}}); },
       "special pattern locate has a step of LED type 77; accepted: 0 LT_PWR, 1 LT_ATTN, 2 LT_UNKNOWN"},
      {"step of an unknown state",
       [](vlapi::LedConfig& c) { add_special(c, vlapi::LP_LOCATE, {{vlapi::LT_ATTN, vlapi::LedState(99), 250}}); },
       "special pattern locate has a step of LED state 99; accepted: 0 LS_OFF, 1 LS_ON, 2 LS_BLINK"},
      {"pattern of an unknown state",
       [](vlapi::LedConfig& c) { (*c.mutable_pattern())[vlapi::LP_FAILURE].set_attn(vlapi::LedState(-5)); },
       "pattern failure has LED state -5; accepted: 0 LS_OFF, 1 LS_ON, 2 LS_BLINK"},
      {"larger than the limit",
       [](vlapi::LedConfig& c) {
         for (int i = 0; i < 30000; ++i) c.add_led_bdf(0x3a0000u + uint32_t(i));
       },
       "bytes, more than the 65536 bytes an LED config may take"},
  };
  make_manager();
  vlapi::LedConfig good = bench_led_config();
  good.set_product("Good");
  ASSERT_EQ(mgr->set_config(good), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    vlapi::LedConfig bad = bench_led_config();
    bad.set_product("Bad");
    c.spoil(bad);
    EXPECT_EQ(mgr->set_config(bad), -22);
    // The size refusal names the configuration's size first.
    const std::string why = std::string(c.why).rfind("bytes,", 0) == 0 ? std::to_string(bad.ByteSizeLong()) + " " + c.why
                                                                       : std::string(c.why);
    EXPECT_TRUE(log.has("error: Invalid LED config: " + why)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(mgr->profile().product, "Good");
    EXPECT_TRUE(mgr->profile().special_tables.empty());
    EXPECT_FALSE(mgr->lighter_running());
  }
}

TEST_F(LedManagerTest, ConfigurationLoadsSlotsAndTables) {
  // The capture lives from before the lighter thread starts (the special table starts it) until after the
  // manager has stopped it: the logger's sink list is not guarded against a thread logging meanwhile.
  LogCapture log;
  make_manager();
  vlapi::LedConfig conf = bench_led_config();
  for (int i = 0; i < 40; ++i) {  // only the first 32 entries are taken
    conf.add_led_bdf(uint32_t(make_pci_address(0, 0x80, uint32_t(i % 32), 0)));
    conf.add_led_domain(0);
  }
  add_special(conf, vlapi::LP_HOTSPARE, {{vlapi::LT_PWR, vlapi::LS_ON, 500}});
  conf.set_reset_pattern_before_set("locate");
  ASSERT_EQ(mgr->set_config(conf), 0);
  EXPECT_TRUE(mgr->enabled());
  EXPECT_EQ(mgr->slot_count(), 32);
  int32_t slot = 0;
  EXPECT_EQ(mgr->slot_of_bdf(kSlotB, slot), 0);
  EXPECT_EQ(slot, 6);
  EXPECT_EQ(mgr->slot_of_bdf(make_pci_address(0, 0x99, 0, 0), slot), -2);
  EXPECT_EQ(slot, -1);
  LedProfile p = mgr->profile();
  EXPECT_EQ(p.reset_pattern, vlapi::LP_LOCATE);
  ASSERT_EQ(p.special_tables.count(vlapi::LP_HOTSPARE), 1u);
  EXPECT_EQ(p.special_tables[vlapi::LP_HOTSPARE],
            LedTickTable(8, {vlapi::LT_PWR, vlapi::LS_ON}));  // one 500 ms step: 4 pairs repeated to 8
  // Records: slot control with both indicators, NPEM, and a function without a PCI Express capability.
  EXPECT_TRUE(mgr->slot_reg(kSlotA)->loaded);
  EXPECT_EQ(mgr->slot_reg(kSlotA)->pwr_offset, kPortPcie + 0x19);
  EXPECT_TRUE(mgr->slot_reg(kSlotNpem)->npem);
  EXPECT_EQ(mgr->slot_reg(kSlotNpem)->npem_offset, 0x108u);
  EXPECT_FALSE(mgr->slot_reg(make_pci_address(0, 0x80, 0, 0))->supported);

  mgr->clear_config();
  EXPECT_FALSE(mgr->enabled());
  EXPECT_TRUE(log.has("info: LED config cleared"));
  EXPECT_EQ(mgr->slot_count(), 32);  // nothing else changes
  mgr.reset();
}

TEST_F(LedManagerTest, RoutesAndTheirMessages) {
  make_manager();
  LogCapture log;
  // Nothing loaded yet.
  mgr->set_pd_led(target(kSlotA, kDevA), vlapi::LP_FAILURE);
  EXPECT_TRUE(log.has("warning: BDF (0000:3a:00.0) not found in map, skip update led state with failure"));
  // Loaded by a drive without a slot number; a port without indicators is not supported.
  mgr->load_slot_reg(kSlotA, -1);
  mgr->set_pd_led(target(kSlotA, kDevA), vlapi::LP_FAILURE);
  EXPECT_TRUE(log.has("info: Set slot N/A LED (0000:3a:00.0) to pattern failure"));
  EXPECT_EQ(shown(kSlotA), Shown("off", "on"));
  mgr->load_slot_reg(kDevA, 3);  // the controller itself: an endpoint has no slot indicators
  mgr->set_pd_led(target(kDevA, kDevA), vlapi::LP_FAILURE);
  EXPECT_TRUE(log.has("warning: BDF (0000:3b:00.0) led is not supported, skip update led state with failure"));
  mgr->load_slot_reg(kSlotA, 5);
  mgr->set_pd_led(target(kSlotA, kDevA), vlapi::LP_REBUILD);
  EXPECT_TRUE(log.has("info: Set slot 5 LED (0000:3a:00.0) to pattern rebuild"));

  // No slot address: only the path is recorded, nothing is written.
  auto writes = machine->devtree().pci().write_log().size();
  PdLedTarget t = target(kPciAddressNone, kDevA);
  mgr->set_pd_led(t, vlapi::LP_LOCATE);
  EXPECT_EQ(mgr->path_patterns().at(t.devpath), vlapi::LP_LOCATE);
  EXPECT_TRUE(log.has("info: Set slot N/A LED (" + t.devpath + ") to pattern locate"));
  EXPECT_EQ(machine->devtree().pci().write_log().size(), writes + 2);  // the refresh rewrote slot A's two bytes
  mgr->clear_pd_led(t);
  EXPECT_TRUE(mgr->path_patterns().empty());

  // Clearing a slot drive shows normal and forgets the pattern, not the record.
  mgr->clear_pd_led(target(kSlotA, kDevA));
  EXPECT_EQ(shown(kSlotA), Shown("off", "off"));
  EXPECT_TRUE(mgr->slot_patterns().empty());
  EXPECT_TRUE(mgr->slot_reg(kSlotA).has_value());
}

TEST_F(LedManagerTest, DestructionShowsNormalEverywhere) {
  make_manager();
  vlapi::LedConfig conf = bench_led_config();
  add_special(conf, vlapi::LP_LOCATE, {{vlapi::LT_ATTN, vlapi::LS_ON, 250}, {vlapi::LT_ATTN, vlapi::LS_OFF, 250}});
  ASSERT_EQ(mgr->set_config(conf), 0);
  mgr->update_pd_led(target(kSlotA, kDevA, vlapi::PDS_FAILED));
  mgr->locate_pd_led(target(kSlotB, kDevB));
  mgr->update_pd_led(target(kSlotNpem, kDevNpem, vlapi::PDS_REBUILD));
  mgr.reset();
  EXPECT_EQ(shown(kSlotA), Shown("off", "off"));
  EXPECT_EQ(shown(kSlotB), Shown("off", "off"));
  EXPECT_EQ(npem_control(kSlotNpem), 0x05);
}

TEST_F(LedManagerTest, InstanceIsProcessWide) {
  auto a = VorlaLedManager::instance(handle);
  auto b = VorlaLedManager::instance(nullptr);
  EXPECT_EQ(a, b);
  VorlaLedManager::release_instance();
  auto c = VorlaLedManager::instance(handle);
  EXPECT_NE(a, c);
  VorlaLedManager::release_instance();
}

TEST_F(LedManagerTest, EmptyHandleIsLoggedAndAccessesFail) {
  LogCapture log;
  auto m = std::make_shared<VorlaLedManager>(nullptr);
  EXPECT_TRUE(log.has("error: vorla handle is NULL."));
  m->load_slot_reg(kSlotA, 5);
  EXPECT_FALSE(m->slot_reg(kSlotA)->supported);
  EXPECT_TRUE(log.has("warning: Failed to query LED reg of 0000:3a:00.0"));
}

}  // namespace
}  // namespace vorla::ledtest
