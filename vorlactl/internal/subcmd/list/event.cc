// list event: the server's events between two times at or above a severity, rendered from the catalogue.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "vorlactl/internal/subcmd/list/list.h"
#include "vorlactl/internal/vlutils/call.h"

namespace vorla::ctl::list {

// Fetches events from the server and turns them into readable lines or JSON records. PreRun checks
// the flags and fills an EventOptions that Run then reads, so it has to go first; it may also
// point the shell's output at a file. Run loads the message catalogue before calling the server,
// renders each event through ProcessMessage and sorts the rows by time. The time filters are read
// as UTC, while the rendered lines show the local zone.
void to_json(Json& j, const EventInfo& r) {
  j = Json{{"Id", r.Id},
           {"Epoch", r.Epoch},
           {"Severity", r.Severity},
           {"MessageVersion", r.MessageVersion},
           {"EventType", r.EventType},
           {"Message", r.Message}};
}

std::string SeverityName(int severity) {
  switch (severity) {
    case 10: return "INFO";
    case 20: return "WARNING";
    case 30: return "ERROR";
    case 40: return "CRITICAL";
    case 50: return "FATAL";
    // A number outside the five levels still gets a printable name, so Run keeps the event in the
    // list.
    default: return "UNKNOWN";
  }
}

std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const VorlaEventMap& catalogue) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[96];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  std::string message;
  // Type 0 bypasses the catalogue: its text travels in the event itself and is used as it stands,
  // without placeholder replacement. Without a "detail" key the message stays empty.
  if (event_type == 0) {
    auto it = keys.find("detail");
    if (it != keys.end()) message = it->second;
  } else {
    // Both catalogue levels are keyed by decimal strings, so type 12 in version 1 is found under
    // "12" and then "1". If either lookup misses, the template stays empty and the line still
    // carries its time and severity.
    auto ev = catalogue.find(std::to_string(event_type));
    if (ev != catalogue.end()) {
      auto m = ev->second.messages.find(std::to_string(message_version));
      if (m != ev->second.messages.end()) message = m->second;
    }
    message = ParseAndReplace(message, keys);
  }
  return fmt::format("[{}][{}] {}", when, severity, message);
}

namespace {

struct EventOptions {
  uint64_t StartTime = 0, EndTime = 0;
  int Severity = 0;
};

// "yyyy-MM-dd hh:mm:ss" taken as UTC.
bool ParseUtc(const std::string& text, uint64_t* epoch) {
  int y, mo, d, h, mi, s;
  char tail;
  // The trailing %c must find nothing, so a count of exactly 6 means that the text ends with the
  // seconds.
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
    return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
  // sscanf's %d also takes leading blanks and signs: "2023-11- 1 00:00:00" has 19 characters and
  // yields six numbers, but the blank at index 8 fails here.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  // February is given 29 days in the table; the next check turns day 29 down outside leap years.
  // 1900 is not a leap year, 2000 is.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t t = timegm(&tm);
  // Times before 1970 are refused, because the result is stored unsigned.
  if (t < 0) return false;
  *epoch = static_cast<uint64_t>(t);
  return true;
}

// Now, one calendar year earlier (29 February becomes 1 March).
uint64_t OneYearAgo(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year -= 1;
  // timegm normalises the fields: 2024-02-29 becomes 2023-02-29, which it reads as 2023-03-01.
  return static_cast<uint64_t>(timegm(&tm));
}

// Reports the error and hands it back, so that callers can report and leave in one return
// statement.
Error Usage(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

Error PreRun(Shell& sh, Command& cmd, EventOptions* opt) {
  if (auto e = common::NoArgs(cmd.args)) return Usage(sh, cmd, SyntaxError("{}", *e));
  const std::string output = cmd.GetString("output");
  if (!output.empty()) {
    // An ofstream cannot choose a file mode, so this open creates a new file readable and writable
    // by its owner alone, and supplies errno for the message. The stream below then reopens the
    // same path.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Usage(sh, cmd, Error::Plain(fmt::format("open {}: {}", output, std::strerror(errno))));
    ::close(fd);
    auto file = std::make_unique<std::ofstream>(output, std::ios::binary | std::ios::trunc);
    // The output holds a plain pointer while redirected_out owns the stream. The pointer must be
    // taken before the move, which leaves file null.
    sh.output.out = file.get();
    sh.redirected_out = std::move(file);
  }
  std::string sev = cmd.GetString("severity");
  // Keeps the spelling as typed for the error message, since the comparison below works on a
  // lowercased copy.
  const std::string typed = sev;
  std::transform(sev.begin(), sev.end(), sev.begin(), [](unsigned char c) { return std::tolower(c); });
  if (sev.empty()) {
    opt->Severity = 0;
  } else if (sev == "info") {
    opt->Severity = 10;
  } else if (sev == "warn" || sev == "warning") {
    opt->Severity = 20;
  } else if (sev == "critical") {
    opt->Severity = 40;
  } else if (sev == "fatal") {
    opt->Severity = 50;
  } else {
    return Usage(sh, cmd, SyntaxError("Unknown severity: {}", typed));
  }
  // Read once, so that when both flags are absent the two defaults lie exactly one calendar year
  // apart.
  const std::time_t now = std::time(nullptr);
  for (const auto& [flag, target] : {std::pair{"start-time", &opt->StartTime}, std::pair{"end-time", &opt->EndTime}}) {
    const std::string text = cmd.GetString(flag);
    if (text.empty()) {
      *target = std::string(flag) == "start-time" ? OneYearAgo(now) : static_cast<uint64_t>(now);
    } else if (!ParseUtc(text, target)) {
      return Usage(sh, cmd, SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", text));
    }
  }
  return {};
}

void PrintEvents(const Output& o, const CommandId&, const std::vector<EventInfo>& rows) {
  if (rows.empty()) {
    *o.err << "No events can be listed\n";
    return;
  }
  for (const auto& r : rows) *o.out << r.Message << "\n";
  o.out->flush();
}

Error Run(Shell& sh, Command& cmd, const EventOptions& opt) {
  VorlaEventMap catalogue;
  if (Error err = GetEventL10nMap(&catalogue)) {
    *sh.output.err << "Get Event List failed: " << err.message() << "\n";
    return Usage(sh, cmd, err);
  }
  vlapi::EventListRequest req;
  req.set_starttime(opt.StartTime);
  req.set_endtime(opt.EndTime);
  // The options use the same numbers that SeverityName decodes from the reply, so WARNING travels
  // as 20.
  req.set_severity(static_cast<vlapi::EventSeverity>(opt.Severity));
  vlapi::EventListReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::EventList, req, &reply)) return Usage(sh, cmd, err);
  std::vector<EventInfo> rows;
  for (const auto& ev : reply.event_list()) {
    const std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
    const std::string sev = SeverityName(ev.severity());
    // The values follow the field order of EventInfo. Several neighbours are plain integers, so
    // swapping two of them would still compile.
    rows.push_back({ev.id(), ev.epoch(), sev, ev.message_version(), ev.event_type(),
                    ProcessMessage(sev, ev.epoch(), ev.event_type(), keys, ev.message_version(), catalogue)});
  }
  // Oldest first; events within the same second are ordered by their Id.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
  });
  OutputCommandResult(sh.output, cmd.Id(), Error(), rows, PrintEvents);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewListEventCmd() {
  auto cmd = std::make_unique<Command>("event", "List events", "List events");
  cmd->aliases = {"ev"};
  cmd->example = Examples(
      {{"List all events on vorla", "vorlactl list event"},
       {"List events with UTC datetime",
        "vorlactl list event --start-time \"2023-11-01 00:00:00\" --end-time \"2023-11-30 00:00:00\""},
       {"List events of severity equal or greater than WARN", "vorlactl list event -s WARN"}});
  cmd->AddString("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  cmd->AddString("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->AddString("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->AddString("output", "o", "", "Output to a file");
  // Shared by both lambdas, which keep it alive after this function returns; run sees what pre_run
  // stored.
  auto opt = std::make_shared<EventOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) { return PreRun(sh, c, opt.get()); };
  cmd->run = [opt](Shell& sh, Command& c) { return Run(sh, c, *opt); };
  return cmd;
}

}  // namespace vorla::ctl::list
