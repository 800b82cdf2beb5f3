// vorla_simctl: the simulated machine's operator console. Talks to vorla_simd over <state>/control.sock
// ($VORLA_SIM, or --dir). Every command takes --json for scripts; a failure prints a message on standard
// error and exits non-zero (1 for a refused command, 2 for usage, 3 when the machine is not running).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/control_wire.h"
#include "platform/phys_mem.h"
#include "sim/common/base64.h"
#include "sim/nvme/opal_tper.h"

namespace {

using nlohmann::json;
namespace wire = vorla::platform::wire;

// Also the result for an empty password, which main turns down before it contacts the machine.
constexpr int kExitRefused = 1;
// Covers each way of getting no usable answer: no connection, a dropped or unexpected frame, or
// text that is not a JSON object. Usage errors get their 2 in main.
constexpr int kExitNotRunning = 3;

// Each request opens its own connection, sends one frame, reads one frame and closes, so nothing
// carries over between calls. JSON commands go through run, call, exchange, answer and report.
// Block transfers go through block_io, which shares exchange, answer and report and so gives the
// same messages and exit codes.
struct Console {
  std::string dir;
  // One field stands behind both the top-level --json flag and the flag each command adds, so the
  // flag works in either position.
  bool as_json = false;

  std::string socket() const { return dir + "/control.sock"; }

  // Sends one frame and reads the answer of the expected type. exit_code is set when the machine cannot be
  // reached.
  bool exchange(wire::Writer& w, uint8_t want, std::vector<uint8_t>& body, int& exit_code) const {
    sockaddr_un addr{};
    std::string path = socket();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The path must be shorter than the address field, because the copy below takes the
    // terminating zero too: with Linux's 108-byte field, 107 characters is the longest that fits.
    // A longer path is reported like a machine that is not running.
    bool connected = fd >= 0 && path.size() < sizeof(addr.sun_path);
    if (connected) {
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    if (!connected) {
      // The socket can exist although the path was too long or connect failed, so it has to be
      // closed before the early return.
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "vorla_simctl: the simulated machine is not running (no answer on %s)\n", path.c_str());
      exit_code = kExitNotRunning;
      return false;
    }
    uint8_t type = 0;
    // The steps short-circuit: no read is tried after a failed send, and a frame of another type
    // than want counts as a failure even when it arrived whole. Callers may use body only when
    // this holds.
    bool ok = wire::write_frame(fd, w.frame()) && wire::read_frame(fd, type, body) && type == want;
    ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "vorla_simctl: the simulated machine closed the connection\n");
      exit_code = kExitNotRunning;
      return false;
    }
    return true;
  }

  // The JSON answer text of a frame body; false (exit_code set) when it is unreadable.
  static bool answer(const std::string& text, json& resp, int& exit_code) {
    // The false argument turns parse exceptions off, so bad text gives a discarded value that is
    // tested next. Arrays and bare values are refused too, since report and the printers look
    // fields up by name.
    resp = json::parse(text, nullptr, false);
    if (resp.is_discarded() || !resp.is_object()) {
      std::fprintf(stderr, "vorla_simctl: unreadable answer from the machine\n");
      exit_code = kExitNotRunning;
      return false;
    }
    return true;
  }

  // Sends one command. exit_code is set when the machine cannot be reached.
  bool call(const json& req, json& resp, int& exit_code) const {
    wire::Writer w(wire::kCtlReq);
    w.text(req.dump());
    std::vector<uint8_t> body;
    if (!exchange(w, wire::kCtlResp, body, exit_code)) return false;
    wire::Reader rd(body.data(), body.size());
    return answer(rd.text(), resp, exit_code);
  }

  // A block read (data null: count blocks, written raw to standard output) or write (the bytes of data)
  // with the data raw on the socket. The answer and exit code are those of the JSON commands "lun_read"
  // and "lun_write"; --json prints the same answer they give (a read's blocks as base64 "data").
  int block_io(uint32_t target, uint32_t lun, uint64_t lba, uint32_t count, const std::vector<uint8_t>* data) const {
    wire::Writer w(wire::kLunIoReq);
    // The first byte gives the direction, 1 for a write. A write sends a count of 0 because its
    // size comes from the bytes that follow; a read sends its count and an empty run of bytes.
    w.u8(data ? 1 : 0).u32(target).u32(lun).u64(lba).u32(data ? 0 : count);
    w.bytes(data ? data->data() : nullptr, data ? static_cast<uint32_t>(data->size()) : 0);
    std::vector<uint8_t> body;
    int code = 0;
    if (!exchange(w, wire::kLunIoResp, body, code)) return code;
    wire::Reader rd(body.data(), body.size());
    json resp;
    // Fields are taken in frame order, the answer text and then the blocks. ok() is asked after
    // both, so one test covers the two.
    std::string text = rd.text();
    uint32_t n = 0;
    const uint8_t* blocks = rd.bytes(n);
    // Clearing the text makes answer refuse the frame as unreadable, so blocks and n are not used
    // after a failed read of the body.
    if (!rd.ok()) text.clear();
    if (!answer(text, resp, code)) return code;
    // Only a successful read has blocks to deliver. A refused read and every write go straight to
    // report.
    if (resp.value("ok", false) && data == nullptr) {
      if (!as_json) {
        // The blocks go out with no text around them, so standard output can be redirected to a
        // file or piped. Returning here keeps it that way.
        std::fwrite(blocks, 1, n, stdout);
        std::fflush(stdout);
        return 0;
      }
      resp["data"] = vorla::sim::base64_encode(blocks, n);
    }
    // There is no printer, so a successful write is silent unless --json is given.
    return report(resp, nullptr);
  }

  // Runs a command and prints its answer; returns the exit code.
  int run(const json& req, const std::function<void(const json&)>& print) const {
    json resp;
    // Stays 0 unless call fails, and call sets it on each of its failure paths.
    int code = 0;
    if (!call(req, resp, code)) return code;
    return report(resp, print);
  }

  // Prints an answer (the failure's message on standard error); the exit code.
  int report(const json& resp, const std::function<void(const json&)>& print) const {
    // An answer without "ok" counts as refused. With --json the whole answer still goes to
    // standard output while the message goes to standard error, so a script gets both.
    if (!resp.value("ok", false)) {
      if (as_json) std::cout << resp.dump() << "\n";
      std::fprintf(stderr, "vorla_simctl: %s\n", resp.value("error", std::string("failed")).c_str());
      return kExitRefused;
    }
    // JSON output takes the place of the command's own printer. With neither, success shows only
    // in the exit code.
    if (as_json) {
      std::cout << resp.dump() << "\n";
    } else if (print) {
      print(resp);
    }
    return 0;
  }
};

// Whole gibibytes print as GiB, other sizes from one MiB up as MiB rounded down, and smaller ones
// as a bare byte count: 2147483648 gives 2GiB, 1610612736 gives 1536MiB and 4096 gives 4096.
std::string size_text(uint64_t b) {
  if (b >= (1ull << 30) && b % (1ull << 30) == 0) return fmt::format("{}GiB", b >> 30);
  if (b >= (1ull << 20)) return fmt::format("{}MiB", b >> 20);
  return fmt::format("{}", b);
}

// The printers run only after report has seen "ok" as true. A field missing from a drive prints as
// its default, but "drives" itself must be there, because subscripting a const JSON object
// requires the key to exist.
void print_drives(const json& r) {
  std::cout << fmt::format("{:<8} {:<6} {:<9} {:<8} {:>7} {:>5} {:>4}  {}\n", "NAME", "KIND", "STATE", "DRIVER",
                           "SIZE", "BLOCK", "KID", "ID / IMAGE");
  for (const auto& d : r["drives"]) {
    // A missing id becomes -1, and any negative id prints as a dash.
    int kid = d.value("kernel_id", -1);
    std::cout << fmt::format("{:<8} {:<6} {:<9} {:<8} {:>7} {:>5} {:>4}  {} {}\n", d.value("name", ""),
                             d.value("kind", ""), d.value("state", ""), d.value("driver", ""),
                             size_text(d.value("capacity", 0ull)), d.value("block_size", 0u),
                             kid < 0 ? std::string("-") : std::to_string(kid), d.value("id", ""),
                             d.value("image", ""));
  }
}

// Discarded blocks are already counted in BLOCKS_READ, so the two columns must not be added
// together.
void print_io_counters(const json& r) {
  std::cout << fmt::format("{:<8} {:>10} {:>12} {:>16} {:>10} {:>14} {:>8}\n", "NAME", "READS", "BLOCKS_READ",
                           "BLOCKS_DISCARDED", "WRITES", "BLOCKS_WRITTEN", "FLUSHES");
  for (const auto& d : r["drives"]) {
    std::cout << fmt::format("{:<8} {:>10} {:>12} {:>16} {:>10} {:>14} {:>8}\n", d.value("name", ""),
                             d.value("reads", 0ull), d.value("blocks_read", 0ull), d.value("blocks_discarded", 0ull),
                             d.value("writes", 0ull), d.value("blocks_written", 0ull), d.value("flushes", 0ull));
  }
}

// Only the request code is printed in hex; the lengths and the error are decimal.
void print_journal(const json& r) {
  for (const auto& e : r["journal"]) {
    std::cout << fmt::format("{:>6} {:<8} {:<36} {:#x} in={} out={} error={} {}\n", e.value("seq", 0ull),
                             e.value("kind", ""), e.value("name", ""), e.value("code", 0u), e.value("in_len", 0u),
                             e.value("out_len", 0u), e.value("error", 0u), e.value("detail", ""));
  }
}

void print_luns(const json& r) {
  std::cout << fmt::format("{:>6} {:>3} {:>5} {:>3} {:>12} {:>5}  {}\n", "TARGET", "LUN", "GROUP", "VD", "BLOCKS",
                           "BLOCK", "NQN / DISK / BLOCK EXPORT");
  for (const auto& l : r["luns"]) {
    std::cout << fmt::format("{:>6} {:>3} {:>5} {:>3} {:>12} {:>5}  {} {}\n", l.value("target", 0), l.value("lun", 0),
                             l.value("group", 0), l.value("virtual_drive", 0), l.value("blocks", 0ull),
                             l.value("block_size", 0u), l.value("nqn", ""), l.value("disk_path", ""));
    // The export gets a line of its own, indented to the last column: the widths 6, 3, 5, 3, 12
    // and 5 plus the gaps between them make 41. Units without an export print no second line.
    if (!l.value("nbd", "").empty()) std::cout << fmt::format("{:>41}{}\n", "", l.value("nbd", ""));
  }
}

void print_rules(const json& r) {
  for (const auto& f : r["rules"]) {
    std::cout << fmt::format("{:>3} {}  (seen {}, fired {})\n", f.value("id", 0ull), f.value("rule", ""),
                             f.value("seen", 0ull), f.value("fired", 0ull));
  }
}

void print_sed(const json& r) {
  auto yn = [](bool b) { return b ? "yes" : "no"; };
  std::cout << fmt::format("{}: password {}, locked {} (read {}, write {}), session {}\n", r.value("name", ""),
                           r.value("provisioned", false) ? "set" : "not set", yn(r.value("locked", false)),
                           yn(r.value("read_locked", false)), yn(r.value("write_locked", false)),
                           r.value("session_open", false) ? "open" : "none");
}

// The password as hex of its derived form; the clear text never leaves this process.
std::string derived_hex(std::string& password) {
  std::vector<uint8_t> pin = vorla::sim::sed_pin_from_password(password);
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the hex is exactly twice as
  // long as the derived form.
  for (uint8_t b : pin) hex += fmt::format("{:02x}", b);
  // The clear text and the derived bytes are both overwritten before returning, so the caller can
  // no longer use password. OPENSSL_cleanse is used because the compiler may drop a plain memset
  // of memory that is not read again.
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(pin.data(), pin.size());
  return hex;
}

void print_leds(const json& r) {
  std::cout << fmt::format("{:<14} {:>4} {:<6} {:<9} {:<5} {}\n", "SLOT PORT", "SLOT", "POWER", "ATTENTION", "NPEM",
                           "NOTE");
  for (const auto& s : r["slots"]) {
    // A dash marks a port without NPEM, which keeps it distinct from a control value of zero. That
    // one prints as 0x00, since the width of 4 includes the prefix.
    std::string npem = s.value("npem", false) ? fmt::format("{:#04x}", s.value("npem_control", 0u)) : "-";
    std::cout << fmt::format("{:<14} {:>4} {:<6} {:<9} {:<5} {}\n", s.value("address", ""), s.value("slot", -1),
                             s.value("power", ""), s.value("attention", ""), npem,
                             s.value("power_cut", false) ? "slot power off" : "");
  }
  // The heading is left out when nothing has changed, but the answer must still carry "changes",
  // even if empty.
  if (!r["changes"].empty()) std::cout << "\nCHANGES\n";
  for (const auto& c : r["changes"]) {
    std::string npem = c.value("npem", false) ? fmt::format(" npem={:#04x}", c.value("npem_control", 0u)) : "";
    std::cout << fmt::format("{:>6} {:>14} {} power={} attention={}{}\n", c.value("seq", 0ull),
                             c.value("time_ms", 0ll), c.value("address", ""), c.value("power", ""),
                             c.value("attention", ""), npem);
  }
}

// Widths in the hex formats include the 0x prefix, so a state of 0x21 prints as 0x0021 and a
// command of 0x6 as 0x06.
void print_bmc(const json& r) {
  std::cout << fmt::format("present: {}  generation: {:#04x}\n", r.value("present", false) ? "yes" : "no",
                           r.value("generation", 0u));
  for (const auto& d : r["drives"]) {
    std::cout << fmt::format("bay {} slot {}: state {:#06x}\n", d.value("bay", 0u), d.value("slot", 0u),
                             d.value("state", 0u));
  }
  for (const auto& q : r["requests"]) {
    std::cout << fmt::format("{:>6} {:>14} netfn={:#04x} cmd={:#04x} data={} cc={:#04x} response={}\n",
                             q.value("seq", 0ull), q.value("time_ms", 0ll), q.value("netfn", 0u), q.value("cmd", 0u),
                             q.value("data", ""), q.value("completion", 0u), q.value("response", ""));
  }
}

}  // namespace

// Declares the command tree, then parses. The chosen command's callback runs inside app.parse and
// leaves its exit code in rc. Several commands bind their options to the same locals, which works
// because one run selects one command. The callbacks hold references, so these locals must stay in
// scope until parse returns.
int main(int argc, char** argv) {
  Console con;
  // Set before --dir is declared, so this default stands unless the option overwrites it.
  con.dir = vorla::platform::sim_dir();
  CLI::App app{"Operator console of the simulated machine"};
  app.require_subcommand(1);
  app.add_option("--dir", con.dir, "state folder of the machine (default $VORLA_SIM)");
  app.add_flag("--json", con.as_json, "print the machine's answer as JSON");
  int rc = 0;
  std::string name, driver, event;
  uint32_t ms = 0, code = 0;
  std::vector<std::string> rule;

  auto add_json = [&](CLI::App* sub) { sub->add_flag("--json", con.as_json, "print the answer as JSON"); };

  auto* list = app.add_subcommand("list", "every drive with its state, driver and image");
  add_json(list);
  list->callback([&] { rc = con.run({{"cmd", "list"}}, print_drives); });

  bool reset = false;
  auto* stats = app.add_subcommand("stats", "each NVMe drive's commands and blocks read (of those, discarded by "
                                            "the read's bit buckets, not transferred), written and flushed "
                                            "since the last reset");
  // The flag travels in the same request that fetches the counters, so one command both prints and
  // resets.
  stats->add_flag("--reset", reset, "start counting again after printing");
  add_json(stats);
  stats->callback([&] { rc = con.run({{"cmd", "stats"}, {"reset", reset}}, print_io_counters); });

  for (const char* verb : {"plug", "unplug", "fail"}) {
    auto* sub = app.add_subcommand(verb, std::string(verb) + " a drive");
    sub->add_option("NAME", name, "drive name from machine.yaml")->required();
    add_json(sub);
    // The callback needs its own copy of the verb, because it runs during parse, when this loop's
    // variables are gone. The other captures refer to locals of main and stay valid.
    std::string v = verb;
    sub->callback([&, v] { rc = con.run({{"cmd", v}, {"name", name}}, nullptr); });
  }

  auto* slow = app.add_subcommand("slow", "delay every I/O command of a drive");
  slow->add_option("NAME", name)->required();
  slow->add_option("MS", ms, "milliseconds (0 to stop)")->required();
  add_json(slow);
  slow->callback([&] { rc = con.run({{"cmd", "slow"}, {"name", name}, {"ms", ms}}, nullptr); });

  auto* bind = app.add_subcommand("bind", "hand an NVMe controller to a driver (outside or inbox)");
  bind->add_option("NAME", name)->required();
  // Any other driver name fails during parsing with exit code 2, before the machine is contacted.
  bind->add_option("DRIVER", driver)->required()->check(CLI::IsMember({"outside", "inbox"}));
  add_json(bind);
  bind->callback([&] { rc = con.run({{"cmd", "bind"}, {"name", name}, {"driver", driver}}, nullptr); });

  auto* fault = app.add_subcommand("fault", "the fault-injection table");
  fault->require_subcommand(1);
  auto* fadd = fault->add_subcommand("add", "add a rule, e.g.: ioctl=IOCTL_PCI_NVME_QUERY error=31");
  fadd->add_option("RULE", rule, "rule words")->required();
  add_json(fadd);
  fadd->callback([&] {
    std::string text;
    // The shell has split the rule into words; they are joined again with single spaces, so
    // ioctl=IOCTL_PCI_NVME_QUERY and error=31 arrive as one text.
    for (const auto& w : rule) text += (text.empty() ? "" : " ") + w;
    rc = con.run({{"cmd", "fault_add"}, {"rule", text}},
                 [](const json& r) { std::cout << "rule " << r.value("id", 0ull) << " added\n"; });
  });
  auto* fclear = fault->add_subcommand("clear", "remove every rule");
  add_json(fclear);
  fclear->callback([&] { rc = con.run({{"cmd", "fault_clear"}}, nullptr); });
  auto* flist = fault->add_subcommand("list", "the rules and how often each fired");
  add_json(flist);
  flist->callback([&] { rc = con.run({{"cmd", "fault_list"}}, print_rules); });

  auto* journal = app.add_subcommand("journal", "control and service requests the machine received, in order");
  add_json(journal);
  journal->callback([&] { rc = con.run({{"cmd", "journal"}}, print_journal); });

  auto* led = app.add_subcommand("led", "the slots' power, attention and NPEM indicators and their changes");
  add_json(led);
  led->callback([&] { rc = con.run({{"cmd", "led"}}, print_leds); });

  auto* bmc = app.add_subcommand("bmc", "the management controller: drive states and the IPMI requests it received");
  add_json(bmc);
  bmc->callback([&] { rc = con.run({{"cmd", "bmc"}}, print_bmc); });

  auto* ev = app.add_subcommand("event", "send the outside driver's custom event for an NVMe drive");
  ev->add_option("NAME", name)->required();
  // The number is sent as typed, with no range check here, so accepting other codes is up to the
  // machine.
  ev->add_option("CODE", code, "0 added, 1 removed, 2 reset, 3 error")->required();
  add_json(ev);
  ev->callback([&] { rc = con.run({{"cmd", "event"}, {"name", name}, {"code", code}}, nullptr); });

  auto* power = app.add_subcommand("power", "send a power event");
  power->add_option("EVENT", event)->required()->check(CLI::IsMember({"suspend", "resume"}));
  add_json(power);
  power->callback([&] { rc = con.run({{"cmd", "power"}, {"event", event}}, nullptr); });

  // Logical units of the virtual-disk miniport, and SCSI reads, writes and flushes through them.
  uint32_t target = 0, lun = 0, count = 0;
  uint64_t lba = 0;
  auto* lun_cmd = app.add_subcommand("lun", "the logical units the virtual-disk miniport presents");
  lun_cmd->require_subcommand(1);
  auto* lun_list =
      lun_cmd->add_subcommand("list", "target, lun, group, virtual drive, blocks and block export of every unit");
  add_json(lun_list);
  lun_list->callback([&] { rc = con.run({{"cmd", "lun_list"}}, print_luns); });

  // Shared by read, write and flush so that all three take the same two leading arguments with the
  // same limits.
  auto unit_args = [&](CLI::App* sub) {
    sub->add_option("TARGET", target, "target id (the drive group)")->required()->check(CLI::Range(0, 255));
    sub->add_option("LUN", lun, "logical unit number (the virtual drive)")->required()->check(CLI::Range(0, 255));
  };
  auto* rd = app.add_subcommand("read", "READ(16) blocks of a unit to standard output");
  unit_args(rd);
  rd->add_option("LBA", lba, "first block")->required();
  // A count of zero is a usage error; the upper bound is the most the 32-bit count field can
  // carry.
  rd->add_option("COUNT", count, "blocks")->required()->check(CLI::Range(1u, 0xFFFFFFFFu));
  add_json(rd);
  rd->callback([&] { rc = con.block_io(target, lun, lba, count, nullptr); });
  auto* wr = app.add_subcommand("write", "WRITE(16) the blocks read from standard input to a unit");
  unit_args(wr);
  wr->add_option("LBA", lba, "first block")->required();
  add_json(wr);
  wr->callback([&] {
    // Standard input is read to its end before anything is sent, because block_io takes the
    // complete data in one call. The whole transfer is therefore held in memory.
    std::vector<uint8_t> data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.insert(data.end(), buf, buf + n);
    // A non-null pointer marks a write even when no bytes were read. The count of 0 is not used
    // for writes.
    rc = con.block_io(target, lun, lba, 0, &data);
  });
  auto* fl = app.add_subcommand("flush", "SYNCHRONIZE CACHE of a unit");
  unit_args(fl);
  add_json(fl);
  fl->callback([&] { rc = con.run({{"cmd", "lun_flush"}, {"target", target}, {"lun", lun}}, nullptr); });

  auto* sed = app.add_subcommand("sed", "self-encrypting drives: set the password, lock, show the state");
  sed->require_subcommand(1);
  std::string password;
  auto* sprov = sed->add_subcommand("provision", "set a drive's password (read from standard input when "
                                                 "PASSWORD is left out or is -) and enable locking");
  sprov->add_option("NAME", name)->required();
  sprov->add_option("PASSWORD", password, "the drive key; prefer standard input, the command line is visible");
  add_json(sprov);
  sprov->callback([&] {
    if (password.empty() || password == "-") {
      password.clear();
      // getline removes the newline and the loop below removes the carriage return of CRLF input,
      // so "key\r\n" becomes "key". Spaces are kept as part of the password.
      std::getline(std::cin, password);
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    }
    // Tested after both sources, so it also catches an empty input line or end of input. Nothing
    // is sent in that case.
    if (password.empty()) {
      std::fprintf(stderr, "vorla_simctl: an empty password cannot be set\n");
      rc = kExitRefused;
      return;
    }
    // This call overwrites password, so it must come after the test for empty and be the last use
    // of it.
    std::string hex = derived_hex(password);
    rc = con.run({{"cmd", "sed_provision"}, {"name", name}, {"pin", hex}}, nullptr);
    // The wipe has to wait until run has returned, since the request is built from hex.
    OPENSSL_cleanse(hex.data(), hex.size());
  });
  auto* slock = sed->add_subcommand("lock", "lock a provisioned drive's global range (reads and writes fail)");
  slock->add_option("NAME", name)->required();
  add_json(slock);
  slock->callback([&] { rc = con.run({{"cmd", "sed_lock"}, {"name", name}}, nullptr); });
  auto* sstat = sed->add_subcommand("status", "whether a drive has a password and is locked");
  sstat->add_option("NAME", name)->required();
  add_json(sstat);
  sstat->callback([&] { rc = con.run({{"cmd", "sed_status"}, {"name", name}}, print_sed); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help requests also arrive as a ParseError; app.exit prints the text and returns 0 for them.
    // Every other parse error becomes 2, whatever code the library gives it.
    int r = app.exit(e);
    return r == 0 ? 0 : 2;
  }
  return rc;
}
