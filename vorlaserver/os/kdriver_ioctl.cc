// The control-code wrappers: put the arguments into the request's record, send it, map the result.
#include "vorlaserver/os/kdriver_ioctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crt_errno.h"
#include "platform/devtree.h"
#include "vorlaserver/common/log.h"
#include "wire/kdriver_codes.h"
#include "wire/pd_set_dg_request.h"
#include "wire/slot_reset_request.h"

namespace vorla {

namespace {

NativeHandle native(const KernelHandle& h) { return h ? h->get() : nullptr; }

// Sends a request without output; on failure logs "<NAME> with error {}".
[[nodiscard]] int send_named(const KernelHandle& h, uint32_t code, const void* in, uint32_t in_len) {
  // Callers get -EIO whatever the driver reported; the actual error code appears only in the log
  // line.
  if (kernel_ioctl(native(h), code, in, in_len, nullptr, 0, nullptr)) return 0;
  logger()->error("{} with error {}", kdriver_code_name(code), kernel_last_error());
  return -EIO;
}

[[nodiscard]] int send_id(const KernelHandle& h, uint32_t code, uint32_t kernel_id) {
  return send_named(h, code, &kernel_id, sizeof(kernel_id));
}

// Both reset requests share this record, with the group ID before the kernel ID.
[[nodiscard]] int send_slot_reset(const KernelHandle& h, uint32_t code, uint32_t dg_id, uint32_t kernel_id) {
  SlotResetRequest r{dg_id, kernel_id};
  return send_named(h, code, &r, sizeof(r));
}

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string to_wide(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // The sequence length comes from the top bits of the lead byte; 0 marks a byte that cannot
    // start a sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a sequence cut off by the end of the string uses up one byte and yields
    // one U+FFFD, so the loop always advances.
    if (n == 0 || i + n > s.size()) {
      ++i;
    } else {
      // Keeps the payload bits of the lead byte, then adds six bits per following byte. E2 82 AC
      // has n = 3: E2 & 0F = 2, then 82, then 20AC.
      cp = n == 1 ? c : c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
    }
    // Code points beyond 16 bits become a surrogate pair: 1F600 less 10000 is F600, which gives
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// The record is both input and output. A request that succeeds but reports zero capacity is turned
// into -ENOMEM, so callers can tell it from a failed request (-EIO).
int ioctl_pci_nvme_query(const KernelHandle& h, NvmeCtrlInfo* info) {
  if (!kernel_ioctl(native(h), IOCTL_PCI_NVME_QUERY, info, sizeof(*info), info, sizeof(*info), nullptr)) return -EIO;
  return info->capacity == 0 ? -ENOMEM : 0;
}

int ioctl_pci_nvme_dealloc(const KernelHandle& h, uint32_t kernel_id) {
  return send_id(h, IOCTL_PCI_NVME_DEALLOC, kernel_id);
}

int ioctl_pci_nvme_reset(const KernelHandle& h, uint32_t dg_id, uint32_t kernel_id) {
  return send_slot_reset(h, IOCTL_PCI_NVME_RESET, dg_id, kernel_id);
}

// The ID and the error share the return value, so callers must test for a negative result before
// using it as an ID.
int ioctl_alloc_id(const KernelHandle& h) {
  uint32_t id = 0;
  if (!kernel_ioctl(native(h), IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof(id), nullptr)) {
    logger()->error("Failed to alloc ID");
    return -EIO;
  }
  return static_cast<int>(id);
}

int ioctl_free_id(const KernelHandle& h, uint32_t kernel_id) {
  if (!kernel_ioctl(native(h), IOCTL_FREE_ID, &kernel_id, sizeof(kernel_id), nullptr, 0, nullptr)) {
    logger()->error("Failed to free ID");
    return -EIO;
  }
  return 0;
}

// Goes from the interface path in req to the device instance, reads that device's PDO name and
// stores it as UTF-16 in the same record. The path is read with a bound, so a field filled to its
// end without a NUL is not overrun.
int os_get_pdo_name(BlkCreateRequest* req) {
  std::string path(req->path, strnlen(req->path, sizeof(req->path)));
  std::string instance;
  auto tree = platform::devtree();
  if (uint32_t e = tree->interface_device(path, &instance)) {
    logger()->error("SetupDiOpenDeviceInterface failed: {}", e);
    return -ENOENT;
  }
  // Clears the whole field first, so the units behind a shorter name, and the last one in any
  // case, are zero. If the path lookup above fails, the field keeps its old content.
  std::memset(req->pdo_name, 0, sizeof(req->pdo_name));
  std::string pdo;
  if (uint32_t e = tree->property(instance, platform::DevProperty::kPdoName, &pdo)) {
    logger()->error("SetupDiGetDeviceProperty failed: {}", e);
    return -EINVAL;
  }
  std::u16string w = to_wide(pdo);
  size_t n = std::min<size_t>(w.size(), 255);  // 512 bytes at most, NUL-terminated
  std::copy_n(w.begin(), n, req->pdo_name);
  return 0;
}

int ioctl_blk_create(const KernelHandle& h, BlkCreateRequest* req) {
  // Has to run before the path is cleared below, since the PDO name is looked up from it. When it
  // fails, the path is still there for the log line.
  int rc = os_get_pdo_name(req);
  if (rc != 0) {
    logger()->error("Failed to get PDO name of {}", std::string(req->path, strnlen(req->path, sizeof(req->path))));
    return rc;
  }
  // From here on the record names the disk by its PDO name only. The caller's record is changed,
  // so it needs a new path before it can be passed in again.
  req->path[0] = '\0';
  if (!kernel_ioctl(native(h), IOCTL_BLK_CREATE, req, sizeof(*req), req, sizeof(*req), nullptr)) {
    logger()->error("IOCTL_BLK_CREATE with error {}", kernel_last_error());
    return -EIO;
  }
  return 0;
}

int ioctl_blk_destroy(const KernelHandle& h, uint32_t kernel_id) { return send_id(h, IOCTL_BLK_DESTROY, kernel_id); }

int ioctl_blk_reset(const KernelHandle& h, uint32_t dg_id, uint32_t kernel_id) {
  return send_slot_reset(h, IOCTL_BLK_RESET, dg_id, kernel_id);
}

int ioctl_get_cpu_nr(const KernelHandle& h) {
  uint32_t n = 0;
  if (!kernel_ioctl(native(h), IOCTL_GET_CPU_NR, nullptr, 0, &n, sizeof(n), nullptr)) {
    logger()->error("Failed to get cpu nr\n");
    return -EIO;
  }
  return static_cast<int>(n);
}

int ioctl_dblfw_setup(const KernelHandle& h, const DblfwSetupRequest* req) {
  DblfwSetupRequest r = *req;
  return send_named(h, IOCTL_DBLFW_SETUP, &r, sizeof(r));
}

int ioctl_dblfw_clear(const KernelHandle& h, uint32_t kernel_id) { return send_id(h, IOCTL_DBLFW_CLEAR, kernel_id); }

int ioctl_get_driver_version(const KernelHandle& h, std::string& version) {
  char buf[kDriverVersionLen] = {};
  if (!kernel_ioctl(native(h), IOCTL_GET_DRIVER_VERSION, nullptr, 0, buf, sizeof(buf), nullptr)) {
    logger()->error("IOCTL_GET_DRIVER_VERSION with error {}", kernel_last_error());
    return -EIO;
  }
  // The bound covers a version text that fills the buffer without a NUL. On failure the caller's
  // string stays as it was.
  version.assign(buf, strnlen(buf, sizeof(buf)));
  return 0;
}

int ioctl_forcekmem_set(const KernelHandle& h, const std::string& nqn) {
  char field[kForceKmemNqnLen] = {};
  // A longer NQN is cut to the field and a shorter one is followed by zeros. One that fills the
  // field has no NUL, unlike in ioctl_pd_set_dg.
  std::memcpy(field, nqn.data(), std::min<size_t>(nqn.size(), sizeof(field)));
  return send_named(h, IOCTL_FORCEKMEM_SET, field, sizeof(field));
}

// The operation decides the layout: a write sends the header and the data in one block, a read
// sends the header and receives straight into the caller's buffer, and any other operation sends
// the header alone.
int ioctl_pci_internal_io(const KernelHandle& h, const PciInternalIoRequest* req) {
  PciInternalIoRequest hdr = *req;
  bool ok = false;
  if (hdr.op == PciInternalIoRequest::kWrite) {
    // The total is passed on as a 32-bit length. Without this check a length of UINT32_MAX would
    // wrap to sizeof(hdr) - 1, less than the header itself.
    if (hdr.length > UINT32_MAX - sizeof(hdr)) {
      logger()->error("IOCTL_PCI_INTERNAL_IO with error {}", 87);
      return -EIO;
    }
    std::vector<uint8_t> buf(sizeof(hdr) + hdr.length);
    std::memcpy(buf.data(), &hdr, sizeof(hdr));
    // Skipped for an empty write, whose buffer address may be null; memcpy must not be given a
    // null pointer even for zero bytes.
    if (hdr.length) std::memcpy(buf.data() + sizeof(hdr), reinterpret_cast<const void*>(hdr.buffer), hdr.length);
    ok = kernel_ioctl(native(h), IOCTL_PCI_INTERNAL_IO, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0,
                      nullptr);
  } else if (hdr.op == PciInternalIoRequest::kRead) {
    ok = kernel_ioctl(native(h), IOCTL_PCI_INTERNAL_IO, &hdr, sizeof(hdr), reinterpret_cast<void*>(hdr.buffer),
                      static_cast<uint32_t>(hdr.length), nullptr);
  } else {
    ok = kernel_ioctl(native(h), IOCTL_PCI_INTERNAL_IO, &hdr, sizeof(hdr), nullptr, 0, nullptr);
  }
  if (!ok) {
    logger()->error("IOCTL_PCI_INTERNAL_IO with error {}", kernel_last_error());
    return -EIO;
  }
  return 0;
}

int ioctl_pd_set_dg(const KernelHandle& h, const std::string& nqn, int32_t dg_id) {
  PdSetDgRequest r{};
  // Copies at most one byte less than the field, so the zeroed record always leaves a terminating
  // NUL.
  std::memcpy(r.nqn, nqn.data(), std::min<size_t>(nqn.size(), sizeof(r.nqn) - 1));
  r.dg_id = dg_id;
  return send_named(h, IOCTL_PD_SET_DG, &r, sizeof(r));
}

int ioctl_pci_nvme_ctrler_disable(const KernelHandle& h, uint32_t kernel_id) {
  return send_id(h, IOCTL_PCI_NVME_CTRLER_DISABLE, kernel_id);
}

// The number comes from platform::crt because the value of EOPNOTSUPP differs between C runtimes.
int os_dm_remove(const std::string& name) { return -platform::crt::kEopnotsupp; }

}  // namespace vorla
