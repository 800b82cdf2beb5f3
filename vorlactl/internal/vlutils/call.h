// One unary call of the management API with the 300-second deadline; a failed call's status becomes the
// error (code and the server's message unchanged).
#pragma once

#include "vorlactl/internal/vlutils/shell.h"

namespace vorla::ctl {

template <typename Req, typename Rep, typename Method>
Error Call(Shell& sh, Method method, const Req& req, Rep* rep) {
  vlapi::VorlaAPI::Stub* api = sh.api.Get();
  if (api == nullptr) return UnavailableError("failed to connect to the VORLA service");
  auto ctx = ApiClient::Context();
  return Error::FromStatus((api->*method)(ctx.get(), req, rep));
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
