/*
 * Checks diagnostic reports by taking them apart again: the tests rebuild the keystream, inflate
 * the gzip data and compare the bytes with what went in. The helpers for stepping the keystream,
 * reading a little-endian word and inflating come first, and the end-to-end test chains them in
 * the reverse of the writing order. A shared fixture supplies a temporary log directory, a zeroed
 * IPC page and a manual clock, so the report's name and seed are predictable. The page carries the
 * state between calls: an assertion code asks for a report and a handled flag stops further ones.
 */
#include "vorlaserver/core/diag_report.h"

#include <errno.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "platform/test_clock.h"
#include "testing/core/test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

// One xorshift step with shifts 13, 7 and 17. A zero state stays zero, so callers must start from
// a non-zero seed.
uint64_t step(uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Goes from the highest byte down, so p[0] ends up lowest whatever the host's byte order: bytes 78
// 56 followed by six zeros give 0x5678.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  return v;
}

TEST(ScrambleBuffer, KeystreamLayout) {
  const uint64_t seed = 0x0123456789ABCDEFull;
  const uint64_t s1 = step(seed), s2 = step(s1);

  // Scrambling zeros leaves the bare keystream in the buffer, so it can be compared directly with
  // the generator's states.
  uint8_t eight[8] = {};
  scramble_buffer(eight, 8, seed);
  EXPECT_EQ(le64(eight), s1);

  uint8_t twelve[12] = {};
  scramble_buffer(twelve, 12, seed);
  EXPECT_EQ(le64(twelve), s1);
  // A tail shorter than 8 bytes takes the next state from its most significant byte down, while
  // full words are stored least significant byte first. If a state were 0x1122334455667788, a full
  // word would begin 88 77 66 and a three-byte tail would be 11 22 33.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(twelve[8 + i], uint8_t(s2 >> (56 - 8 * i))) << i;

  uint8_t three[3] = {};
  scramble_buffer(three, 3, seed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(three[i], uint8_t(s1 >> (56 - 8 * i))) << i;

  uint8_t none[1] = {0x5A};
  scramble_buffer(none, 0, seed);
  EXPECT_EQ(none[0], 0x5A);
}

TEST(ScrambleBuffer, TwiceRestores) {
  // 44 bytes: five full words and a four-byte tail, so both paths have to undo themselves.
  std::string data = "the quick brown fox jumps over the lazy dog!";  // not a multiple of 8
  std::string orig = data;
  scramble_buffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), 42);
  EXPECT_NE(data, orig);
  scramble_buffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), 42);
  EXPECT_EQ(data, orig);
}

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // 31 is 15 window bits plus 16, which makes zlib accept a gzip wrapper only; a raw or zlib
  // stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  // Each round hands inflate an empty 64 KiB buffer and keeps what it filled. Truncated input ends
  // in Z_BUF_ERROR instead of Z_OK, so the loop still stops and the check below it fails.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(GzipBuffer, RoundTripsAndRefusesHugeInput) {
  std::string in;
  // The pattern repeats every 251 bytes and so compresses well, while 100000 bytes need more than
  // one round of the 64 KiB buffer in gunzip.
  for (int i = 0; i < 100000; ++i) in.push_back(char(i * 7 % 251));
  std::string gz;
  ASSERT_EQ(gzip_buffer(in.data(), in.size(), -1, &gz), 0);
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(uint8_t(gz[0]), 0x1f);  // gzip wrapper
  EXPECT_EQ(uint8_t(gz[1]), 0x8b);
  EXPECT_EQ(gunzip(gz), in);

  // Incompressible input larger than the first output step still completes.
  std::string noise(4096, 0);
  uint64_t s = 99;
  for (auto& c : noise) c = char(s = step(s));
  // gz still holds the previous stream. The new one has to replace it: if it were appended, gunzip
  // would stop at the end of the first stream and return the old data.
  ASSERT_EQ(gzip_buffer(noise.data(), noise.size(), 9, &gz), 0);
  EXPECT_EQ(gunzip(gz), noise);

  // Only the length is raised, no buffer of that size exists, so the refusal has to come from the
  // length alone.
  EXPECT_EQ(gzip_buffer(in.data(), kGzipMaxInput + 1, -1, &gz), -E2BIG);
  EXPECT_EQ(gzip_buffer(in.data(), in.size(), 42, &gz), -ENOMEM);  // invalid level: init fails
}

class DiagReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = product_.root() + "/Ostrana/logs/";
    std::filesystem::create_directories(dir_);
    page_ = std::make_unique<IPCPage>();
    // All zero means no assertion code and nothing handled, the idle state from which each test
    // starts.
    std::memset(page_.get(), 0, sizeof(IPCPage));
    // 2026-12-16 10:00:00 UTC
    clock_ = std::make_shared<platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1797415200)));
    scoped_ = std::make_unique<platform::ScopedClock>(clock_);
  }
  // Returns each entry of the directory in no particular order, so a stray file left beside the
  // report would also be counted.
  std::vector<std::filesystem::path> reports() {
    std::vector<std::filesystem::path> r;
    for (auto& e : std::filesystem::directory_iterator(dir_)) r.push_back(e.path());
    return r;
  }
  // Members are destroyed in reverse order: the scoped clock goes before the clock it was given,
  // and the temporary directory goes last.
  coretest::TempProductDir product_;
  std::string dir_;
  std::unique_ptr<IPCPage> page_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<platform::ScopedClock> scoped_;
};

TEST_F(DiagReportTest, WritesDecodableReportOncePerAssertion) {
  int dumps = 0, copies = 0;
  DiagSource src{[&] { ++dumps; },
                 [&](uint8_t* img, size_t len) {
                   ++copies;
                   EXPECT_EQ(len, kDiagPoolImageBytes);
                   // The marks sit on the borders of the image layout: the counter at 0, the
                   // command pool at 8, the parity-job pool right behind it, and the very last
                   // byte. A shifted or shortened image loses at least one of them.
                   img[0] = 7;                                       // pool-used counter
                   img[8] = 0xC1;                                    // first byte of the command pool
                   img[8 + kDiagCmdPoolBytes] = 0xB2;                // first byte of the parity-job pool
                   img[kDiagPoolImageBytes - 1] = 0xEE;
                   return 0;
                 }};
  EXPECT_EQ(make_diag_report(page_.get(), src, dir_), 0);  // no assertion yet
  EXPECT_EQ(dumps, 0);

  page_->assert_code = 3;
  LogCapture logs;
  ASSERT_EQ(make_diag_report(page_.get(), src, dir_), 0);
  EXPECT_EQ(page_->assert_handled, 1);
  EXPECT_TRUE(logs.contains("GPU assertion occured"));
  EXPECT_TRUE(logs.contains("Diagnostic report created: " + dir_ + diag_report_name(1797415200)));

  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().size(), std::string("diagReport-").size() + 15);
  std::ifstream f(files[0], std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(content.size(), 8u);
  // The first 8 bytes are the seed, unscrambled and little-endian, and equal the clock's seconds.
  // The reader needs them before it can decode the rest.
  const uint64_t seed = le64(reinterpret_cast<const uint8_t*>(content.data()));
  EXPECT_EQ(seed, 1797415200u);
  std::string gz = content.substr(8);
  scramble_buffer(reinterpret_cast<uint8_t*>(gz.data()), gz.size(), seed);
  std::string image = gunzip(gz);
  ASSERT_EQ(image.size(), kDiagPoolImageBytes);
  EXPECT_EQ(uint8_t(image[0]), 7);
  EXPECT_EQ(uint8_t(image[8]), 0xC1);
  EXPECT_EQ(uint8_t(image[8 + kDiagCmdPoolBytes]), 0xB2);
  EXPECT_EQ(uint8_t(image[kDiagPoolImageBytes - 1]), 0xEE);

  // Handled: a second cycle does nothing.
  EXPECT_EQ(make_diag_report(page_.get(), src, dir_), 0);
  // assert_code is still 3 here, so it is the handled flag that keeps the callbacks from running
  // again.
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(DiagReportTest, FailuresAreHandledWithoutAFalseSuccessLine) {
  page_->assert_code = 1;
  {
    LogCapture logs;
    // The dump callback is empty in both failure cases, so the report code has to cope without
    // one.
    DiagSource fail{nullptr, [](uint8_t*, size_t) { return -EIO; }};
    EXPECT_EQ(make_diag_report(page_.get(), fail, dir_), -EIO);
    EXPECT_TRUE(logs.contains("Failed to get diag report"));
    EXPECT_EQ(page_->assert_handled, 1);
    EXPECT_TRUE(reports().empty());
  }
  // Without this reset the next call would count the assertion as handled and return 0 without
  // trying to write.
  page_->assert_handled = 0;
  {
    LogCapture logs;
    DiagSource ok{nullptr, [](uint8_t*, size_t) { return 0; }};
    EXPECT_LT(make_diag_report(page_.get(), ok, dir_ + "missing/"), 0);
    EXPECT_FALSE(logs.contains("Diagnostic report created"));
    EXPECT_EQ(page_->assert_handled, 1);
  }
}

}  // namespace
}  // namespace vorla
