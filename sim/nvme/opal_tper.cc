// The simulated drive's TCG responder. Requests arrive as ComPackets on the base ComID; the one reply a
// request produces waits for the next receive on that ComID.
#include "sim/nvme/opal_tper.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/file_write.h"
#include "wire/nvme_spec.h"
#include "wire/opal_password.h"

namespace vorla::sim {

namespace {

using Bytes = std::vector<uint8_t>;

// Answers TCG security send and receive commands for a simulated self-encrypting drive. A send is
// unpacked from its packet headers, split into tokens and handled either as a session start or as
// a request inside the open session, and the answer is framed and parked until a receive collects
// it. Opening a session with the right PIN is what lets a later Set change the read and write lock
// flags. One mutex guards the session, PIN, options, parked reply and event log, and PIN and lock
// changes are also written to a state file if a path is set.
constexpr Bytes::value_type kCall = 0xF8, kEndOfData = 0xF9, kEndOfSession = 0xFA, kStartList = 0xF0,
                            kEndList = 0xF1, kStartName = 0xF2, kEndName = 0xF3;
// Requests are matched against these eight-byte UIDs byte for byte; they are also what replies are
// built from.
const Bytes kSmuid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSessionMethod = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kSyncSessionMethod = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Bytes kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
const Bytes kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
const Bytes kSetMethod = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

uint16_t invalid_field() { return nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true); }

// Header fields on the wire are big-endian, so they are assembled byte by byte and do not depend
// on the host's byte order or alignment.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// One token of the data stream.
struct Tok {
  enum Kind { kInt, kBytes, kControl } kind;
  uint64_t u = 0;  // kInt value, kControl token
  Bytes b;         // kBytes
};

// Reads the whole stream into tokens; false on anything malformed or unsupported.
bool tokenize(const uint8_t* p, size_t n, std::vector<Tok>& out) {
  // Worked examples: 0x82 0x75 0x30 is a short integer atom of two bytes, 30000. 0xA8 starts an
  // eight-byte string. 0xD0 0x20 starts a medium byte atom of 32 bytes. When false is returned,
  // out may already hold the tokens read so far.
  size_t i = 0;
  while (i < n) {
    uint8_t t = p[i];
    if (t <= 0x7F) {  // tiny atom (signed ones read as their bits)
      out.push_back({Tok::kInt, uint64_t(t & 0x3F), {}});
      ++i;
      continue;
    }
    if (t >= 0xF0) {
      if (t != 0xFF) out.push_back({Tok::kControl, t, {}});  // 0xFF: empty filler
      ++i;
      continue;
    }
    size_t len = 0, hdr = 0;
    bool bytes = false;
    if (t <= 0xBF) {  // short atom
      bytes = t & 0x20;
      len = t & 0x0F;
      hdr = 1;
    } else if (t <= 0xDF) {  // medium atom
      if (i + 1 >= n) return false;
      bytes = t & 0x10;
      len = size_t(t & 0x07) << 8 | p[i + 1];
      hdr = 2;
    } else {
      return false;  // long atoms are not spoken here
    }
    // Checked before any content is read, so an atom that claims more than the remaining input
    // fails the whole stream.
    if (i + hdr + len > n) return false;
    Tok tok{bytes ? Tok::kBytes : Tok::kInt, 0, {}};
    if (bytes) {
      tok.b.assign(p + i + hdr, p + i + hdr + len);
    } else {
      // The value is collected in 64 bits, and a longer integer would lose its top bytes.
      if (len > 8) return false;
      for (size_t k = 0; k < len; ++k) tok.u = tok.u << 8 | p[i + hdr + k];
    }
    out.push_back(std::move(tok));
    i += hdr + len;
  }
  return true;
}

// An index past the end gives false, so callers can test the token after the one they hold without
// a bounds check of their own.
bool is_ctl(const std::vector<Tok>& t, size_t i, uint8_t c) {
  return i < t.size() && t[i].kind == Tok::kControl && t[i].u == c;
}

// A call: CALL, invoking UID, method UID, START_LIST ... END_LIST, END_OF_DATA, status list. The
// parameters are the tokens between the list brackets.
bool split_call(const std::vector<Tok>& t, Bytes& invoking, Bytes& method, std::vector<Tok>& params) {
  // Six tokens is the shortest call: CALL, two UIDs, an empty bracket pair and END_OF_DATA. The
  // status list after them is not examined.
  if (t.size() < 6 || !is_ctl(t, 0, kCall) || t[1].kind != Tok::kBytes || t[2].kind != Tok::kBytes ||
      !is_ctl(t, 3, kStartList)) {
    return false;
  }
  invoking = t[1].b;
  method = t[2].b;
  // Counts nested lists so that the loop stops at the bracket closing the outer one. In the
  // parameters of a Set the inner list closes first, bringing depth from 2 to 1, and the scan goes
  // on.
  int depth = 1;
  size_t i = 4;
  for (; i < t.size(); ++i) {
    if (is_ctl(t, i, kStartList)) ++depth;
    if (is_ctl(t, i, kEndList) && --depth == 0) break;
  }
  if (i >= t.size() || !is_ctl(t, i + 1, kEndOfData)) return false;
  params.assign(t.begin() + 4, t.begin() + static_cast<long>(i));
  return true;
}

// Minimal unsigned integer atom.
void put_uint(Bytes& out, uint64_t v) {
  // Values up to 63 fit in one byte, zero included. Larger ones get a length byte and big-endian
  // content: 4096 becomes 0x82 0x10 0x00.
  if (v < 64) {
    out.push_back(uint8_t(v));
    return;
  }
  int n = 0;
  for (uint64_t x = v; x; x >>= 8) ++n;
  out.push_back(uint8_t(0x80 + n));
  for (int k = n - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
}

void put_uid(Bytes& out, const Bytes& uid) {
  // 0xA8 is a short byte atom with a fixed length of 8, so uid must have exactly eight bytes.
  out.push_back(0xA8);
  out.insert(out.end(), uid.begin(), uid.end());
}

void put_status(Bytes& out, uint8_t status) {
  // The status byte is written raw and reads back as a tiny atom, which holds for codes below 64.
  out.insert(out.end(), {kEndOfData, kStartList, status, 0, 0, kEndList});
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool unhex(const std::string& s, Bytes& out) {
  // An odd length is refused. An empty string succeeds with empty output, which is how load
  // accepts a state without a PIN.
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// Lengths are compared first because CRYPTO_memcmp needs equal sizes; its running time does not
// depend on where the bytes differ. Two empty values do not match, so a drive without a PIN cannot
// be authenticated to with an empty challenge.
bool same_secret(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Derives the PIN with PBKDF2 over HMAC-SHA1, using only the characters before the first NUL. A
// failed derivation gives an empty vector, which provision refuses.
std::vector<uint8_t> sed_pin_from_password(const std::string& password) {
  Bytes pin(kOpalPwdLength);
  size_t n = password.find('\0');
  if (n == std::string::npos) n = password.size();
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(n), kOpalPwdSalt.data(),
                             static_cast<int>(kOpalPwdSalt.size()), static_cast<int>(kOpalPwdIterations),
                             EVP_sha1(), static_cast<int>(pin.size()), pin.data());
  if (ok != 1) return {};
  return pin;
}

OpalTper::OpalTper(std::string state_path) : path_(std::move(state_path)) {}

bool OpalTper::load(std::string& error) {
  platform::MutexLock lock(mu_);
  // With no path the state lives in memory only, and a missing file means a drive not yet
  // provisioned. Neither is an error.
  if (path_.empty() || !std::filesystem::exists(path_)) return true;
  std::ifstream f(path_);
  std::stringstream ss;
  ss << f.rdbuf();
  // Exceptions are turned off, so malformed JSON comes back as a discarded value. The object test
  // below has to precede value(), which throws on other types.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  Bytes pin;
  if (!f || j.is_discarded() || !j.is_object() || !unhex(j.value("pin", std::string()), pin)) {
    error = "unreadable self-encrypting drive state " + path_;
    return false;
  }
  // A file that says provisioned but has no PIN counts as not provisioned, since nobody could
  // unlock such a drive.
  st_.provisioned = j.value("provisioned", false) && !pin.empty();
  pin_ = pin;
  st_.read_locked = st_.write_locked = st_.provisioned;  // locked at power-on
  return true;
}

// Callers hold mu_. With an empty path this succeeds without writing anything.
bool OpalTper::save(std::string& error) {
  if (path_.empty()) return true;
  nlohmann::json j = {{"provisioned", st_.provisioned}, {"pin", hex(pin_)},
                      {"read_locked", st_.read_locked}, {"write_locked", st_.write_locked}};
  std::error_code ec;
  // The error code is not looked at here: if the directory is still missing, the write below fails
  // and reports it.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  platform::AtomicWriteOptions options;
  // Readable by the owner only, because the file holds the PIN in hex.
  options.mode = 0600;
  const int rc = platform::write_file_atomically(path_, j.dump(), options);
  if (rc != 0) error = "cannot save self-encrypting drive state " + path_ + ": " + std::strerror(-rc);
  return rc == 0;
}

// Sets or replaces the PIN and leaves the lock flags as they are. If saving fails, the old PIN and
// state are put back, so memory does not get ahead of the file.
bool OpalTper::provision(const std::vector<uint8_t>& pin, std::string& error) {
  if (pin.empty() || pin.size() > 32) {
    error = "the password must be derived to 1..32 bytes";
    return false;
  }
  platform::MutexLock lock(mu_);
  auto old_pin = pin_;
  auto old = st_;
  pin_ = pin;
  st_.provisioned = true;
  if (save(error)) return true;
  pin_ = old_pin;
  st_ = old;
  return false;
}

bool OpalTper::lock(std::string& error) {
  platform::MutexLock lock(mu_);
  if (!st_.provisioned) {
    error = "the drive has no password: provision it first";
    return false;
  }
  st_.read_locked = st_.write_locked = true;
  return save(error);
}

// Drops the session and any uncollected reply, and locks a provisioned drive again. The PIN
// survives, and nothing is written because load locks a provisioned drive anyway.
void OpalTper::power_cycle() {
  platform::MutexLock lock(mu_);
  st_.session_open = false;
  pending_.clear();
  if (st_.provisioned) st_.read_locked = st_.write_locked = true;
}

TperState OpalTper::state() const {
  platform::MutexLock lock(mu_);
  return st_;
}

void OpalTper::set_options(const TperOptions& o) {
  platform::MutexLock lock(mu_);
  opt_ = o;
}

TperOptions OpalTper::options() const {
  platform::MutexLock lock(mu_);
  return opt_;
}

std::vector<std::string> OpalTper::events() const {
  platform::MutexLock lock(mu_);
  return events_;
}

void OpalTper::clear_events() {
  platform::MutexLock lock(mu_);
  events_.clear();
}

bool OpalTper::locked() {
  platform::MutexLock lock(mu_);
  return st_.read_locked || st_.write_locked;
}

// ---- security receive -----------------------------------------------------------------------------------

uint16_t OpalTper::security_recv(uint8_t secp, uint16_t spsp, uint8_t* data, uint32_t len) {
  platform::MutexLock lock(mu_);
  // Bytes not filled in below reach the host as zeros, so a buffer too short for an answer still
  // gets defined content.
  std::memset(data, 0, len);
  if (secp == 0 && spsp == 0) {  // supported security protocols: 0 and 1
    if (len >= 10) {
      // Bytes 6 and 7 hold the length of the list, two protocols, which follows at bytes 8 and 9.
      wr16(data + 6, 2);
      data[8] = 0;
      data[9] = 1;
    }
    return 0;
  }
  if (secp != 1) return invalid_field();
  // Discovery needs no session and leaves a waiting reply alone.
  if (spsp == 1) {
    discovery(data, len);
    return 0;
  }
  if (spsp != opt_.base_comid) return invalid_field();
  // A reply that does not fit stays parked. With 100 bytes waiting and a 64-byte buffer, the host
  // gets a bare header with 100 at offset 8 and can ask again with more room. With no_reply set
  // the header shows nothing outstanding even if a reply exists.
  if (pending_.empty() || opt_.no_reply || pending_.size() > len) {
    if (len >= 20) {  // an empty ComPacket: nothing ready (or more than fits: outstanding data)
      wr16(data + 4, spsp);
      if (!pending_.empty() && !opt_.no_reply) wr32(data + 8, static_cast<uint32_t>(pending_.size()));
    }
    return 0;
  }
  std::memcpy(data, pending_.data(), pending_.size());
  // Each reply is delivered once; the next receive finds nothing until another send has produced
  // one.
  pending_.clear();
  return 0;
}

// Builds the whole response in a local buffer, a 48-byte header followed by feature descriptors,
// then copies as much as fits. The caller has already zeroed out and holds the lock.
void OpalTper::discovery(uint8_t* out, uint32_t len) {
  Bytes d(48, 0);
  wr32(d.data() + 4, 1);  // data structure revision
  // Appends a four-byte descriptor header and its data. The length field is one byte, so data must
  // stay within 255 bytes.
  auto feature = [&](uint16_t code, uint8_t version, Bytes data) {
    d.push_back(uint8_t(code >> 8));
    d.push_back(uint8_t(code));
    d.push_back(version);
    d.push_back(uint8_t(data.size()));
    d.insert(d.end(), data.begin(), data.end());
  };
  if (opt_.zero_first_descriptor) feature(0x0001, 0x10, {});
  feature(0x0001, 0x10, Bytes{0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // TPer: sync, streaming
  // An unprovisioned, unlocked drive reports 0x09. A provisioned one with either lock set reports
  // 0x0F, or 0x0D when hide_locking_enabled is on.
  uint8_t lock_flags = 0x01 | 0x08;  // locking supported, media encryption
  if (st_.provisioned && !opt_.hide_locking_enabled) lock_flags |= 0x02;
  if (st_.read_locked || st_.write_locked) lock_flags |= 0x04;
  feature(0x0002, 0x10, Bytes{lock_flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto ssc = [&](uint16_t code, uint16_t comid) {
    Bytes s(16, 0);
    wr16(s.data(), comid);
    wr16(s.data() + 2, 1);  // one ComID
    wr16(s.data() + 5, 4);  // locking admin authorities
    wr16(s.data() + 7, 8);  // locking user authorities
    feature(code, 0x10, s);
  };
  if (opt_.ssc) ssc(opt_.ssc, opt_.base_comid);
  // Only advertised: requests are accepted on base_comid alone, not on this second ComID.
  if (opt_.both_opal) ssc(0x0200, static_cast<uint16_t>(opt_.base_comid + 0x100));
  if (opt_.oversize_descriptor) {
    while (d.size() + 4 + 200 < 2040) feature(0xC001, 0x10, Bytes(200, 0xEE));  // vendor filler
    // Pads to exactly 2040 bytes so that the last eight end the response at 2048. With just the
    // one SSC descriptor, d is 100 bytes before the filler; nine fillers of 204 make 1936, and
    // room is then 100.
    size_t room = 2040 - d.size() - 4;
    feature(0xC001, 0x10, Bytes(room, 0xEE));
    d.insert(d.end(), {0x00, 0x02, 0x10, 0xFF, 0x07, 0x07, 0x07, 0x07});  // claims 255 bytes, 4 remain
  }
  // The length field does not count its own four bytes, so a 100-byte response says 96. It gives
  // the full size even if the copy below is cut short by len.
  wr32(d.data(), opt_.oversize_descriptor ? 0xFFFFFFFFu : static_cast<uint32_t>(d.size() - 4));
  std::memcpy(out, d.data(), std::min<size_t>(d.size(), len));
}

// ---- security send --------------------------------------------------------------------------------------

uint16_t OpalTper::security_send(uint8_t secp, uint16_t spsp, const uint8_t* data, uint32_t len) {
  platform::MutexLock lock(mu_);
  if (secp != 1 || spsp != opt_.base_comid || len < 56) return invalid_field();
  // Summed in 64 bits, so a length field near the 32-bit maximum cannot wrap to a small value and
  // pass the checks.
  uint64_t compacket = uint64_t(rd32(data + 16)) + 20;
  uint64_t sub = rd32(data + 52);
  // The first test must come before the last one, where compacket - 56 would otherwise wrap below
  // zero.
  if (compacket < 56 || compacket > len || sub > compacket - 56) return invalid_field();
  uint32_t tsn = rd32(data + 20), hsn = rd32(data + 24);
  Bytes payload(data + 56, data + 56 + sub);
  // Session numbers 0 and 0 address the session manager; other packets must carry both numbers of
  // the open session.
  if (tsn == 0 && hsn == 0) {
    session_manager(payload);
  } else if (st_.session_open && tsn == session_tsn_ && hsn == session_hsn_) {
    in_session(tsn, hsn, payload);
  }  // a packet for no open session is dropped
  // The payload of a session start can contain the PIN, so this copy is wiped before its memory is
  // released.
  OPENSSL_cleanse(payload.data(), payload.size());
  return 0;
}

// Frames a payload and parks it, replacing any reply not yet collected. For a one-byte payload, p
// is 16: 12 for the SubPacket header, 1 of payload and 3 of padding. The frame is then 60 bytes,
// and its ComPacket length is 40, which leaves out the 20-byte header.
void OpalTper::queue_reply(uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  size_t p = (payload.size() + 15) & ~size_t(3);  // Packet length: SubPacket header, payload, padding
  Bytes f(p + 44, 0);
  wr16(f.data() + 4, opt_.base_comid);
  wr32(f.data() + 16, static_cast<uint32_t>(p + 24));
  wr32(f.data() + 20, tsn);
  wr32(f.data() + 24, hsn);
  wr32(f.data() + 40, static_cast<uint32_t>(p));
  wr32(f.data() + 52, static_cast<uint32_t>(payload.size()));
  std::memcpy(f.data() + 56, payload.data(), payload.size());
  pending_ = std::move(f);
}

// Handles a session start and queues an answer on every path. The session fields are written only
// after all checks have passed, so a refused start leaves an already open session as it was.
void OpalTper::session_manager(const Bytes& payload) {
  std::vector<Tok> t;
  Bytes invoking, method;
  std::vector<Tok> params;
  auto refuse = [&](uint8_t status) {
    // Clang's thread-safety analysis does not carry the caller's lock into a lambda body, so the
    // lock is asserted here.
    mu_.assert_held();
    Bytes r{kCall};
    put_uid(r, kSmuid);
    put_uid(r, kSyncSessionMethod);
    r.insert(r.end(), {kStartList, kEndList});
    put_status(r, status);
    queue_reply(0, 0, r);
    events_.push_back("start refused");
  };
  if (!tokenize(payload.data(), payload.size(), t) || !split_call(t, invoking, method, params) ||
      invoking != kSmuid || method != kStartSessionMethod) {
    return refuse(kStatusInvalidParameter);
  }
  // Required: HostSessionID, SPID, Write; then named optional parameters.
  if (params.size() < 3 || params[0].kind != Tok::kInt || params[1].kind != Tok::kBytes ||
      params[2].kind != Tok::kInt) {
    return refuse(kStatusInvalidParameter);
  }
  uint64_t hsn = params[0].u;
  bool write = params[2].u != 0;
  Bytes challenge, authority;
  // Each optional parameter takes four tokens: START_NAME, number, bytes, END_NAME. Number 0 is
  // the challenge and 3 the authority. Others of the same shape are skipped, and a repeated number
  // overrides the earlier one.
  for (size_t i = 3; i < params.size();) {
    if (!is_ctl(params, i, kStartName) || i + 3 >= params.size() || params[i + 1].kind != Tok::kInt ||
        params[i + 2].kind != Tok::kBytes || !is_ctl(params, i + 3, kEndName)) {
      return refuse(kStatusInvalidParameter);
    }
    if (params[i + 1].u == 0) challenge = params[i + 2].b;
    if (params[i + 1].u == 3) authority = params[i + 2].b;
    i += 4;
  }
  // The host's number must fit the 32-bit packet field. Zero is refused because zero session
  // numbers mark session manager traffic.
  if (params[1].b != kLockingSp || !st_.provisioned || hsn == 0 || hsn > 0xFFFFFFFFu) {
    return refuse(kStatusInvalidParameter);
  }
  bool admin = false;
  // Without an authority the session still opens, but in_session will refuse a Set in it. A named
  // authority must be kAdmin1 with a challenge equal to the stored PIN.
  if (!authority.empty()) {
    if (authority != kAdmin1 || !same_secret(challenge, pin_)) return refuse(kStatusNotAuthorized);
    admin = true;
  }
  OPENSSL_cleanse(challenge.data(), challenge.size());
  // One session at a time; a new one replaces one the host never ended.
  st_.session_open = true;
  // Later packets have to carry both of these numbers; security_send drops those that do not
  // match.
  session_hsn_ = static_cast<uint32_t>(hsn);
  session_tsn_ = opt_.tsn;
  session_write_ = write;
  session_admin_ = admin;
  Bytes r{kCall};
  put_uid(r, kSmuid);
  put_uid(r, kSyncSessionMethod);
  r.push_back(kStartList);
  // The reply echoes the host's number and then gives the drive's own, which the host needs for
  // its next packet.
  put_uint(r, hsn);
  put_uint(r, session_tsn_);
  if (opt_.extra_sync_params) {  // TransTimeout and InitialCredits
    r.insert(r.end(), {kStartName, 0x03});
    put_uint(r, 30000);
    r.push_back(kEndName);
    r.insert(r.end(), {kStartName, 0x04});
    put_uint(r, 4096);
    r.push_back(kEndName);
  }
  r.push_back(kEndList);
  put_status(r, kStatusSuccess);
  // Still sent under session numbers 0 and 0, as the host learns the drive's number only from this
  // reply.
  queue_reply(0, 0, r);
  events_.push_back("start");
}

void OpalTper::in_session(uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  // Tested on the raw byte because an end of session is a single token and not a call, so
  // split_call would reject it. The same token is sent back as confirmation.
  if (!payload.empty() && payload[0] == kEndOfSession) {
    st_.session_open = false;
    queue_reply(tsn, hsn, Bytes{kEndOfSession});
    events_.push_back("end");
    return;
  }
  auto answer = [&](uint8_t status) {
    mu_.assert_held();
    Bytes r{kStartList, kEndList};
    put_status(r, status);
    queue_reply(tsn, hsn, r);
    events_.push_back(status == kStatusSuccess ? "set" : "set refused");
  };
  std::vector<Tok> t, params;
  Bytes invoking, method;
  if (!tokenize(payload.data(), payload.size(), t) || !split_call(t, invoking, method, params) ||
      invoking != kGlobalRange || method != kSetMethod) {
    return answer(kStatusInvalidParameter);
  }
  // A Set needs a session opened for writing and authenticated as admin. The refusal comes before
  // the values are looked at.
  if (!session_write_ || !session_admin_ || opt_.refuse_set) return answer(kStatusNotAuthorized);
  // Values = [ name = value ... ]: START_NAME 1 START_LIST (START_NAME col int END_NAME)* END_LIST END_NAME
  if (params.size() < 5 || !is_ctl(params, 0, kStartName) || params[1].kind != Tok::kInt || params[1].u != 1 ||
      !is_ctl(params, 2, kStartList)) {
    return answer(kStatusInvalidParameter);
  }
  // Changes are gathered in copies, so a malformed column later in the list leaves both locks as
  // they were. A column not mentioned keeps its current value.
  bool rl = st_.read_locked, wl = st_.write_locked;
  size_t i = 3;
  // Steps through groups of four tokens. Unlocking both with 7 = 0 and 8 = 0 takes 13 tokens: the
  // groups start at 3 and 7, and i ends at 11 on END_LIST.
  for (; i + 3 < params.size() && is_ctl(params, i, kStartName); i += 4) {
    if (params[i + 1].kind != Tok::kInt || params[i + 2].kind != Tok::kInt || !is_ctl(params, i + 3, kEndName)) {
      return answer(kStatusInvalidParameter);
    }
    uint64_t col = params[i + 1].u, v = params[i + 2].u;
    // Column 7 is the read lock and 8 the write lock; any nonzero value locks. Columns 5 and 6 are
    // accepted without effect.
    if (col == 7) {
      rl = v != 0;
    } else if (col == 8) {
      wl = v != 0;
    } else if (col != 5 && col != 6) {  // ReadLockEnabled / WriteLockEnabled: always on here
      return answer(kStatusInvalidParameter);
    }
  }
  // The two closing tokens must be the last ones, so i + 2 equals 13 in the example above;
  // anything trailing is refused. An empty list passes and changes nothing.
  if (!is_ctl(params, i, kEndList) || !is_ctl(params, i + 1, kEndName) || i + 2 != params.size()) {
    return answer(kStatusInvalidParameter);
  }
  st_.read_locked = rl;
  st_.write_locked = wl;
  std::string error;
  // Success is reported only once the new state has been saved.
  if (!save(error)) return answer(kStatusFail);
  answer(kStatusSuccess);
}

}  // namespace vorla::sim
