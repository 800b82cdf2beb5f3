/*
 * Tests the printf ring report at three levels: single records expanded from bytes, whole rings
 * read through dump_gpu_assert_info, and the diagnostic pools copied into an image. Records are
 * described as a Rec and laid out by encode(), either in a local buffer for the formatter or
 * straight in the ring, which the host can write because the GPU is simulated. The ring tests fill
 * slots, set the device's write pointer and then call report(), which returns the logged lines.
 * The ring and its reading position are global state, so the fixture installs them before a test
 * and clears them afterwards.
 */
#include "vorlaserver/gpu/gpu_assert_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "testing/gpu/gpu_test_support.h"
#include "vorlaserver/gpu/gpu_engine.h"
#include "vorlaserver/gpu/gpu_engine_internal.h"
#include "vorlaserver/gpu/gpu_modules.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla {
namespace {

// One record as a kernel would write it: 4-byte slots unless a length is given.
struct Rec {
  std::string format;
  // Length field and value bytes are kept apart, so a test can state a length that the bytes do
  // not have.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> slots;
  uint16_t offset = 0xFFFF;  // default: right after the slots
  uint16_t magic = kPrintfMagic;
};

std::pair<int32_t, std::vector<uint8_t>> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return {4, b};
}
std::pair<int32_t, std::vector<uint8_t>> f32(float v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return {4, b};
}
// The length of 8 makes the decoder read a double, where f32's 4 makes it read a float.
std::pair<int32_t, std::vector<uint8_t>> f64(double v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return {8, b};
}
// The length counts the NUL although the bytes leave it out; encode's zero fill supplies it.
std::pair<int32_t, std::vector<uint8_t>> str(const std::string& s) {
  return {static_cast<int32_t>(s.size() + 1), std::vector<uint8_t>(s.begin(), s.end())};
}

void encode(const Rec& r, uint8_t* out) {
  // The zero fill also ends the strings and the format text, neither of which is written with a
  // NUL.
  std::memset(out, 0, kPrintfRecordBytes);
  std::memcpy(out, &r.magic, 2);
  // With two slots the default is 8 + 16 * 2 = 40, and the text then starts 8 bytes later, at 48.
  uint16_t off = r.offset != 0xFFFF ? r.offset : static_cast<uint16_t>(8 + 16 * r.slots.size());
  std::memcpy(out + 2, &off, 2);
  for (size_t i = 0; i < r.slots.size(); ++i) {
    std::memcpy(out + 8 + 16 * i, &r.slots[i].first, 4);
    const auto& bytes = r.slots[i].second;
    if (!bytes.empty()) std::memcpy(out + 16 + 16 * i, bytes.data(), std::min<size_t>(bytes.size(), 248 - 16 * i));
  }
  // Offsets of 0 and of 256 or more mark records without a usable format, so no text is written
  // for them.
  if (off != 0 && off < kPrintfRecordBytes) {
    size_t n = std::min<size_t>(r.format.size(), kPrintfRecordBytes - off - 8);
    std::memcpy(out + off + 8, r.format.data(), n);
  }
}

std::string format_one(const Rec& r) {
  uint8_t rec[kPrintfRecordBytes];
  encode(r, rec);
  uint16_t off;
  // The offset is read back from the record because encode() may have computed it. The formatter's
  // result is dropped, so callers judge by the text alone.
  std::memcpy(&off, rec + 2, 2);
  std::string out;
  format_printf_record(out, rec, off);
  return out;
}

TEST(PrintfRecord, ExpandsConversionsByTheirLetter) {
  struct Case {
    Rec rec;
    std::string out;
  } cases[] = {
      {{"%u %u %d", {u32(7), u32(2), u32(static_cast<uint32_t>(-5))}}, "7 2 -5"},
      {{"x=%08x X=%X o=%o c=%c", {u32(0xBEEF), u32(255), u32(8), u32('Q')}}, "x=0000beef X=FF o=10 c=Q"},
      {{"%.2f|%e", {f32(1.5f), f64(2.0)}}, "1.50|2.000000e+00"},
      {{"[%-6s]", {str("abc")}}, "[abc   ]"},
      {{"done 100%", {}}, "done 100%"},
      {{"100%% of %d", {u32(0), u32(3)}}, "100% of 3"},  // "%%" takes a slot too
      {{"len %lld %hhu %lx", {u32(5), u32(300), u32(16)}}, "len 5 300 10"},
      {{"star %*d then %d", {u32(9), u32(4)}}, "star %*d then 4"},
      {{"n %n end", {u32(1)}}, "n %n end"},
      {{"p %p", {u32(0x1000)}}, "p 0x1000"},
      {{"odd %kd", {u32(1)}}, "odd %kd"},
  };
  // Some rows show slot use and dropped modifiers: "%*d" is copied unchanged but still consumes
  // the 9, leaving 4 for the next "%d", and "%hhu" prints 300 whole because "hh" is removed.
  for (const auto& c : cases) EXPECT_EQ(format_one(c.rec), c.out) << c.rec.format;
}

TEST(PrintfRecord, NeverReadsPastTheRecord) {
  // A string argument and a format that run to the record's last byte without a NUL end there.
  uint8_t rec[kPrintfRecordBytes];
  std::memset(rec, 'A', sizeof rec);
  uint16_t magic = kPrintfMagic, off = 24;
  std::memcpy(rec, &magic, 2);
  std::memcpy(rec + 2, &off, 2);
  // The slot needs a plausible length: the fill bytes would read as 0x41414141, far above 256, and
  // the record would be rejected as corrupt.
  int32_t len = 4;
  std::memcpy(rec + 8, &len, 4);
  std::memcpy(rec + 32, "%s", 2);
  std::string out;
  EXPECT_TRUE(format_printf_record(out, rec, off));
  // The argument runs from byte 16 to the end (through the format's own "%s"), the format from byte 32.
  const std::string tail(kPrintfRecordBytes - 34, 'A');
  // The argument is 16 + 2 + 222 = 240 characters, below the 256 allowed for one conversion, so it
  // is not cut.
  EXPECT_EQ(out, std::string(16, 'A') + "%s" + tail + tail);
  // A width beyond any sensible record is copied, not formatted.
  EXPECT_EQ(format_one({"%99999d", {u32(1)}}), "%99999d");
}

TEST(PrintfRecord, CorruptSlotEndsTheRecord) {
  std::string out;
  Rec r{"a %d b %d", {u32(1), {300, {0, 0, 0, 0}}}};
  uint8_t rec[kPrintfRecordBytes];
  encode(r, rec);
  // Two slots put the format offset at 40. The first conversion is already in out when the second
  // slot's length of 300 exceeds 256, so "a 1 b " stays ahead of the message.
  EXPECT_FALSE(format_printf_record(out, rec, 40));
  EXPECT_EQ(out, "a 1 b Corrupt printf buffer data - aborting\n");
}

// ---- the ring on the GPU stand-in -----------------------------------------------------------------------

class AssertReport : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gpu_sim_reset();
    ensure_gpu_modules_registered();
    detail::reset_gpu_engine_state();
    ASSERT_EQ(platform::gpu_malloc(&ring_, kPrintfRingBytes), 0);
    std::memset(ring_, 0, kPrintfRingBytes);
    // The reading position starts at the ring's beginning, as if no report had been made.
    gpu_printf_ring() = GpuPrintfRing{ring_, static_cast<int32_t>(kPrintfRingBytes), ring_};
  }
  void TearDown() override {
    // Cleared before the memory is freed, so the global descriptor does not keep a dangling
    // pointer.
    gpu_printf_ring() = GpuPrintfRing{};
    (void)platform::gpu_free(ring_);
    platform::gpu_sim_reset();
  }
  // Wraps at 256 records, so an index past the ring lands on the slot it would overwrite.
  uint8_t* slot(unsigned i) { return static_cast<uint8_t*>(ring_) + (i % 256) * kPrintfRecordBytes; }
  void put(unsigned i, const std::string& text) { encode(Rec{text, {}}, slot(i)); }
  // The index is not wrapped, so a test can place the pointer beyond the ring's end.
  void set_write_pos(uint64_t record_index) {
    uint8_t* p = static_cast<uint8_t*>(ring_) + record_index * kPrintfRecordBytes;
    ASSERT_EQ(platform::gpu_memcpy_to_symbol("printfBufferPtr", &p, 8), 0);
  }
  std::vector<std::string> report() {
    // The capture must exist before the report runs, or its lines would be missed.
    LogCapture cap;
    dump_gpu_assert_info();
    return cap.messages();
  }

  void* ring_ = nullptr;
};

TEST_F(AssertReport, RingWithoutRecordsLogsNothing) {
  // The ring is all zeros, so the first slot lacks the magic and the report returns before
  // decoding.
  set_write_pos(0);
  EXPECT_TRUE(report().empty());
}

TEST_F(AssertReport, NoRingIsReported) {
  gpu_printf_ring() = GpuPrintfRing{};
  EXPECT_EQ(report(), std::vector<std::string>{"Failed to get assert info, 52"});
}

TEST_F(AssertReport, RecordsInOrderUntilTheFirstBadSlot) {
  put(0, "first");
  encode(Rec{"", {}, 0}, slot(1));  // written while the ring overflowed
  put(2, "third");
  // A length of 300 makes this record corrupt: its own text is dropped and decoding stops, so the
  // valid record in slot 4 is not reached.
  encode(Rec{"bad %d", {{300, {}}}}, slot(3));
  put(4, "never shown");
  set_write_pos(5);
  EXPECT_EQ(report(), (std::vector<std::string>{"first", "Printf buffer overflow", "third"}));
}

TEST_F(AssertReport, WrappedRingShowsTheOlderRecordsFirstAndNothingTwice) {
  for (unsigned i = 0; i < 256; ++i) put(i, "old " + std::to_string(i));
  for (unsigned i = 0; i < 3; ++i) put(i, "new " + std::to_string(i));
  set_write_pos(256 + 3);  // the pointer ran past the end: taken modulo the ring
  auto lines = report();
  // The write position reduces to slot 3, so slots 3 to 255 give 253 older lines (indexes 0 to
  // 252) and slots 0 to 2 add the three new ones.
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.front(), "old 3");
  EXPECT_EQ(lines[252], "old 255");
  EXPECT_EQ(lines.back(), "new 2");
  // A second report shows only what was added since, across the ring's end too.
  EXPECT_TRUE(report().empty());
  put(3, "later 3");
  put(4, "later 4");
  // The last report stopped at 259, which is slot 3, so only slots 3 and 4 are read now; the old
  // records from slot 5 on are not shown again.
  set_write_pos(5);
  EXPECT_EQ(report(), (std::vector<std::string>{"later 3", "later 4"}));
}

TEST_F(AssertReport, KernelAssertionRecordIsDecoded) {
  // The kernels' record writer over the same ring.
  gpu::dv::globalPrintfBuffer = static_cast<uint8_t*>(ring_);
  gpu::dv::printfBufferLength = kPrintfRingBytes;
  gpu::dv::printfBufferPtr = static_cast<uint8_t*>(ring_);
  IPCPage page{};
  gpu::dv::ipc = &page;
  // One call has two effects: the code goes to the page behind ipc, and the message goes to the
  // ring as a record with two argument slots.
  gpu::kernel_assert(0x81, "GPU tables not initialised: %u %u", 7, 9);
  EXPECT_EQ(page.assert_code, 0x81u);
  EXPECT_EQ(report(), std::vector<std::string>{"GPU tables not initialised: 7 9"});
  // These pointers refer to the local page and to a ring that TearDown frees, so they are cleared
  // before either goes away.
  gpu::dv::globalPrintfBuffer = nullptr;
  gpu::dv::printfBufferPtr = nullptr;
  gpu::dv::printfBufferLength = 0;
  gpu::dv::ipc = nullptr;
}

// ---- diagnostic pools ------------------------------------------------------------------------------------

TEST(DiagPools, CopiedAtTheirOffsets) {
  platform::gpu_sim_reset();
  ensure_gpu_modules_registered();
  const uint32_t used = 0x11223344;
  const uint64_t cmd = 0x5566778899AABBCCull, job = 0x0102030405060708ull;
  ASSERT_EQ(platform::gpu_memcpy_to_symbol("raid_pool_used", &used, 4), 0);
  ASSERT_EQ(platform::gpu_memcpy_to_symbol("raid_cmd_pool", &cmd, 8), 0);
  // Written at the pool's last 8 bytes, so finding it at the end of the image shows that the copy
  // covers the pool's full length.
  ASSERT_EQ(platform::gpu_memcpy_to_symbol("pjob_pool", &job, 8, kDiagImageBytes - kDiagPjobOffset - 8), 0);
  // The trailing parentheses zero the array, which copy_diag_pools expects of its caller.
  std::unique_ptr<uint8_t[]> image(new uint8_t[kDiagImageBytes]());
  ASSERT_EQ(copy_diag_pools(image.get()), 0);
  uint32_t u;
  uint64_t a, b;
  std::memcpy(&u, image.get(), 4);
  std::memcpy(&a, image.get() + 8, 8);
  std::memcpy(&b, image.get() + kDiagImageBytes - 8, 8);
  EXPECT_EQ(u, used);
  EXPECT_EQ(a, cmd);
  EXPECT_EQ(b, job);
  EXPECT_EQ(kDiagPjobOffset, 4210696u);
}

TEST(DiagPools, EachFailedStepIsLogged) {
  struct Case {
    const char* call;
    int nth;
    std::string line;
  } cases[] = {
      {"gpu_stream_create", 1, "Failed to create diag stream, 600"},
      {"gpu_memcpy_from_symbol_async", 1, "Failed to copy RCMD pool used, 600"},
      {"gpu_memcpy_from_symbol_async", 2, "Failed to copy RCMD pool, 600"},
      {"gpu_memcpy_from_symbol_async", 3, "Failed to copy Parity Job pool, 600"},
  };
  std::unique_ptr<uint8_t[]> image(new uint8_t[kDiagImageBytes]());
  for (const auto& c : cases) {
    platform::gpu_sim_reset();
    ensure_gpu_modules_registered();
    // Makes the nth call of the named function fail with 600; calls 1, 2 and 3 of the symbol copy
    // follow the order of the pools in the image.
    platform::gpu_sim_add_fault({c.call, c.nth, 600, 1});
    LogCapture cap;
    EXPECT_EQ(copy_diag_pools(image.get()), -1);
    EXPECT_TRUE(cap.has_message(c.line)) << c.line;
    // A failed copy must still destroy the stream it was using.
    EXPECT_EQ(platform::gpu_sim_stats().live_streams, 0);
  }
  // Keeps the last case's fault from reaching later tests.
  platform::gpu_sim_reset();
}

}  // namespace
}  // namespace vorla
