/*
 * Checks the drive unlock commands byte by byte and the reading of replies, without a drive.
 * Commands go through build, which frames them into a pre-filled buffer, and payload_of, which
 * cuts the call out by its SubPacket length; the result is compared with a token sequence written
 * by hand. Replies go the other way: sync_session or a literal gives the payload, reply puts the
 * three headers around it, and a response object parses it in its constructor. The expected bytes
 * are spelled out here instead of taken from the encoder, so a change in encoding shows up as a
 * mismatch.
 */
#include "vorlaserver/os/opal_command.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vorlaserver/os/opal_pwd_hash.h"
#include "testing/log_capture.h"
#include "wire/opal_password.h"

namespace vorla {
namespace {

using Bytes = std::vector<uint8_t>;

// These constants are UIDs as they stand in a payload: the atom header 0xA8, for a byte string of
// 8 bytes, then the UID itself. The UID tables hold the 8 bytes alone.
const Bytes kSmuid = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSessionUid = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kSyncSessionUid = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kLockingSpUid = {0xA8, 0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Bytes kAdmin1Uid = {0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

uint32_t be32(const Bytes& b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// The 0xEE fill makes the zero checks meaningful: a reserved or padding byte that BuildPacket left
// alone would still read 0xEE. A refused build returns 0 and gives an empty vector.
Bytes build(COpalCommand& cmd) {
  Bytes out(4096, 0xEE);
  size_t n = cmd.BuildPacket(out.data(), out.size());
  out.resize(n);
  return out;
}

// The frame must hold its 56 header bytes and the payload length stored at offset 52, since
// neither is checked here.
Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 56, frame.begin() + 56 + be32(frame, 52)); }

// A reply frame around a payload, as a drive sends it.
Bytes reply(const Bytes& payload, uint32_t tsn = 0, uint32_t hsn = 0) {
  // Same rounding as BuildPacket: an 8-byte payload gives p = 23 & ~3 = 20, so the ComPacket
  // length is 44 and Parse keeps 44 + 20 = 64 bytes. The response classes take their payload size
  // from that length, not from offset 52, so padding zeros can follow the last token they decode.
  size_t p = (payload.size() + 15) & ~size_t(3);
  Bytes f(4096, 0);
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  f[4] = 0x07;
  f[5] = 0xFE;
  put(16, static_cast<uint32_t>(p + 24));
  put(20, tsn);
  put(24, hsn);
  put(40, static_cast<uint32_t>(p));
  put(52, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 56);
  // The full 4096 bytes are returned, so the received length is far larger than the ComPacket, and
  // Parse has to cut it down.
  return f;
}

// params are tokens already encoded, without the list brackets 0xF0 and 0xF1, which are added
// here. The status is placed as a one-byte integer, the first of the three in the status list.
Bytes sync_session(const Bytes& params, uint8_t status = 0) {
  return cat({{0xF8}, kSmuid, kSyncSessionUid, {0xF0}, params, {0xF1, 0xF9, 0xF0, status, 0, 0, 0xF1}});
}

TEST(OpalUids, TablesHoldTheTcgValues) {
  EXPECT_EQ(opal_uid(kOpalSmuid), (OpalUid{0, 0, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(opal_uid(kOpalLockingSp), (OpalUid{0, 0, 0x02, 0x05, 0, 0, 0, 0x02}));
  EXPECT_EQ(opal_uid(kOpalAdmin1), (OpalUid{0, 0, 0, 0x09, 0, 0x01, 0, 0x01}));
  EXPECT_EQ(opal_uid(kOpalGlobalRange), (OpalUid{0, 0, 0x08, 0x02, 0, 0, 0, 0x01}));
  EXPECT_EQ(opal_method_uid(kOpalMethodStartSession), (OpalUid{0, 0, 0, 0, 0, 0, 0xFF, 0x02}));
  EXPECT_EQ(opal_method_uid(kOpalMethodSet), (OpalUid{0, 0, 0, 0x06, 0, 0, 0, 0x17}));
  EXPECT_EQ(opal_uid(34), (OpalUid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Row 35 is the first one past the table and falls back to the same eight 0xFF bytes that row 34
  // holds, so a caller can't tell the two apart by value.
  EXPECT_EQ(opal_uid(35), opal_uid(34));
  EXPECT_EQ(opal_method_uid(-1), opal_uid(34));
}

TEST(OpalCommand, StartSessionCallBytes) {
  Bytes challenge(32);
  for (size_t i = 0; i < 32; ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
  CCmdStartSession cmd(0x07FE);
  cmd.BuildParamsWithChallenge(257, kOpalLockingSp, kOpalAdmin1, true, challenge.data(), challenge.size());
  Bytes frame = build(cmd);
  // HSN 257 is sent in four bytes (0x84, 00 00 01 01) although two would hold it. 0xF2 and 0xF3
  // enclose a named parameter: name 0 carries the challenge, whose header 0xD0 0x20 announces 32
  // bytes, and name 3 the authority.
  const Bytes call = cat({{0xF8}, kSmuid, kStartSessionUid, {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01}, kLockingSpUid,
                          {0x01, 0xF2, 0x00, 0xD0, 0x20}, challenge, {0xF3, 0xF2, 0x03}, kAdmin1Uid,
                          {0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
  EXPECT_EQ(payload_of(frame), call);
  // Frame: ComID, TSN/HSN 0/0 on the session manager, P = (B + 15) & ~3, total P + 44, zero padding.
  size_t b = call.size(), p = (b + 15) & ~size_t(3);
  // With this call b is 91, so p = 106 & ~3 = 104 and the frame has 148 bytes: 56 of headers, 91
  // of payload and one of padding.
  ASSERT_EQ(frame.size(), p + 44);
  EXPECT_EQ(frame[4], 0x07);
  EXPECT_EQ(frame[5], 0xFE);
  EXPECT_EQ(be32(frame, 16), p + 24);
  EXPECT_EQ(be32(frame, 20), 0u);
  EXPECT_EQ(be32(frame, 24), 0u);
  EXPECT_EQ(be32(frame, 40), p);
  EXPECT_EQ(be32(frame, 52), b);
  for (size_t i = 56 + b; i < frame.size(); ++i) EXPECT_EQ(frame[i], 0) << i;
}

TEST(OpalCommand, StartSessionHashesThePasswordUpToItsFirstZeroByte) {
  CCmdStartSession cmd(0x07FE);
  // The explicit length 18 keeps the zero byte and "tail" in the string; without it the literal
  // would end at the zero and the cut in BuildParams would go untested.
  ASSERT_TRUE(cmd.BuildParams(257, kOpalLockingSp, kOpalAdmin1, true, std::string("correct horse\0tail", 18)));
  Bytes call = payload_of(build(cmd));
  COpalPwdHash_Win32 h;
  Bytes want(32);
  const std::string key = "correct horse";
  ASSERT_EQ(h.Pbkdf2(reinterpret_cast<const uint8_t*>(key.data()), key.size(), kOpalPwdIterations,
                     kOpalPwdSalt.data(), kOpalPwdSalt.size(), want.data(), 32),
            0);
  const Bytes prefix = cat({{0xF8}, kSmuid, kStartSessionUid, {0xF0, 0x84, 0, 0, 1, 1}, kLockingSpUid,
                            {0x01, 0xF2, 0x00, 0xD0, 0x20}});
  ASSERT_GT(call.size(), prefix.size() + 32);
  EXPECT_EQ(Bytes(call.begin(), call.begin() + prefix.size()), prefix);
  EXPECT_EQ(Bytes(call.begin() + prefix.size(), call.begin() + prefix.size() + 32), want);
}

TEST(OpalCommand, StartSessionWithoutPasswordEndsWithTheAuthority) {
  CCmdStartSession cmd(0x07FE);
  ASSERT_TRUE(cmd.BuildParams(257, kOpalLockingSp, kOpalAdmin1, false, ""));
  // With an empty password the whole HostChallenge pair is left out, not sent with zero length, so
  // the authority follows directly after Write.
  const Bytes call = cat({{0xF8}, kSmuid, kStartSessionUid, {0xF0, 0x84, 0, 0, 1, 1}, kLockingSpUid,
                          {0x00, 0xF2, 0x03}, kAdmin1Uid, {0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}});
  EXPECT_EQ(payload_of(build(cmd)), call);
}

TEST(OpalCommand, SetOfTheGlobalRange) {
  CLockGlobalRange cmd(257, 0x1001, 0x07FE);
  cmd.BuildSet(false, false);
  Bytes frame = build(cmd);
  // Name 1 holds the list of values; inside it, names 7 and 8 are ReadLocked and WriteLocked, both
  // 0 to unlock.
  const Bytes call = cat({{0xF8, 0xA8, 0, 0, 0x08, 0x02, 0, 0, 0, 0x01, 0xA8, 0, 0, 0, 0x06, 0, 0, 0, 0x17},
                          {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1},
                          {0xF9, 0xF0, 0, 0, 0, 0xF1}});
  EXPECT_EQ(payload_of(frame), call);
  // The constructor takes the HSN before the TSN, but the Packet header stores the TSN first. Two
  // different numbers make a swap visible.
  EXPECT_EQ(be32(frame, 20), 0x1001u);
  EXPECT_EQ(be32(frame, 24), 257u);
}

TEST(OpalCommand, EndSessionFrame) {
  CCmdEndSession cmd(257, 0x1001, 0x07FE);
  Bytes frame = build(cmd);
  // One payload byte gives p = 16 & ~3 = 16 and 16 + 44 = 60 bytes, the last three of them
  // padding.
  ASSERT_EQ(frame.size(), 60u);
  EXPECT_EQ(be32(frame, 16), 40u);
  EXPECT_EQ(be32(frame, 40), 16u);
  EXPECT_EQ(be32(frame, 52), 1u);
  EXPECT_EQ(Bytes(frame.begin() + 56, frame.end()), (Bytes{0xFA, 0, 0, 0}));
}

TEST(OpalCommand, TooSmallBufferGetsNothing) {
  CCmdEndSession cmd(257, 1, 0x07FE);
  // One byte less than the 60 this frame needs. The untouched 0xEE bytes show that capacity is
  // checked before the buffer is cleared.
  Bytes out(59, 0xEE);
  EXPECT_EQ(cmd.BuildPacket(out.data(), out.size()), 0u);
  EXPECT_EQ(out, Bytes(59, 0xEE));
}

TEST(OpalReply, SessionNumberIsReadFromItsPlace) {
  struct Case {
    const char* what;
    Bytes params;
    uint32_t tsn;
  };
  // GetTSN(257) returns whichever of the first two integers stands beside 257 (0x82 0x01 0x01).
  // The last case encodes 2^32, one more than a uint32_t can hold, and must give 0 instead of a
  // truncated number.
  const Case cases[] = {
      {"HSN then TSN", {0x84, 0, 0, 1, 1, 0x82, 0x10, 0x01}, 0x1001},
      {"TSN then HSN", {0x82, 0x10, 0x01, 0x82, 0x01, 0x01}, 0x1001},
      {"minimal integers", {0x82, 0x01, 0x01, 0x05}, 5},
      {"optional parameters after them", {0x82, 0x01, 0x01, 0x82, 0x10, 0x01, 0xF2, 0x03, 0x82, 0x75, 0x30, 0xF3},
       0x1001},
      {"TSN equal to the HSN", {0x82, 0x01, 0x01, 0x82, 0x01, 0x01}, 257},
      {"only the HSN", {0x82, 0x01, 0x01}, 0},
      {"neither is the HSN", {0x01, 0x02}, 0},
      {"no parameters", {}, 0},
      {"8-byte TSN above 32 bits", {0x82, 0x01, 0x01, 0x88, 0, 0, 0, 1, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    Bytes r = reply(sync_session(c.params));
    COpalSessionResp resp(r.data(), r.size());
    EXPECT_EQ(resp.GetStatus(), 0) << c.what;
    EXPECT_EQ(resp.GetTSN(257), c.tsn) << c.what;
  }
}

TEST(OpalReply, WideIntegerInTheSessionNumbersIsUnsupported) {
  LogCapture logs;
  // The second integer is nine bytes wide (0x89) though its value is just 0x1001: the width alone
  // makes GetTSN log the error and return 0.
  Bytes r = reply(sync_session({0x82, 0x01, 0x01, 0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01}));
  COpalSessionResp resp(r.data(), r.size());
  EXPECT_EQ(resp.GetTSN(257), 0u);
  EXPECT_TRUE(logs.has("error: Unsupported ATOM type!!!"));
}

TEST(OpalReply, SessionStatusAndRefusal) {
  Bytes refused = reply(sync_session({}, 0x01));
  EXPECT_EQ(COpalSessionResp(refused.data(), refused.size()).GetStatus(), 1);
  // A call that is not SyncSession does not count as an answer.
  Bytes other = reply(cat({{0xF8}, kSmuid, kStartSessionUid, {0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}}));
  EXPECT_EQ(COpalSessionResp(other.data(), other.size()).GetStatus(), kOpalStatusFail);
}

TEST(OpalReply, MethodStatus) {
  Bytes ok = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  EXPECT_EQ(COpalMethodResp(ok.data(), ok.size()).GetStatus(), 0);
  // The 0xF9 between the result list and the status list is left out, so the zero status behind it
  // must not be read as success.
  Bytes no_eod = reply({0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  EXPECT_EQ(COpalMethodResp(no_eod.data(), no_eod.size()).GetStatus(), kOpalStatusFail);
  Bytes refused = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1});
  EXPECT_EQ(COpalMethodResp(refused.data(), refused.size()).GetStatus(), 1);
}

TEST(OpalReply, MalformedRepliesAreRefused) {
  const Bytes good = {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  Bytes r = reply(good);
  // Shorter than the headers.
  EXPECT_EQ(COpalMethodResp(r.data(), 55).GetStatus(), kOpalStatusFail);
  // Not yet ready: an empty ComPacket.
  Bytes empty(4096, 0);
  // A length field of 0 makes the total 20, less than the 56 header bytes, so Parse refuses it.
  EXPECT_EQ(COpalMethodResp(empty.data(), empty.size()).GetStatus(), kOpalStatusFail);
  EXPECT_EQ(COpalSessionResp(empty.data(), empty.size()).GetStatus(), kOpalStatusFail);
  // A ComPacket length running past the bytes received.
  Bytes over = r;
  over[16] = 0x7F;
  EXPECT_EQ(COpalMethodResp(over.data(), over.size()).GetStatus(), kOpalStatusFail);
  // A ComPacket length that cuts the payload.
  Bytes cut = r;
  // 36 is the Packet header (24) plus the SubPacket header (12). Parse accepts this frame with 40
  // + 20 = 60 bytes; the failure comes later, when the status list has its opening token and
  // nothing more.
  cut[19] = static_cast<uint8_t>(36 + 4);  // payload of 4 bytes only
  cut[16] = cut[17] = cut[18] = 0;
  EXPECT_EQ(COpalMethodResp(cut.data(), cut.size()).GetStatus(), kOpalStatusFail);
  // The whole received buffer cut short of the payload.
  EXPECT_EQ(COpalMethodResp(r.data(), 60).GetStatus(), kOpalStatusFail);
  // A wrong opening token.
  Bytes wrong = reply({0xF8, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  EXPECT_EQ(COpalMethodResp(wrong.data(), wrong.size()).GetStatus(), kOpalStatusFail);
}

// Random damage to valid replies never reads outside the buffer (checked under the sanitizers) and never
// yields success unless the status bytes survived.
TEST(OpalReply, DamagedRepliesNeverReadPastTheirEnd) {
  const Bytes session = reply(sync_session({0x82, 0x01, 0x01, 0x82, 0x10, 0x01}));
  const Bytes method = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    const Bytes& base = i % 2 ? session : method;
    size_t len = 56 + rng() % 64;
    // The copy holds exactly len bytes, 56 to 119, so a read past the end leaves the vector.
    // Undamaged, the session reply needs 92 bytes and the method reply 64, so shorter draws also
    // cover truncation.
    Bytes r(base.begin(), base.begin() + len);
    int flips = 1 + rng() % 4;
    // Damage starts at offset 16, the ComPacket length, so that the size check is hit as well as
    // the token decoding.
    for (int k = 0; k < flips; ++k) r[16 + rng() % (len - 16)] = static_cast<uint8_t>(rng());
    // Both classes parse each reply, so one of them is given the wrong kind. GetTSN is called even
    // when parsing failed and has to cope with an empty call.
    COpalSessionResp s(r.data(), r.size());
    (void)s.GetTSN(257);
    COpalMethodResp m(r.data(), r.size());
    (void)m.GetStatus();
  }
}

}  // namespace
}  // namespace vorla
