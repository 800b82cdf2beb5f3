/*
 * Checks the machine description at both ends: the built-in default machine, the YAML text written
 * and read back, the defaults for keys left out, the refusal of bad text, and the first load from
 * a folder with no machine.yaml. The tests share no state, so they can run in any order. Only the
 * last one touches the disk; its folder carries the process id, so runs side by side do not
 * collide.
 */
#include "sim/common/machine_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vorla::sim {
namespace {

TEST(MachineConfig, DefaultMachineHasSixNvmeMixedBlockSizesScsiAndBoot) {
  MachineConfig c = default_machine_config();
  ASSERT_EQ(c.nvme.size(), 6u);
  int small = 0, big = 0;
  for (const auto& n : c.nvme) {
    EXPECT_EQ(n.capacity, 1ull << 30);
    (n.block_size == 512 ? small : big)++;
  }
  EXPECT_GT(small, 0);
  EXPECT_GT(big, 0);
  EXPECT_EQ(c.scsi.size(), 1u);
  ASSERT_EQ(c.block.size(), 1u);
  EXPECT_TRUE(c.block[0].boot);
  EXPECT_EQ(c.processors, 4u);
}

TEST(MachineConfig, EmitThenParseGivesTheSameMachine) {
  MachineConfig c = default_machine_config();
  c.nvme[2].smart.temperature_k = 333;
  c.nvme[2].smart.critical_warning = 4;
  c.blockport_registry["PollInterval"] = 2;
  MachineConfig back;
  std::string err;
  ASSERT_TRUE(parse_machine_config(emit_machine_config(c), back, err)) << err;
  // The two emitted texts are compared because that covers all emitted fields at once. A field the
  // emitter left out would be missing from both texts, so the lines below also look at two values
  // directly.
  EXPECT_EQ(emit_machine_config(back), emit_machine_config(c));
  EXPECT_EQ(back.nvme[2].smart.critical_warning, 4);
  EXPECT_EQ(back.blockport_registry["PollInterval"], 2u);
}

TEST(MachineConfig, MissingKeysTakeDefaultsAndImageFollowsName) {
  MachineConfig c;
  std::string err;
  ASSERT_TRUE(parse_machine_config("nvme:\n  - {name: a, nqn: nqn.x}\n", c, err)) << err;
  ASSERT_EQ(c.nvme.size(), 1u);
  EXPECT_EQ(c.nvme[0].image, "a.img");
  EXPECT_EQ(c.nvme[0].block_size, 512u);
  EXPECT_EQ(c.processors, 4u);
}

TEST(MachineConfig, RefusesBadDescriptions) {
  // Most entries break one rule in otherwise good YAML, such as a name or NQN used twice. The
  // capacity of 1000 is not a whole number of 512-byte blocks (512 + 488).
  const char* bad[] = {
      "nvme:\n  - {name: a, nqn: n1, block_size: 1024}\n",
      "nvme:\n  - {name: a, nqn: n1}\n  - {name: a, nqn: n2}\n",
      "nvme:\n  - {name: a, nqn: n1}\n  - {name: b, nqn: n1}\n",
      "nvme:\n  - {name: a}\n",
      "nvme:\n  - {name: a, nqn: n1, capacity: 1000}\n",
      "nvme:\n  - {name: a, nqn: n1, driver: other}\n",
      "machine: {processors: 0}\n",
      "scsi:\n  - {capacity: 4096}\n",
      "[1, 2",
      "- just a list\n",
  };
  for (const char* y : bad) {
    MachineConfig c;
    std::string err;
    EXPECT_FALSE(parse_machine_config(y, c, err)) << y;
    EXPECT_FALSE(err.empty()) << y;
  }
}

TEST(MachineConfig, LoadWritesTheDefaultWhenNoneExists) {
  auto dir = std::filesystem::temp_directory_path() / ("vorla_mc_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  MachineConfig c;
  std::string err;
  ASSERT_TRUE(load_or_create_machine_config(dir.string(), c, err)) << err;
  EXPECT_TRUE(std::filesystem::exists(dir / "machine.yaml"));
  EXPECT_EQ(c.nvme.size(), 6u);
  EXPECT_EQ(image_path(dir.string(), "x.img"), (dir / "x.img").string());
  EXPECT_EQ(image_path(dir.string(), "/abs/x.img"), "/abs/x.img");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorla::sim
