// Byte positions of the control page that the host and the kernels rely on.
#include "vorlaserver/common/ipc_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vorla {
namespace {

// Pins byte positions in the control page, by offset arithmetic and by reading a written record
// back as raw bytes. Pending group 2 starts at 1152 + 2 * 288 = 1728. Its last byte is 1152 + 3 *
// 288 - 1 = 2015.
TEST(IpcPage, PendingRecordOfGroupTwoSpansItsBytes) {
  EXPECT_EQ(offsetof(IPCPage, dg_pending) + 2 * sizeof(IpcDgRecord), 1728u);
  EXPECT_EQ(offsetof(IPCPage, dg_pending) + 3 * sizeof(IpcDgRecord) - 1, 2015u);
}

TEST(IpcPage, MemberFiveOfPendingGroupZero) {
  auto page = std::make_unique<IPCPage>();
  std::memset(page.get(), 0, sizeof(IPCPage));
  page->dg_pending[0].members[5] = IpcDgMember{7, 1, 0x81, ipc_geometry(12, 9), 1};
  const auto* bytes = reinterpret_cast<const uint8_t*>(page.get());
  // 1152 + 32 + 5 * 8 = 1224: pending area, members offset, five entries.
  EXPECT_EQ(bytes[1224], 7);
  EXPECT_EQ(bytes[1226], 0x81);
  // Shift 12 fills the high nibble and 9 the low one.
  EXPECT_EQ(bytes[1227], 0xC9);
  // The low byte of nsid comes first in little-endian order.
  EXPECT_EQ(bytes[1228], 1);
}

// 2320 + 7 * 4 = 2348 and 2448 + 7 * 8 = 2504.
TEST(IpcPage, SlotSevenStateAndRebuildPosition) {
  EXPECT_EQ(offsetof(IPCPage, pd_state) + 7 * sizeof(int32_t), 2348u);
  EXPECT_EQ(offsetof(IPCPage, pd_rebuild_pos) + 7 * sizeof(uint64_t), 2504u);
}

TEST(IpcPage, GeometryNibbles) {
  EXPECT_EQ(ipc_lba_shift(ipc_geometry(9, 10)), 9);
  EXPECT_EQ(ipc_log2_qlen(ipc_geometry(9, 10)), 10);
}

}  // namespace
}  // namespace vorla
