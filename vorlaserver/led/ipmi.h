// Raw IPMI requests to the machine's management controller through WMI's Microsoft_IPMI class (namespace
// ROOT\WMI, method RequestResponse), and the runner of IPMI command texts ("raw 0x06 0x01 && ...").
//
// The connection is process-wide and opened on demand; callers close it after every request
// (ipmi_close_ms), so each request opens a new one. All functions are serialised by one process-wide lock,
// and ipmi_request_once holds it across the request and the close, so the two users (the drive-state
// route and the command-text runner) never interleave on the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorla {

inline constexpr uint8_t kIpmiBmcAddress = 0x20;

// Opens the connection: 0, or -1 with nothing held.
[[nodiscard]] int ipmi_open_ms();
// One request. The response buffer receives the response data without the completion code: *resp_size is
// its capacity on entry and the bytes delivered on return (never more than the controller sent). 0 (also
// for a non-zero completion code, which callers check) or -1. bus is ignored.
[[nodiscard]] int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t responder, uint8_t bus,
                                 const uint8_t* data, int data_size, uint8_t* resp, int* resp_size,
                                 uint8_t* completion);
// Releases the connection (nothing happens when none is open).
void ipmi_close_ms();
bool ipmi_opened();

// ipmi_cmdraw_ms to the controller (responder 0x20, LUN 0), then ipmi_close_ms, under the lock; a failure
// (negative result or non-zero completion code) logs debug "Send IPMI raw command failed. rc = {}, ccode = {}".
[[nodiscard]] int ipmi_request_once(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, uint8_t* resp,
                                    int* resp_size, uint8_t* completion);

// One command of a command text: network function, command and request data.
struct IpmiRawCommand {
  uint8_t netfn = 0;
  uint8_t cmd = 0;
  std::vector<uint8_t> data;
};
// Parses a command text: commands split at '&', words at spaces; words beginning with "ipmitool" or "raw"
// are ignored; the others are numbers (hexadecimal after "0x", else decimal; leading digits count). 0, or
// -EINVAL when a word has no leading digit, a number exceeds 32 bits or a command has fewer than two numbers.
[[nodiscard]] int ipmi_parse_raw_commands(const std::string& text, std::vector<IpmiRawCommand>& out);
// Parses every command, then sends each in order with a 256-byte response buffer. 0 when every command
// was sent with completion code 0; negative otherwise (nothing is sent when the text does not parse).
[[nodiscard]] int ipmi_exec_raw_commands(const std::string& text);
// The text with the data of requests that carry secrets (Set User Password, network function 0x06
// command 0x47) replaced by "***", for logs.
std::string ipmi_redact_commands(const std::string& text);

}  // namespace vorla
