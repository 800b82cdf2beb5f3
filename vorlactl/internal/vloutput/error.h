// Errors of vorlactl: every failure of a command is an Error value. A coded error carries a status code,
// the same code a failed server call returns, so client and server failures reach the exit code alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace grpc {
class Status;
}

namespace vorla::ctl {

// Status codes the client makes itself (the server's codes pass through unchanged).
inline constexpr uint32_t kCodeCanceled = 1;
inline constexpr uint32_t kCodeNoStatus = 2;  // an error that carries no status code
inline constexpr uint32_t kCodeSyntax = 3;
inline constexpr uint32_t kCodeNotFound = 5;
inline constexpr uint32_t kCodeGeneral = 9;
inline constexpr uint32_t kCodeUnavailable = 14;
inline constexpr uint32_t kCodePartial = 1001;

// Either no error, a status-coded error (code != 0) or a plain error (no status code: counts as 2).
class Error {
 public:
  Error() = default;
  static Error Coded(uint32_t code, std::string message) { return Error(Kind::kCoded, code, std::move(message)); }
  static Error Plain(std::string message) { return Error(Kind::kPlain, 0, std::move(message)); }
  // A failed call's status code and message (the server's own message, not a longer call-layer text).
  static Error FromStatus(const grpc::Status& status);

  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool coded() const { return kind_ == Kind::kCoded; }
  // The code and message as scripts see them: (0, "") for none, (2, text) for a plain error.
  uint32_t code() const { return kind_ == Kind::kNone ? 0 : kind_ == Kind::kPlain ? kCodeNoStatus : code_; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kNone, kCoded, kPlain };
  Error(Kind kind, uint32_t code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_ = Kind::kNone;
  uint32_t code_ = 0;
  std::string message_;
};

template <typename... Args>
Error CanceledError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodeCanceled, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error SyntaxError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodeSyntax, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error NonExistError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodeNotFound, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error GeneralError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodeGeneral, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error UnavailableError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodeUnavailable, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error CommandPartialError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(kCodePartial, fmt::format(f, std::forward<Args>(args)...));
}

// (code, message) of an error: (0, "") for none, the code and message of a coded one, (2, text) otherwise.
inline std::pair<uint32_t, std::string> ExtractCodeMessage(const Error& e) { return {e.code(), e.message()}; }

}  // namespace vorla::ctl
