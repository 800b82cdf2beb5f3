// Facts the client and vorla_server must agree on. The server's Ping handler includes this header so that
// both sides use the one handshake constant.
#pragma once

#include <cstdint>

namespace vorla {

// Ping answers the request's seed XOR this constant; the client counts the server alive only on that.
inline constexpr uint32_t kPingHandshake = 0x564F524Cu;  // "VORL"
// The management API's port on the loopback interface.
inline constexpr int32_t kDefaultApiPort = 50056;
// NQN prefix of the product's virtual drives.
inline constexpr const char* kProductNqnPrefix = "nqn.2024-01.com.ostrana:vorla";

}  // namespace vorla
