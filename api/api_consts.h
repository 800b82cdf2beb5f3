// Facts the client and vorla_server must agree on. Header-only: the server includes it (Ping handler,
// configuration store) so that both sides use the one handshake constant and the one NQN prefix.
#pragma once

#include <cstdint>

namespace vorla {

// Ping answers the request's seed XOR this constant; the client counts the server alive only on that.
inline constexpr uint32_t kPingHandshake = 0x564F524Cu;  // "VORL"
// The management API's port on the loopback interface.
inline constexpr int32_t kDefaultApiPort = 50056;
// The product's NVMe Qualified Name prefix: "nqn.", year and month, the maker's reversed domain, a closing
// colon. The server's virtual drives are named this prefix + "SER0001" + serial; the client names an md
// virtual drive this prefix + ":" + md uuid. Stored configurations hold names built from it: never change it.
inline constexpr const char* kProductNqnPrefix = "nqn.2021-06.com.ostrana:";

}  // namespace vorla
