// Miniport service requests: envelope, send, result.
#include "vorlaserver/os/miniport_service.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "vorlaserver/common/log.h"
#include "wire/kdriver_codes.h"
#include "wire/miniport_request.h"

namespace vorla {

namespace {

// Builds the envelope in a private buffer and sends it. quiet drops the named failure line for a
// caller to whom a refusal is an ordinary answer; an allocation failure is logged regardless.
[[nodiscard]] int send_service(const std::shared_ptr<VorlaHandle>& h, uint32_t code, const void* payload, uint32_t len,
                               bool quiet = false) {
  std::vector<uint8_t> buf;
  try {
    buf.assign(miniport_request_size(len), 0);  // header, payload, then 8 zero bytes
  } catch (const std::bad_alloc&) {
    logger()->error("Failed to alloc buffer");
    return -ENOMEM;
  }
  MiniportServiceRequest hdr{code, len};
  std::memcpy(buf.data(), &hdr, sizeof(hdr));
  // Skipped for an empty payload, where the pointer may be null: memcpy must not be given a null
  // pointer even for 0 bytes.
  if (len) std::memcpy(buf.data() + MiniportServiceRequest::kHeaderSize, payload, len);
  uint32_t size = static_cast<uint32_t>(buf.size());
  // One buffer serves as input and output, so whatever the driver writes back lands in this copy
  // and is dropped with it.
  if (!kernel_ioctl(h ? h->get() : nullptr, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buf.data(), size, buf.data(), size,
                    nullptr)) {
    // The name is that of the inner request, since the control code is the same for all of them.
    if (!quiet) logger()->error("{} with error {}", kdriver_code_name(code), kernel_last_error());
    return -EIO;
  }
  return 0;
}

}  // namespace

int ioctl_destroy_all(const std::shared_ptr<VorlaHandle>& h) { return send_service(h, IOCTL_DESTROY_ALL, nullptr, 0); }

int ioctl_dg_create(const std::shared_ptr<VorlaHandle>& h, const DgCreateRequest* req) {
  return send_service(h, IOCTL_DG_CREATE, req, sizeof(*req));
}

int ioctl_dg_destroy(const std::shared_ptr<VorlaHandle>& h, int32_t dg_id) {
  return send_service(h, IOCTL_DG_DESTROY, &dg_id, sizeof(dg_id));
}

int ioctl_vd_create(const std::shared_ptr<VorlaHandle>& h, const VdCreateRecord* rec) {
  return send_service(h, IOCTL_VD_CREATE, rec, sizeof(*rec));
}

int ioctl_vd_destroy(const std::shared_ptr<VorlaHandle>& h, VdKey key) {
  return send_service(h, IOCTL_VD_DESTROY, &key, sizeof(key));
}

// Sends the same request as ioctl_vd_destroy. False stands for any failure, including -ENOMEM, so
// it does not prove that nothing was kept.
bool ioctl_vd_discard_kept(const std::shared_ptr<VorlaHandle>& h, VdKey key) {
  // The miniport refuses it (nothing kept) as it refuses any destruction of a drive it does not hold.
  return send_service(h, IOCTL_VD_DESTROY, &key, sizeof(key), true) == 0;
}

// All 8 bytes are sent, because the flag in bit 32 lies above the 32-bit key.
int ioctl_vd_resume(const std::shared_ptr<VorlaHandle>& h, uint64_t word) {
  return send_service(h, IOCTL_VD_RESUME, &word, sizeof(word));
}

int ioctl_dg_reset(const std::shared_ptr<VorlaHandle>& h, int32_t dg_id) {
  return send_service(h, IOCTL_DG_RESET, &dg_id, sizeof(dg_id));
}

}  // namespace vorla
