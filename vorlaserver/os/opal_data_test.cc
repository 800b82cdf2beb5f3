/*
 * Checks the token tree by comparing encoded nodes with literal wire bytes, then decoding those
 * bytes and encoding the result again. Small helpers build the expected sequences and run Encode
 * into an oversized buffer. The cases move from single atoms through nested lists and named values
 * to the status list and a whole method call. Malformed, truncated and too deeply nested input
 * must decode to 0 bytes consumed.
 */
#include "vorlaserver/os/opal_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorla {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer has 8 spare bytes and is filled with 0xEE, and the result is cut to the count Encode
// returns. A wrong count or an unwritten byte therefore shows up in the comparison, and a return
// of 0 gives an empty vector.
Bytes encode(const COpalData& d) {
  Bytes out(d.GetSize() + 8, 0xEE);
  size_t n = d.Encode(out.data(), out.size());
  out.resize(n);
  return out;
}

// Counts up from first, so that each position holds a different byte and a shifted or reversed
// copy is noticed: seq(3) is 1, 2, 3.
Bytes seq(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST(OpalAtom, EncodingTable) {
  struct Case {
    const char* what;
    COpalDataAtom atom;
    Bytes wire;
  };
  const OpalUid uid = {0, 0, 2, 5, 0, 0, 0, 2};
  // The rows sit on both sides of the form limits: 15 bytes use the short header 0xAF and 16 the
  // medium 0xD0 0x10, while lengths 0 and 33 leave the atom empty.
  const Case cases[] = {
      {"tiny integer", COpalDataAtom::Uint8(5), {0x05}},
      {"1-byte integer of 64 or more", COpalDataAtom::Uint8(100), {0x81, 0x64}},
      {"4-byte integer 257", COpalDataAtom::Uint32(257), {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"4-byte integer 0", COpalDataAtom::Uint32(0), {0x84, 0, 0, 0, 0}},
      {"UID", COpalDataAtom(uid), {0xA8, 0, 0, 2, 5, 0, 0, 0, 2}},
      {"1 byte", COpalDataAtom(seq(1).data(), 1), {0xA1, 0x01}},
      {"15 bytes", COpalDataAtom(seq(15).data(), 15), cat({{0xAF}, seq(15)})},
      {"16 bytes", COpalDataAtom(seq(16).data(), 16), cat({{0xD0, 0x10}, seq(16)})},
      {"32 bytes", COpalDataAtom(seq(32).data(), 32), cat({{0xD0, 0x20}, seq(32)})},
      {"0 bytes", COpalDataAtom(seq(1).data(), 0), {}},
      {"33 bytes", COpalDataAtom(seq(33).data(), 33), {}},
      {"empty", COpalDataAtom(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.atom), c.wire) << c.what;
    EXPECT_EQ(c.atom.GetSize(), c.wire.size()) << c.what;
    // An empty atom writes no bytes, so there is nothing to decode back.
    if (c.wire.empty()) continue;
    COpalDataAtom back;
    ASSERT_EQ(back.Decode(c.wire.data(), c.wire.size()), c.wire.size()) << c.what;
    EXPECT_EQ(encode(back), c.wire) << c.what;
  }
}

TEST(OpalAtom, DecodesIntegersInHostOrder) {
  // The width is 2 and the wire order big-endian, so the value is 0x10 * 256 + 0x01 = 0x1001.
  const Bytes wire = {0x82, 0x10, 0x01};
  COpalDataAtom a;
  ASSERT_EQ(a.Decode(wire.data(), wire.size()), 3u);
  uint64_t v = 0;
  ASSERT_TRUE(a.GetUint(&v));
  EXPECT_EQ(v, 0x1001u);
  EXPECT_EQ(a.kind(), 0x82);
}

// The medium form may carry any length up to the largest value an atom holds, short ones included; such
// an atom keeps its form when written again.
TEST(OpalAtom, DecodesMediumByteSequencesOfAnyLength) {
  // Length 0 matters here: the atom gets kind 0xD000, counts as a byte sequence and still writes
  // its two header bytes. Lengths 1 to 15 would become short atoms if the received form were not
  // kept.
  for (uint8_t n : {0, 1, 5, 8, 15, 16, 32}) {
    SCOPED_TRACE(int(n));
    const Bytes wire = cat({{0xD0, n}, seq(n)});
    COpalDataAtom a;
    ASSERT_EQ(a.Decode(wire.data(), wire.size()), wire.size());
    EXPECT_TRUE(a.is_bytes());
    EXPECT_EQ(a.length(), n);
    EXPECT_EQ(Bytes(a.value(), a.value() + a.length()), seq(n));
    EXPECT_EQ(a.GetSize(), wire.size());
    EXPECT_EQ(encode(a), wire);
  }
}

TEST(OpalAtom, RefusesFormsItDoesNotSpeakAndTruncation) {
  const Bytes bad[] = {
      {0x80},                       // empty short atom
      {0x90, 0x01},                 // signed short integer
      {0xA0},                       // empty byte sequence
      {0xB1, 0x00},                 // continued byte sequence
      {0xD0, 0x21},                 // medium atom of 33 bytes
      {0xD4, 0x10},                 // medium integer
      {0xE0, 0, 0, 1, 0},           // long atom
      {0x84, 0x00, 0x00},           // integer cut short
      {0xA8, 1, 2, 3},              // UID cut short
      {0xD0, 0x10, 1, 2},           // medium atom cut short
      {0xD0},                       // medium atom without its length
      {0xF1},                       // a token, not an atom
  };
  for (const auto& b : bad) {
    COpalDataAtom a;
    // The first byte, printed in decimal, tells which row failed.
    EXPECT_EQ(a.Decode(b.data(), b.size()), 0u) << static_cast<int>(b[0]);
  }
}

TEST(OpalAtom, EncodeIntoTooSmallBufferWritesNothing) {
  auto a = COpalDataAtom::Uint32(257);
  // One byte short of the 5 that 257 needs. The 0xEE filling proves that not even the header was
  // written before the refusal.
  Bytes out(4, 0xEE);
  EXPECT_EQ(a.Encode(out.data(), out.size()), 0u);
  EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST(OpalList, NestedListsAndNamedValuesRoundTrip) {
  COpalList inner;
  inner.Append(COpalNamePair(COpalDataAtom::Uint8(7), COpalDataAtom::Uint8(0)));
  inner.Append(COpalNamePair(COpalDataAtom::Uint8(8), COpalDataAtom::Uint8(1)));
  COpalList outer;
  outer.Append(COpalNamePair(COpalDataAtom::Uint8(1), inner));
  // Outer list, name 1, inner list with 7 = 0 and 8 = 1, then the closing tokens in reverse order
  // of opening.
  const Bytes wire = {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x01, 0xF3, 0xF1, 0xF3, 0xF1};
  EXPECT_EQ(encode(outer), wire);

  COpalList back;
  ASSERT_EQ(back.Decode(wire.data(), wire.size()), wire.size());
  EXPECT_EQ(encode(back), wire);
  COpalList copy(back);  // deep copy
  // Clearing the source shows that the copy owns its own children.
  back.Clear();
  EXPECT_EQ(encode(copy), wire);
}

TEST(OpalList, NamedValueWithEmptyNameWritesOnlyTheValue) {
  COpalNamePair p(COpalDataAtom(), COpalDataAtom::Uint8(3));
  EXPECT_EQ(encode(p), Bytes{0x03});
}

TEST(OpalList, MalformedListsAreRefused) {
  const Bytes bad[] = {
      {0xF0, 0x01, 0x02},              // no closing token
      {0xF0, 0xF2, 0x01, 0x02, 0xF1},  // named value without its end
      {0xF0, 0xF2, 0x01, 0xF3, 0xF1},  // named value without a value
      {0xF0, 0xF9, 0xF1},              // a token that is no node
      {0xF0, 0x84, 0x00, 0xF1},        // atom running into the closing token
      {0xF1},                          // not a list
  };
  for (const auto& b : bad) {
    COpalList l;
    EXPECT_EQ(l.Decode(b.data(), b.size()), 0u);
  }
  // Reads never pass the length given, even when the closing token follows it.
  const Bytes wire = {0xF0, 0x01, 0xF1};
  // With a length of 2 the list opens and reads the atom 0x01, then runs out; the 0xF1 lying just
  // behind must not be used.
  COpalList l;
  EXPECT_EQ(l.Decode(wire.data(), 2), 0u);
}

TEST(OpalList, NestingBeyondTheLimitIsRefused) {
  Bytes deep(200, 0xF0);
  deep.insert(deep.end(), 200, 0xF1);
  COpalList l;
  EXPECT_EQ(l.Decode(deep.data(), deep.size()), 0u);
  // The outermost list is at depth 0, so 16 nested lists reach depth 15 and stay within the limit.
  // The 200 above fail once a list would start at depth 17.
  Bytes ok(kOpalMaxDepth, 0xF0);
  ok.insert(ok.end(), kOpalMaxDepth, 0xF1);
  EXPECT_EQ(l.Decode(ok.data(), ok.size()), ok.size());
}

TEST(OpalMethodStatus, FreshAndClearedHoldThreeZeros) {
  COpalMethodStatus s;
  EXPECT_EQ(encode(s), (Bytes{0xF0, 0x00, 0x00, 0x00, 0xF1}));
  EXPECT_EQ(s.status(), kOpalStatusFail);
  const Bytes wire = {0xF0, 0x01, 0x00, 0x00, 0xF1};
  ASSERT_EQ(s.Decode(wire.data(), wire.size()), wire.size());
  EXPECT_EQ(s.status(), 1);
  // A well-formed list but without a status, so it is refused, and the 1 from the decode before
  // must give way to FAIL.
  const Bytes empty = {0xF0, 0xF1};
  EXPECT_EQ(s.Decode(empty.data(), empty.size()), 0u);
  EXPECT_EQ(s.status(), kOpalStatusFail);
}

TEST(OpalCall, EncodesAndDecodes) {
  COpalCmdPayload call;
  call.invoking = COpalDataAtom(OpalUid{0, 0, 0, 0, 0, 0, 0, 0xFF});
  call.method = COpalDataAtom(OpalUid{0, 0, 0, 0, 0, 0, 0xFF, 0x03});
  call.params.Append(COpalDataAtom::Uint32(257));
  // 32 bytes: the call token, two UIDs of 9 bytes each, 7 for the parameter list, end of data, and
  // 5 for the status list.
  const Bytes wire = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
                      0xF0, 0x84, 0, 0, 1, 1, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
  EXPECT_EQ(encode(call), wire);
  COpalCmdPayload back;
  ASSERT_EQ(back.Decode(wire.data(), wire.size()), wire.size());
  // The sender's own status() is still 63 although its list holds zeros; the decoded copy reads
  // the first zero and reports 0.
  EXPECT_EQ(back.status.status(), 0);
  EXPECT_EQ(encode(back), wire);
  // Every prefix is refused.
  for (size_t n = 0; n < wire.size(); ++n) EXPECT_EQ(back.Decode(wire.data(), n), 0u) << n;
}

}  // namespace
}  // namespace vorla
