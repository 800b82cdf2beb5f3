// The C runtime error numbers of the platform that <cerrno> on the build host numbers differently. Results
// of the server are negative errno values in the platform's numbering: the common ones (EIO, EINVAL, ENOENT,
// ENOMEM, EACCES, EAGAIN, EBUSY, ENODEV, ENOSPC) carry the same number everywhere and are taken from
// <cerrno>; these are not, so they are named here with the platform's number.
#pragma once

namespace vorla::platform::crt {

inline constexpr int kEnosys = 40;        // function not implemented (a process that cannot be started)
inline constexpr int kEalready = 103;     // already in progress
inline constexpr int kEnotsup = 129;      // not supported
inline constexpr int kEopnotsupp = 130;   // operation not supported
inline constexpr int kEoverflow = 132;    // value too large (data larger than the room for it)

}  // namespace vorla::platform::crt
