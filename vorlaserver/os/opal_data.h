// The token tree of the TCG Storage data stream: atoms (integers and byte sequences), lists, named values,
// and method calls with their status lists, each able to encode itself and to decode itself from a reply.
//
// Decoding never reads past the length it is given: a node that is truncated, malformed, nested deeper
// than kOpalMaxDepth or holds an atom form this client does not speak decodes to 0 bytes consumed, and the
// partly filled node must then not be trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorla {

// Control tokens.
enum : uint8_t {
  kOpalStartList = 0xF0,
  kOpalEndList = 0xF1,
  kOpalStartName = 0xF2,
  kOpalEndName = 0xF3,
  kOpalCall = 0xF8,
  kOpalEndOfData = 0xF9,
  kOpalEndOfSession = 0xFA,
};

// TCG method status codes the client tells apart.
enum : int { kOpalStatusSuccess = 0, kOpalStatusNotAuthorized = 1, kOpalStatusFail = 63 };

// Deepest nesting of lists and named values a reply may have.
inline constexpr int kOpalMaxDepth = 16;

using OpalUid = std::array<uint8_t, 8>;

class COpalData {
 public:
  virtual ~COpalData() = default;
  // Writes the node. The bytes written; 0 and nothing written when capacity is below GetSize().
  virtual size_t Encode(uint8_t* out, size_t capacity) const = 0;
  // Reads the node from the len bytes at in. The bytes consumed; 0 when the first byte is not the node's
  // opening token or the node is malformed or runs past len.
  size_t Decode(const uint8_t* in, size_t len) { return DecodeAt(in, len, 0); }
  virtual size_t GetSize() const = 0;
  virtual void Clear() = 0;
  // A deep copy of the same kind.
  virtual std::unique_ptr<COpalData> Clone() const = 0;

  uint8_t open_token() const { return open_; }
  uint8_t close_token() const { return close_; }

  // Decodes whichever node starts at in: a list, a named value or an atom. Null when it does not decode.
  static std::unique_ptr<COpalData> DecodeNode(const uint8_t* in, size_t len, int depth, size_t* used);

 protected:
  COpalData(uint8_t open, uint8_t close) : open_(open), close_(close) {}
  COpalData(const COpalData&) = default;
  COpalData& operator=(const COpalData&) = default;
  virtual size_t DecodeAt(const uint8_t* in, size_t len, int depth) = 0;

 private:
  uint8_t open_, close_;
};

// One atom: a kind code and up to 32 value bytes. Kinds: 0 empty; 0x81..0x8F an unsigned integer of
// kind - 0x80 bytes held little-endian; 0xA1..0xAF a byte sequence of kind - 0xA0 bytes (0xA8: a UID);
// 0xD000..0xD020 a byte sequence of kind - 0xD000 bytes in the medium form (made by this client from 16
// bytes on; a reply may use it for any length). The value is wiped when the atom goes away, since
// one atom carries the hashed password.
class COpalDataAtom : public COpalData {
 public:
  static constexpr size_t kMaxBytes = 32;

  COpalDataAtom();
  explicit COpalDataAtom(const OpalUid& uid);
  // A byte sequence of 1 to 32 bytes; any other length leaves the atom empty.
  COpalDataAtom(const uint8_t* bytes, size_t n);
  COpalDataAtom(const COpalDataAtom& other);
  COpalDataAtom& operator=(const COpalDataAtom& other);
  ~COpalDataAtom() override;

  static COpalDataAtom Uint8(uint8_t v);
  static COpalDataAtom Uint32(uint32_t v);

  size_t Encode(uint8_t* out, size_t capacity) const override;
  size_t GetSize() const override;
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  uint16_t kind() const { return kind_; }
  bool empty() const { return kind_ == 0; }
  bool is_integer() const { return kind_ >= 0x81 && kind_ <= 0x8F; }
  bool is_bytes() const { return (kind_ >= 0xA1 && kind_ <= 0xAF) || (kind_ >= 0xD000 && kind_ <= 0xD020); }
  // Value bytes held (integers: their width).
  size_t length() const;
  const uint8_t* value() const { return value_.data(); }
  // An integer of at most 8 bytes. False for other atoms.
  bool GetUint(uint64_t* v) const;
  bool operator==(const COpalDataAtom& o) const;

 protected:
  size_t DecodeAt(const uint8_t* in, size_t len, int depth) override;

 private:
  uint16_t kind_ = 0;
  std::array<uint8_t, kMaxBytes> value_{};
};

// An ordered list that owns its children.
class COpalList : public COpalData {
 public:
  COpalList() : COpalData(kOpalStartList, kOpalEndList) {}
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);

  size_t Encode(uint8_t* out, size_t capacity) const override;
  size_t GetSize() const override;
  void Clear() override { items_.clear(); }
  std::unique_ptr<COpalData> Clone() const override;

  void Append(std::unique_ptr<COpalData> node) { items_.push_back(std::move(node)); }
  void Append(const COpalData& node) { items_.push_back(node.Clone()); }
  const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }

 protected:
  // Replaces the children with those read.
  size_t DecodeAt(const uint8_t* in, size_t len, int depth) override;

 private:
  std::vector<std::unique_ptr<COpalData>> items_;
};

// A named value: a name atom and one value (atom, list or named value), both owned.
class COpalNamePair : public COpalData {
 public:
  COpalNamePair() : COpalData(kOpalStartName, kOpalEndName) {}
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair& other);

  // With an empty name only the value is written.
  size_t Encode(uint8_t* out, size_t capacity) const override;
  size_t GetSize() const override;
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

 protected:
  size_t DecodeAt(const uint8_t* in, size_t len, int depth) override;

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The status list of a call: three integers, the first of which is the method status. Made, and after
// Clear, it holds 0, 0, 0 and its status is 63 (FAIL) until a decode reads one.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;
  int status() const { return status_; }

 protected:
  size_t DecodeAt(const uint8_t* in, size_t len, int depth) override;

 private:
  int status_ = kOpalStatusFail;
};

// A method call: call token, invoking UID, method UID, parameter list, end of data, status list.
class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload() : COpalData(kOpalCall, kOpalEndOfData) {}

  size_t Encode(uint8_t* out, size_t capacity) const override;
  size_t GetSize() const override;
  // Empties the two UIDs and the parameters; the status list stays.
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  COpalDataAtom invoking;
  COpalDataAtom method;
  COpalList params;
  COpalMethodStatus status;

 protected:
  size_t DecodeAt(const uint8_t* in, size_t len, int depth) override;
};

}  // namespace vorla
