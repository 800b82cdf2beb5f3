// Status lines and the JSON record of a command.
#include "vorlactl/internal/vloutput/output.h"

#include <cctype>

#include <grpcpp/support/status.h>

namespace vorla::ctl {

// Turns the outcome of a command into text: a status line on the error stream and, for format
// "json", an indented record on the output stream. The Print functions build an Error where
// needed, write the line through WriteStatusLine and hand the Error back, so a command can report
// and return in one statement. OutputCommandResultRaw writes the same line first and then chooses
// between the record and the caller's printer.
Error Error::FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error::Coded(static_cast<uint32_t>(status.error_code()), status.error_message());
}

std::string TitleCommand(std::string_view parent) {
  std::string s(parent);
  bool upper_next = true;
  for (char& c : s) {
    // The character class functions need a non-negative value, which a plain char above 0x7f may
    // not be.
    const unsigned char u = static_cast<unsigned char>(c);
    if (upper_next && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
    // Uses the character as it was before the change. A digit also ends the wait for a letter, so
    // "1st" stays "1st".
    upper_next = !(std::isalnum(u) || c == '_');
  }
  return s;
}

std::string ComponentType(std::string_view name) {
  std::string s(name);
  int left = 3;
  for (char& c : s) {
    if (c == '_' && left > 0) {
      c = ' ';
      --left;
    }
  }
  return s;
}

namespace {

void WriteStatusLine(const Output& o, const CommandId& id, const Error& err, std::string_view component) {
  std::string line = TitleCommand(id.parent) + " " + ComponentType(id.name);
  if (!component.empty()) {
    line += " ";
    line += component;
  }
  if (err) {
    line += " failed: " + err.message();
  } else {
    line += " successfully.";
  }
  *o.err << line << "\n";
  o.err->flush();
}

}  // namespace

Error PrintCommandResult(const Output& o, const CommandId& id, const Error& err, std::string_view component) {
  WriteStatusLine(o, id, err, component);
  return err;
}

Error PrintSyntaxError(const Output& o, const CommandId& id, std::string message) {
  return PrintCommandResult(o, id, Error::Coded(kCodeSyntax, std::move(message)));
}

Error PrintGeneralError(const Output& o, const CommandId& id, std::string message) {
  return PrintCommandResult(o, id, Error::Coded(kCodeGeneral, std::move(message)));
}

Error PrintOperationCanceled(const Output& o, const CommandId& id, std::string message) {
  return PrintCommandResult(o, id, Error::Coded(kCodeCanceled, std::move(message)));
}

std::string DumpJson(const Json& j) {
  // The replace handler matters: by default dump throws on invalid UTF-8. The false leaves
  // non-ASCII text as raw bytes, which is why U+2028 and U+2029 are matched as bytes below.
  const std::string raw = j.dump(4, ' ', false, Json::error_handler_t::replace);
  std::string s;
  s.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // JSON holds these characters only inside strings, so replacing them keeps the text valid.
    if (c == '<') {
      s += "\\u003c";
    } else if (c == '>') {
      s += "\\u003e";
    } else if (c == '&') {
      s += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      s += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte sequence; the loop's own step passes the
      // first.
      i += 2;
    } else {
      s += c;
    }
  }
  return s;
}

void OutputCommandResultRaw(const Output& o, const CommandId& id, const Error& err,
                            const std::function<Json()>& result, const std::function<void()>& printer) {
  WriteStatusLine(o, id, err, {});
  if (o.format == "json") {
    // Json keeps insertion order, so these assignments fix the order of the keys in the output.
    Json record;
    record["ErrorCode"] = err.code();
    record["ErrorMessage"] = err.message();
    record["Result"] = result ? result() : Json(nullptr);
    *o.out << DumpJson(record) << "\n";
    o.out->flush();
    return;
  }
  // Here `result` only tells whether there is a result; it is not called, so no JSON is built for
  // the printer.
  if (result && printer) printer();
}

}  // namespace vorla::ctl
