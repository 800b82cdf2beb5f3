// errno to Win32 error mapping for the host's system calls.
#include "platform/win32_error.h"

#include <cerrno>

namespace vorla::platform {

using namespace win32;

// Several errno values share one Win32 code, so the mapping cannot be reversed: EACCES, EPERM and
// EISDIR all become kAccessDenied. An errno without a case becomes kGenFailure. Callers pass the
// positive errno; a negated result such as -ENOENT would also end in the default.
uint32_t win32_error_from_errno(int e) {
  switch (e) {
    case 0: return kSuccess;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case EROFS: return kWriteProtect;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENOTSUP: return kNotSupported;
    case EEXIST: return kFileExists;
    case EINVAL: return kInvalidParameter;
    case EPIPE: return kBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENAMETOOLONG: return kFilenameExcedRange;
    case EIO: return kIoDevice;
    default: return kGenFailure;
  }
}

}  // namespace vorla::platform
