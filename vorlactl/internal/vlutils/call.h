// One unary call of the management API with the 300-second deadline; a failed call's status becomes the
// error (code and the server's message unchanged).
#pragma once

#include <string>
#include <vector>

#include "vorlactl/internal/vlutils/shell.h"

namespace vorla::ctl {

template <typename Req, typename Rep, typename Method>
Error Call(Shell& sh, Method method, const Req& req, Rep* rep) {
  vlapi::VorlaAPI::Stub* api = sh.api.Get();
  if (api == nullptr) return UnavailableError("failed to connect to the VORLA service");
  auto ctx = ApiClient::Context();
  return Error::FromStatus((api->*method)(ctx.get(), req, rep));
}

// The groups a hot spare serves, as the server names them in the drive's "hotspare" attribute ("global",
// "0, 2", "global, 3"); empty for a drive that is no spare.
inline Error SpareScope(Shell& sh, uint32_t pd_id, std::string* scope) {
  vlapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(static_cast<int32_t>(pd_id));
  vlapi::PhysicalDriveDescribeReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveDescribe, req, &reply)) return err;
  auto it = reply.physical_drive().attrs().find("hotspare");
  *scope = it != reply.physical_drive().attrs().end() ? it->second : std::string();
  return {};
}

// The items of a spare's scope: "global" and group ids.
inline std::vector<std::string> SpareScopeItems(const std::string& scope) {
  std::vector<std::string> items;
  std::string item;
  for (char c : scope + ",") {
    if (c != ',') {
      if (c != ' ') item += c;
    } else if (!item.empty()) {
      items.push_back(std::move(item));
      item.clear();
    }
  }
  return items;
}

// A spare's scope as the listings show it: "global", "DG0, DG2", "global, DG3".
inline std::string SpareScopeText(const std::string& scope) {
  std::string out;
  for (const auto& i : SpareScopeItems(scope)) out += (out.empty() ? "" : ", ") + (i == "global" ? i : "DG" + i);
  return out;
}

// Text without its trailing blanks (only the blank character).
inline std::string TrimRightBlanks(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Text without surrounding white space.
inline std::string TrimSpace(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace vorla::ctl
