/*
 * Checks the bounds, shared contents and failure results of PhysMem on a 1 MiB space. Each space
 * comes from make, which unlinks the backing file once it is open, so the storage lasts only as
 * long as something still holds it.
 */
#include "platform/phys_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace vorla::platform {
namespace {

std::shared_ptr<PhysMem> make(uint64_t size) {
  std::string err;
  std::string path = "/tmp/vorla_pm_test_" + std::to_string(::getpid());
  auto pm = PhysMem::open(path, size, true, err);
  ::unlink(path.c_str());
  return pm;
}

TEST(PhysMem, AddressesStartAtTheBaseAndAreBounded) {
  auto pm = make(1 << 20);
  ASSERT_TRUE(pm);
  EXPECT_NE(kPhysBase, 0u);
  EXPECT_TRUE(pm->contains(kPhysBase, 1 << 20));
  EXPECT_FALSE(pm->contains(kPhysBase, (1 << 20) + 1));
  EXPECT_FALSE(pm->contains(kPhysBase - 1, 1));
  EXPECT_FALSE(pm->contains(0, 0));
  // The sum wraps round to 1, so comparing phys + len with the end would wrongly accept this
  // range.
  EXPECT_FALSE(pm->contains(~0ull, 2));
  // Starts inside the space, but only 8 of the 16 bytes fit.
  EXPECT_EQ(pm->map(kPhysBase + (1 << 20) - 8, 16), nullptr);
  EXPECT_EQ(pm->map(kPhysBase, 0), nullptr);
  EXPECT_EQ(pm->host(0, 4), nullptr);
}

TEST(PhysMem, SeparateMappingsSeeTheSameBytes) {
  auto pm = make(1 << 20);
  ASSERT_TRUE(pm);
  uint64_t phys = kPhysBase + 3 * 4096 + 100;  // not page aligned
  auto* a = static_cast<uint8_t*>(pm->map(phys, 64));
  ASSERT_NE(a, nullptr);
  // Six bytes include the terminating zero that the string comparison needs.
  std::memcpy(a, "hello", 6);
  EXPECT_STREQ(reinterpret_cast<char*>(pm->host(phys, 6)), "hello");
  EXPECT_NE(reinterpret_cast<uint64_t>(a), phys);
  EXPECT_TRUE(pm->unmap(a));
  EXPECT_FALSE(pm->unmap(a));
}

TEST(PhysMem, OpenWithoutCreateFailsForMissingFile) {
  std::string err;
  EXPECT_EQ(PhysMem::open("/nonexistent/vorla/physmem", 0, false, err), nullptr);
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace vorla::platform
