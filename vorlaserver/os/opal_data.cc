// Encoding and bounds-checked decoding of the TCG token tree.
#include "vorlaserver/os/opal_data.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vorla {

namespace {

// An atom kind's encoded length, value excluded.
size_t atom_header_size(uint16_t kind, uint8_t first_value) {
  if (kind == 0) return 0;
  // Kind 0x81 covers two wire forms, so the value decides: 5 goes out as the lone byte 0x05 with
  // no header, 100 as 0x81 0x64.
  if (kind == 0x81) return first_value < 64 ? 0 : 1;  // a tiny atom when the value fits in 6 bits
  if (kind >= 0xD000) return 2;  // medium atom: 0xD0 and the length byte
  return 1;
}

}  // namespace

// ---- COpalData ------------------------------------------------------------------------------------------

std::unique_ptr<COpalData> COpalData::DecodeNode(const uint8_t* in, size_t len, int depth, size_t* used) {
  *used = 0;
  // Checked before in[0] is read. The depth bound also caps the recursion through nested lists and
  // named values.
  if (len == 0 || depth > kOpalMaxDepth) return nullptr;
  std::unique_ptr<COpalData> node;
  if (in[0] == kOpalStartList) {
    node = std::make_unique<COpalList>();
  } else if (in[0] == kOpalStartName) {
    node = std::make_unique<COpalNamePair>();
  } else {
    // Anything else goes to the atom decoder, which returns 0 for tokens that open no node, such
    // as 0xF9.
    node = std::make_unique<COpalDataAtom>();
  }
  size_t n = node->DecodeAt(in, len, depth);
  if (n == 0) return nullptr;
  *used = n;
  return node;
}

// ---- COpalDataAtom --------------------------------------------------------------------------------------

COpalDataAtom::COpalDataAtom() : COpalData(0, 0) {}

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : COpalData(0, 0), kind_(0xA8) {
  std::memcpy(value_.data(), uid.data(), uid.size());
}

// The length picks the form: 15 bytes give kind 0xAF, 16 give 0xD010. Value bytes past n stay
// zero.
COpalDataAtom::COpalDataAtom(const uint8_t* bytes, size_t n) : COpalData(0, 0) {
  if (!bytes || n == 0 || n > kMaxBytes) return;
  kind_ = static_cast<uint16_t>(n < 16 ? 0xA0 + n : 0xD000 + n);
  std::memcpy(value_.data(), bytes, n);
}

COpalDataAtom::COpalDataAtom(const COpalDataAtom& other) : COpalData(other), kind_(other.kind_), value_(other.value_) {}

// Plain copies with no clearing first, so self-assignment needs no guard. The base tokens are left
// out because they are 0 in every atom.
COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& other) {
  kind_ = other.kind_;
  value_ = other.value_;
  return *this;
}

// OPENSSL_cleanse rather than memset, which may be optimized away on an object about to die.
COpalDataAtom::~COpalDataAtom() { OPENSSL_cleanse(value_.data(), value_.size()); }

COpalDataAtom COpalDataAtom::Uint8(uint8_t v) {
  COpalDataAtom a;
  a.kind_ = 0x81;
  a.value_[0] = v;
  return a;
}

// Held least significant byte first: 257 becomes 01 01 00 00. The width is fixed, so even 0 takes
// five bytes on the wire.
COpalDataAtom COpalDataAtom::Uint32(uint32_t v) {
  COpalDataAtom a;
  a.kind_ = 0x84;
  for (int i = 0; i < 4; ++i) a.value_[i] = static_cast<uint8_t>(v >> (8 * i));
  return a;
}

// Derived from the kind rather than stored, so the two cannot disagree: 0x84 gives 4, 0xD010 gives
// 16.
size_t COpalDataAtom::length() const {
  if (kind_ >= 0x81 && kind_ <= 0x8F) return kind_ - 0x80u;
  if (kind_ >= 0xA1 && kind_ <= 0xAF) return kind_ - 0xA0u;
  if (kind_ >= 0xD000 && kind_ <= 0xD020) return kind_ - 0xD000u;
  return 0;
}

// A medium atom without bytes (kind 0xD000) has size 2, unlike the empty atom, which has size 0
// and is not written.
size_t COpalDataAtom::GetSize() const {
  if (kind_ == 0) return 0;
  return atom_header_size(kind_, value_[0]) + length();
}

size_t COpalDataAtom::Encode(uint8_t* out, size_t capacity) const {
  size_t size = GetSize();
  if (size == 0 || capacity < size) return 0;
  size_t n = length();
  size_t h = atom_header_size(kind_, value_[0]);
  // When h is 0 neither branch runs, and the value byte itself lands in out[0] as the tiny atom.
  if (h == 2) {
    out[0] = 0xD0;
    out[1] = static_cast<uint8_t>(n);
  } else if (h == 1) {
    out[0] = static_cast<uint8_t>(kind_);
  }
  if (is_integer()) {
    for (size_t i = 0; i < n; ++i) out[h + i] = value_[n - 1 - i];  // big-endian on the wire
  } else {
    std::memcpy(out + h, value_.data(), n);
  }
  return size;
}

// Each refusal comes before a value byte is stored, so a failed decode leaves the atom empty. The
// depth goes unused because an atom has no children.
size_t COpalDataAtom::DecodeAt(const uint8_t* in, size_t len, int) {
  Clear();
  if (len == 0) return 0;
  uint8_t t = in[0];
  if (t < 0x80) {  // tiny atom
    kind_ = 0x81;
    value_[0] = t;
    return 1;
  }
  size_t n = 0, h = 1;
  if (t >= 0x81 && t <= 0x8F) {
    n = t - 0x80u;
  } else if (t >= 0xA1 && t <= 0xAF) {
    n = t - 0xA0u;
  } else if (t == 0xD0) {
    // Any length the value fits in: a sender may use the medium form for short sequences too.
    if (len < 2 || in[1] > kMaxBytes) return 0;
    n = in[1];
    h = 2;
  } else {
    return 0;  // empty, signed, continued and long atoms, and tokens that are not atoms
  }
  // Guards the reads below: 0x84 0x00 0x00 needs 5 bytes, has 3, and is refused.
  if (len < h + n) return 0;
  if (t >= 0x81 && t <= 0x8F) {
    for (size_t i = 0; i < n; ++i) value_[i] = in[h + n - 1 - i];
    kind_ = t;
  } else {
    std::memcpy(value_.data(), in + h, n);
    // The kind remembers the medium form, so 0xD0 0x05 and five bytes become 0xD005, not 0xA5, and
    // are written back unchanged.
    kind_ = static_cast<uint16_t>(h == 2 ? 0xD000 + n : t);
  }
  return h + n;
}

void COpalDataAtom::Clear() {
  kind_ = 0;
  OPENSSL_cleanse(value_.data(), value_.size());
}

std::unique_ptr<COpalData> COpalDataAtom::Clone() const { return std::make_unique<COpalDataAtom>(*this); }

bool COpalDataAtom::GetUint(uint64_t* v) const {
  if (!is_integer() || length() > 8) return false;
  uint64_t r = 0;
  // Starts at the most significant byte, which is held last: 01 10 gives 0x10, then 0x1001.
  for (size_t i = length(); i-- > 0;) r = (r << 8) | value_[i];
  *v = r;
  return true;
}

// The kind counts too, so 5 from Uint8 and 5 from Uint32 are unequal. Equal kinds imply equal
// lengths, hence one length for memcmp.
bool COpalDataAtom::operator==(const COpalDataAtom& o) const {
  return kind_ == o.kind_ && std::memcmp(value_.data(), o.value_.data(), length()) == 0;
}

// ---- COpalList ------------------------------------------------------------------------------------------

COpalList::COpalList(const COpalList& other) : COpalData(other) {
  for (const auto& c : other.items_) items_.push_back(c->Clone());
}

COpalList& COpalList::operator=(const COpalList& other) {
  // Without the guard, self-assignment would clear the very items it is about to clone.
  if (this != &other) {
    items_.clear();
    for (const auto& c : other.items_) items_.push_back(c->Clone());
  }
  return *this;
}

size_t COpalList::GetSize() const {
  size_t s = 2;
  for (const auto& c : items_) s += c->GetSize();
  return s;
}

// One capacity check serves the whole subtree, since GetSize already sums the children.
size_t COpalList::Encode(uint8_t* out, size_t capacity) const {
  size_t size = GetSize();
  if (capacity < size) return 0;
  size_t p = 0;
  out[p++] = open_token();
  for (const auto& c : items_) p += c->Encode(out + p, capacity - p);
  out[p++] = close_token();
  return p;
}

std::unique_ptr<COpalData> COpalList::Clone() const { return std::make_unique<COpalList>(*this); }

// On failure the children read so far stay in the list. Children sit one level deeper, so a list
// at depth 16 decodes only when it is empty.
size_t COpalList::DecodeAt(const uint8_t* in, size_t len, int depth) {
  items_.clear();
  if (len == 0 || in[0] != open_token() || depth > kOpalMaxDepth) return 0;
  size_t p = 1;
  while (p < len && in[p] != close_token()) {
    size_t used = 0;
    auto node = DecodeNode(in + p, len - p, depth + 1, &used);
    if (!node) return 0;
    items_.push_back(std::move(node));
    p += used;
  }
  if (p >= len) return 0;  // no closing token within the bytes given
  return p + 1;
}

// ---- COpalNamePair --------------------------------------------------------------------------------------

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : COpalData(kOpalStartName, kOpalEndName), name_(name), value_(value.Clone()) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : COpalData(other), name_(other.name_), value_(other.value_ ? other.value_->Clone() : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& other) {
  if (this != &other) {
    name_ = other.name_;
    value_ = other.value_ ? other.value_->Clone() : nullptr;
  }
  return *this;
}

size_t COpalNamePair::GetSize() const {
  size_t v = value_ ? value_->GetSize() : 0;
  return name_.empty() ? v : 2 + name_.GetSize() + v;
}

size_t COpalNamePair::Encode(uint8_t* out, size_t capacity) const {
  size_t size = GetSize();
  if (capacity < size || size == 0) return 0;
  // value_ cannot be null here: with an empty name the size is the value's alone, and size 0 has
  // already returned.
  if (name_.empty()) return value_->Encode(out, capacity);
  size_t p = 0;
  out[p++] = open_token();
  p += name_.Encode(out + p, capacity - p);
  if (value_) p += value_->Encode(out + p, capacity - p);
  out[p++] = close_token();
  return p;
}

void COpalNamePair::Clear() {
  name_.Clear();
  value_.reset();
}

std::unique_ptr<COpalData> COpalNamePair::Clone() const { return std::make_unique<COpalNamePair>(*this); }

// The name must be an atom; the value may be any node. 0xF2 0x07 0x00 0xF3 gives name 7, value 0
// and 4 bytes consumed.
size_t COpalNamePair::DecodeAt(const uint8_t* in, size_t len, int depth) {
  Clear();
  if (len == 0 || in[0] != open_token() || depth > kOpalMaxDepth) return 0;
  size_t p = 1;
  size_t n = name_.Decode(in + p, len - p);
  if (n == 0) return 0;
  p += n;
  value_ = DecodeNode(in + p, len - p, depth + 1, &n);
  if (!value_) return 0;
  p += n;
  if (p >= len || in[p] != close_token()) return 0;
  return p + 1;
}

// ---- COpalMethodStatus ----------------------------------------------------------------------------------

COpalMethodStatus::COpalMethodStatus() { Clear(); }

void COpalMethodStatus::Clear() {
  // Must be qualified: a plain Clear() would call this override again without end.
  COpalList::Clear();
  for (int i = 0; i < 3; ++i) Append(COpalDataAtom::Uint8(0));
  status_ = kOpalStatusFail;
}

std::unique_ptr<COpalData> COpalMethodStatus::Clone() const { return std::make_unique<COpalMethodStatus>(*this); }

// Only the first item is checked and kept as the status: 0xF0 0x01 0x00 0x00 0xF1 gives status 1
// and returns 5. A list that is empty, or starts with a non-integer or a value above 255, is
// refused and reset, so no earlier status survives.
size_t COpalMethodStatus::DecodeAt(const uint8_t* in, size_t len, int depth) {
  Clear();
  size_t n = COpalList::DecodeAt(in, len, depth);
  uint64_t v = 0;
  auto* first = n && !items().empty() ? dynamic_cast<const COpalDataAtom*>(items().front().get()) : nullptr;
  if (!first || !first->GetUint(&v) || v > 0xFF) {
    Clear();
    return 0;
  }
  status_ = static_cast<int>(v);
  return n;
}

// ---- COpalCmdPayload ------------------------------------------------------------------------------------

size_t COpalCmdPayload::GetSize() const {
  // The 2 counts the call and end-of-data tokens.
  return 2 + invoking.GetSize() + method.GetSize() + params.GetSize() + status.GetSize();
}

size_t COpalCmdPayload::Encode(uint8_t* out, size_t capacity) const {
  size_t size = GetSize();
  if (capacity < size) return 0;
  size_t p = 0;
  out[p++] = kOpalCall;
  p += invoking.Encode(out + p, capacity - p);
  p += method.Encode(out + p, capacity - p);
  p += params.Encode(out + p, capacity - p);
  out[p++] = kOpalEndOfData;
  p += status.Encode(out + p, capacity - p);
  return p;
}

void COpalCmdPayload::Clear() {
  invoking.Clear();
  method.Clear();
  params.Clear();
}

std::unique_ptr<COpalData> COpalCmdPayload::Clone() const { return std::make_unique<COpalCmdPayload>(*this); }

size_t COpalCmdPayload::DecodeAt(const uint8_t* in, size_t len, int depth) {
  Clear();
  // Needed separately because Clear() leaves the status list alone; otherwise a refused decode
  // would still show the previous call's status.
  status.Clear();
  if (len == 0 || in[0] != kOpalCall) return 0;
  size_t p = 1, n = 0;
  // Each part goes through the public Decode, so nesting is counted from 0 again for the
  // parameters and for the status list.
  if ((n = invoking.Decode(in + p, len - p)) == 0) return 0;
  p += n;
  if ((n = method.Decode(in + p, len - p)) == 0) return 0;
  p += n;
  if ((n = params.Decode(in + p, len - p)) == 0) return 0;
  p += n;
  if (p >= len || in[p] != kOpalEndOfData) return 0;
  ++p;
  if ((n = status.Decode(in + p, len - p)) == 0) return 0;
  return p + n;
}

}  // namespace vorla
