// The Win32 error numbers the platform layer reports. The system's code is written against Windows
// semantics, so failures of the device tree, the storage stack, WMI and the registry carry these numbers
// (logged as they stand and negated into results), whatever implementation answers.
#pragma once

#include <cstdint>

namespace vorla::platform::win32 {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kIoPending = 997;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kDeviceNotConnected = 1167;
inline constexpr uint32_t kNotFound = 1168;
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kNoSuchDevinst = 0xE000020B;     // the device-installer's "no such instance"
inline constexpr uint32_t kNoCompatDrivers = 0xE0000228;   // the device-installer's "no compatible drivers"

}  // namespace vorla::platform::win32

namespace vorla::platform {

// The Win32 error that stands for the host's errno value e (0 for 0; kGenFailure for values without a
// closer match). The file helpers of the system report host failures with it.
uint32_t win32_error_from_errno(int e);

}  // namespace vorla::platform
