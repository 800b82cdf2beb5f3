// The assertion report: the printf ring's decoder and the copy of the diagnostic pools.
#include "vorlaserver/gpu/gpu_assert_report.h"

#include <cstdio>
#include <cstring>

#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/gpu_engine.h"

namespace vorla {

using namespace platform;

namespace {

// Letters that end a conversion. '%' is among them so that "%%" ends at its second character;
// length modifiers are not, so the search for the end passes over them.
constexpr const char* kConversionEnds = "%cdiouxXeEfgGaAnps";
// Longest text one conversion may add, without the NUL.
constexpr size_t kPieceMax = 256;

// Copies the bytes out because fields of a record need not be aligned for T. No byte swap is done,
// so the host must be little-endian too.
template <class T>
T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Text of the record from pos up to a NUL or the record's end.
std::string bounded_text(const uint8_t (&rec)[kPrintfRecordBytes], size_t pos) {
  // A pos at or past the record's end gives an empty string, so callers may add 8 to a format
  // offset as high as 255 without a check.
  std::string s;
  for (; pos < kPrintfRecordBytes && rec[pos] != 0; ++pos) s.push_back(static_cast<char>(rec[pos]));
  return s;
}

// A conversion's middle part (between '%' and its letter) reduced to what is safe to pass on: flags,
// width, precision; length modifiers dropped. False when it holds anything else ('*' included).
bool clean_spec(const std::string& mid, std::string& spec) {
  // strchr would also match a NUL, but mid comes from bounded_text, which stops at the first one.
  size_t i = 0;
  while (i < mid.size() && std::strchr("-+ #0", mid[i])) spec.push_back(mid[i++]);
  size_t digits = 0;
  while (i < mid.size() && mid[i] >= '0' && mid[i] <= '9') {
    if (++digits > 3) return false;  // a width beyond 999 is not a sensible record
    spec.push_back(mid[i++]);
  }
  if (i < mid.size() && mid[i] == '.') {
    // The dot is kept even with no digits after it, which printf reads as precision 0.
    spec.push_back(mid[i++]);
    digits = 0;
    while (i < mid.size() && mid[i] >= '0' && mid[i] <= '9') {
      if (++digits > 3) return false;
      spec.push_back(mid[i++]);
    }
  }
  while (i < mid.size() && std::strchr("hljztLq", mid[i])) ++i;
  // Leftover characters mean something unexpected: "%*d" has the middle "*", which none of the
  // loops consumes, so the answer is false.
  return i == mid.size();
}

// The arguments must match fmt's conversion, which convert ensures by choosing the letter and the
// cast together.
template <class... A>
std::string piece(const std::string& fmt, A... args) {
  char buf[kPieceMax + 1];
  int n = std::snprintf(buf, sizeof buf, fmt.c_str(), args...);
  if (n < 0) return {};
  // snprintf returns the untruncated length: a width of 999 gives n = 999 while the buffer holds
  // 256 characters, so the count is capped before it is used.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), kPieceMax));
}

// One conversion with the slot at slot_pos.
std::string convert(const std::string& conv, const uint8_t (&rec)[kPrintfRecordBytes], size_t slot_pos) {
  const char letter = conv.back();
  if (letter == '%') return "%";
  std::string spec;
  // conv has at least '%' and its letter, so size() - 2 cannot wrap. The "%n" conversion is
  // returned as text and never reaches snprintf, where it would write through a pointer.
  if (letter == 'n' || !clean_spec(conv.substr(1, conv.size() - 2), spec)) return conv;
  const int32_t len = read_le<int32_t>(rec + slot_pos);
  const uint8_t* value = rec + slot_pos + 8;
  // Integer conversions use only the low 32 bits of the value, in keeping with the dropped length
  // modifiers.
  const uint32_t u = read_le<uint32_t>(value);
  switch (letter) {
    case 'd':
    case 'i': return piece("%" + spec + "d", static_cast<int>(static_cast<int32_t>(u)));
    case 'o':
    case 'u':
    case 'x':
    case 'X': return piece("%" + spec + letter, static_cast<unsigned>(u));
    case 'c': return piece("%" + spec + "c", static_cast<int>(u & 0xFFu));
    case 'p': return piece("%" + spec + "#x", static_cast<unsigned>(u));
    // A string is not confined to its 16-byte slot: it runs on to a NUL or the end of the record.
    case 's': return piece("%" + spec + "s", bounded_text(rec, slot_pos + 8).c_str());
    default: {  // e E f g G a A
      // The slot length matters only here: 4 means a float, and other lengths are read as a
      // double.
      double d = len == 4 ? static_cast<double>(read_le<float>(value)) : read_le<double>(value);
      return piece("%" + spec + letter, d);
    }
  }
}

}  // namespace

// Walks the format, copying literal text and pairing each conversion with the next slot. For "a %d
// b %d" with two slots, the values are in the slots at 8 and 24, the format offset is 40 and the
// text starts at 48.
bool format_printf_record(std::string& out, const uint8_t (&rec)[kPrintfRecordBytes], uint32_t format_offset) {
  const std::string fmt = bounded_text(rec, size_t{format_offset} + 8);
  size_t slot = 8;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string::npos) {
      out.append(fmt, i, std::string::npos);
      return true;
    }
    out.append(fmt, i, pct - i);
    // Searching from pct + 1 makes the second '%' of "%%" the end instead of the first.
    size_t end = fmt.find_first_of(kConversionEnds, pct + 1);
    if (end == std::string::npos) {
      out.append(fmt, pct, std::string::npos);
      return true;
    }
    // Every conversion takes a slot; one that would lie past the record is as corrupt as a bad length.
    if (slot + 16 > kPrintfRecordBytes || read_le<int32_t>(rec + slot) > 256) {
      out += "Corrupt printf buffer data - aborting\n";
      return false;
    }
    out += convert(fmt.substr(pct, end - pct + 1), rec, slot);
    // Slots start at 8, 24 and so on up to 232, so a record holds at most 15; a sixteenth at 248
    // would fail the bounds check.
    slot += 16;
    i = end + 1;
  }
  return true;
}

int decode_printf_records(std::vector<std::string>& lines, uint64_t ring_start, uint64_t ring_end, uint64_t first,
                          uint64_t end, GpuStream stream) {
  int count = 0;
  // Equal positions mean nothing to read; a caller that wants the whole ring has to pass ring_end
  // as end, not the start again.
  if (first == end || ring_end <= ring_start) return 0;
  // Caps the loop at one lap, so an end that is not on a record boundary cannot keep it running.
  const uint64_t records = (ring_end - ring_start) / kPrintfRecordBytes;
  uint64_t p = first;
  for (uint64_t n = 0; n < records; ++n) {
    if (p >= ring_end) p = ring_start;
    uint8_t rec[kPrintfRecordBytes];
    // The copy is asynchronous, so rec may be read only after the stream has been synchronized.
    if (gpu_memcpy_async(rec, reinterpret_cast<const void*>(p), sizeof rec, GpuMemcpyKind::kDeviceToHost, stream) !=
            kGpuSuccess ||
        gpu_stream_synchronize(stream) != kGpuSuccess) {
      break;
    }
    const uint16_t magic = read_le<uint16_t>(rec);
    const uint16_t offset = read_le<uint16_t>(rec + 2);
    if (magic != kPrintfMagic || offset >= kPrintfRecordBytes) break;
    std::string line;
    if (offset == 0) {
      line = "Printf buffer overflow\n";
    } else if (!format_printf_record(line, rec, offset)) {
      // The partly built line is dropped, so the corruption text put in it is not reported from
      // here.
      break;
    }
    lines.push_back(std::move(line));
    ++count;
    p += kPrintfRecordBytes;
    // ring_end and ring_start are the same position in the ring, so an end wrapped to the start
    // must also match p at ring_end.
    if (p == end || (p >= ring_end && end == ring_start)) break;
  }
  return count;
}

void dump_gpu_assert_info() {
  auto log = logger();
  GpuStream stream = nullptr;
  if (int rc = gpu_stream_create(stream)) {
    log->error("Failed to get assert info, {}", rc);
    return;
  }
  GpuPrintfRing& ring = gpu_printf_ring();
  if (ring.ring == nullptr) {
    (void)gpu_stream_destroy(stream);
    log->error("Failed to get assert info, {}", 52);
    return;
  }
  const auto start = reinterpret_cast<uint64_t>(ring.ring);
  // A length of zero or less falls back to the full ring size, which also keeps the modulo below
  // from dividing by zero.
  const uint64_t len = ring.length > 0 ? static_cast<uint64_t>(ring.length) : kPrintfRingBytes;
  uint16_t magic = 0;
  uint64_t ptr = 0;
  // Without the magic in the first slot nothing has been written, so the function leaves quietly
  // and last_read stays as it was.
  if (gpu_memcpy_async(&magic, ring.ring, 2, GpuMemcpyKind::kDeviceToHost, stream) != kGpuSuccess ||
      gpu_stream_synchronize(stream) != kGpuSuccess || magic != kPrintfMagic ||
      gpu_memcpy_from_symbol_async(&ptr, "printfBufferPtr", 8, 0, stream) != kGpuSuccess ||
      gpu_stream_synchronize(stream) != kGpuSuccess) {
    (void)gpu_stream_destroy(stream);
    return;
  }
  // The write pointer may have run past the ring's end: with 256 records, a pointer 259 records
  // from start reduces to slot 3.
  const uint64_t w = start + (ptr - start) % len;
  const uint64_t last = ring.last_read ? reinterpret_cast<uint64_t>(ring.last_read) : start;
  const uint64_t l = start + (last - start) % len;
  std::vector<std::string> lines;
  // The records after W are older than those before it only until they have been shown once; a later
  // report starts where the last one stopped, so nothing is logged twice.
  if (!ring.reported) (void)decode_printf_records(lines, start, start + len, w, start + len, stream);
  (void)decode_printf_records(lines, start, start + len, l, w, stream);
  // Stored unreduced; the next report takes it modulo the length again.
  ring.last_read = reinterpret_cast<void*>(ptr);
  ring.reported = true;
  (void)gpu_stream_destroy(stream);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The line is passed as an argument, so braces in a kernel's text are not read as format
    // fields.
    log->error("{}", line);
  }
}

int copy_diag_pools(uint8_t* image) {
  auto log = logger();
  GpuStream stream = nullptr;
  if (int rc = gpu_stream_create(stream)) {
    log->error("Failed to create diag stream, {}", rc);
    return -1;
  }
  struct Copy {
    const char* symbol;
    size_t offset, bytes;
    const char* failure;
  } const copies[] = {
      {"raid_pool_used", 0, 4, "Failed to copy RCMD pool used, {}"},
      {"raid_cmd_pool", 8, kDiagRaidCmdPoolBytes, "Failed to copy RCMD pool, {}"},
      {"pjob_pool", kDiagPjobOffset, kDiagImageBytes - kDiagPjobOffset, "Failed to copy Parity Job pool, {}"},
  };
  for (const Copy& c : copies) {
    // Copies are only queued here, so image is not complete until the stream is synchronized after
    // the loop. After a failure, parts of it may already have been filled.
    if (int rc = gpu_memcpy_from_symbol_async(image + c.offset, c.symbol, c.bytes, 0, stream)) {
      // The message is picked from the table at run time, so it cannot be checked as a
      // compile-time format string.
      log->error(fmt::runtime(c.failure), rc);
      (void)gpu_stream_destroy(stream);
      return -1;
    }
  }
  (void)gpu_stream_synchronize(stream);
  (void)gpu_stream_destroy(stream);
  return 0;
}

}  // namespace vorla
