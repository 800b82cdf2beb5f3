// describe config (the stored LED configuration as YAML, the drives holding SED keys) and describe
// consistency_check (schedule, policy and the running check).
#include <cmath>

#include <fmt/format.h>

#include "api/input_text.h"
#include "vorlactl/internal/subcmd/describe/describe.h"
#include "vorlactl/internal/vloutput/yaml.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/timetext.h"

namespace vorla::ctl::describe {

// Turns the server's replies about the LED configuration, SED keys and consistency checks into
// JSON or readable text. ConvertLedConf and ConvertCC first copy a reply into plain structs; the
// to_json overloads then serve the JSON format, and LedConfYaml and CCText serve the text format.
// The two factories at the end build the commands: pre_run checks the arguments, and run calls the
// server and hands the result to the output functions. For describe config, pre_run also stores
// the chosen type that run reads, so it has to run first. Errors from either step are printed and
// returned through Report.
void to_json(Json& j, const LedConfig& c) {
  // Starts as null and becomes an array with the first push_back, so a configuration without
  // entries prints null, not [].
  Json bdf = nullptr;
  for (const auto& b : c.LedBdf) bdf.push_back(b);
  auto reg = [](const LedRegEntry& e) { return Json{{"Addr", e.Addr}, {"Mask", e.Mask}}; };
  auto state = [](const LedStateEntry& e) { return Json{{"Off", e.Off}, {"On", e.On}, {"Blink", e.Blink}}; };
  auto pair = [](const LedPairStatesEntry& e) { return Json{{"Pwr", e.Pwr}, {"Attn", e.Attn}}; };
  // Starts as an object, so having no special patterns prints {} where the lists print null.
  Json special = Json::object();
  for (const auto& [name, steps] : c.SpecialPattern) {
    Json list = nullptr;
    for (const auto& s : steps) list.push_back(Json{{"LedType", s.LedType}, {"Stat", s.Stat}, {"Ms", s.Ms}});
    special[name] = list;
  }
  j = Json{{"AutoImport", c.AutoImport},
           {"Vendor", c.Vendor},
           {"Product", c.Product},
           {"EnabledCmd", c.EnabledCmd},
           {"InitAllLed", c.InitAllLed},
           {"SlotIdOffset", c.SlotIdOffset},
           {"UseConfAddr", c.UseConfAddr},
           {"UseConfPattern", c.UseConfPattern},
           {"LedBdf", bdf},
           {"Reg", Json{{"Pwr", reg(c.Reg.Pwr)}, {"Attn", reg(c.Reg.Attn)}}},
           {"State", Json{{"Pwr", state(c.State.Pwr)}, {"Attn", state(c.State.Attn)}}},
           {"Pattern", Json{{"Normal", pair(c.Pattern.Normal)},
                            {"Failure", pair(c.Pattern.Failure)},
                            {"Rebuild", pair(c.Pattern.Rebuild)},
                            {"Locate", pair(c.Pattern.Locate)}}},
           {"SpecialPattern", special}};
}

// Found by the JSON library through argument-dependent lookup, so it must stay in the namespace of
// CCResult. Both lists start as null and turn into arrays only when something is added, so an
// empty list prints null.
void to_json(Json& j, const CCResult& r) {
  Json excluded = nullptr;
  for (uint32_t id : r.ExcludedDgs) excluded.push_back(id);
  Json subs = nullptr;
  for (const auto& s : r.CurrentTask.SubTasks) {
    subs.push_back(Json{{"DgId", s.DgId},
                        {"CurPos", s.CurPos},
                        {"EndPos", s.EndPos},
                        {"StartedEpoch", s.StartedEpoch},
                        {"EndEpoch", s.EndEpoch},
                        {"Aborted", s.Aborted}});
  }
  const CCTask& t = r.CurrentTask;
  j = Json{{"ScheduleMode", r.ScheduleMode},
           {"ScheduleBaseTime", r.ScheduleBaseTime},
           {"ExcludedDgs", excluded},
           {"Policy", r.Policy},
           {"NextScheduleTime", r.NextScheduleTime},
           {"CurrentTask", Json{{"Running", t.Running},
                                {"StartedEpoch", t.StartedEpoch},
                                {"EndEpoch", t.EndEpoch},
                                {"Policy", t.Policy},
                                {"CurIdx", t.CurIdx},
                                {"SubTasks", subs}}}};
}

namespace {

// Any value other than on or blink reads as "off", including numbers the enum does not know.
std::string StateWord(int s) { return s == vlapi::LS_ON ? "on" : s == vlapi::LS_BLINK ? "blink" : "off"; }

// Two digits are the minimum, not a limit: 0x3 gives 0x03, while 0x1ff keeps its three digits.
std::string Hex2(uint32_t v) { return fmt::format("0x{:02x}", v); }

}  // namespace

// Builds the struct that both output formats share. State and Pattern are filled only when the
// matching use_conf flag is set; otherwise their texts stay empty, which sets "not configured"
// apart from a configured 0x00 or "off".
LedConfig ConvertLedConf(const vlapi::LedConfig& in) {
  LedConfig c;
  c.AutoImport = in.auto_import();
  c.Vendor = in.vendor();
  c.Product = in.product();
  c.EnabledCmd = in.enabled_cmd();
  c.InitAllLed = in.init_all_led();
  c.SlotIdOffset = in.slot_id_offset();
  c.UseConfAddr = in.use_conf_addr();
  c.UseConfPattern = in.use_conf_pattern();
  // led_bdf and led_domain are parallel lists joined by index, and led_bdf decides how many
  // entries come out.
  for (int i = 0; i < in.led_bdf_size(); ++i) {
    // A missing domain entry counts as domain 0.
    const uint64_t domain = i < in.led_domain_size() ? in.led_domain(i) : 0;
    // The domain goes above the low 24 bits, and the result is padded to ten hex digits. Domain 1
    // with 0x30100 gives 0x1000000 + 0x30100, printed as 0x0001030100. The 64-bit domain keeps the
    // shift from losing high bits.
    c.LedBdf.push_back(fmt::format("0x{:010x}", (domain << 24) + in.led_bdf(i)));
  }
  if (in.use_conf_addr()) {
    // Looks a key up without inserting it; a missing key reads as 0x00.
    auto entry = [](const google::protobuf::Map<int32_t, uint32_t>& m, int32_t k) {
      auto it = m.find(k);
      return Hex2(it == m.end() ? 0 : it->second);
    };
    // Keys 0, 1 and 2 stand for off, on and blink, in the same order as the struct's members. The
    // braces fill those members by position, so reordering either side would swap values silently.
    c.State.Pwr = {entry(in.pwr_state(), 0), entry(in.pwr_state(), 1), entry(in.pwr_state(), 2)};
    c.State.Attn = {entry(in.attn_state(), 0), entry(in.attn_state(), 1), entry(in.attn_state(), 2)};
  }
  if (in.use_conf_pattern()) {
    auto pair = [&in](int32_t k) {
      auto it = in.pattern().find(k);
      // A missing entry shows both LEDs off.
      if (it == in.pattern().end()) return LedPairStatesEntry{"off", "off"};
      return LedPairStatesEntry{StateWord(it->second.pwr()), StateWord(it->second.attn())};
    };
    // Keys 0 to 3 fill Normal, Failure, Rebuild and Locate by position.
    c.Pattern = {pair(0), pair(1), pair(2), pair(3)};
  }
  static const char* kNames[] = {"normal", "failure", "rebuild", "locate", "hotspare"};
  for (const auto& [num, steps] : in.special_pattern()) {
    // The bounds test guards the array index. Number 1 becomes "failure", while 7 lies outside the
    // table and becomes "unknown".
    const std::string name = num >= 0 && num <= 4 ? kNames[num] : "unknown";
    std::vector<LedSpecialPatternStep> out;
    for (const auto& s : steps.pattern_steps()) {
      // A step type that is neither pwr nor attn is kept and labelled "unknown", so the number of
      // steps stays the same as in the reply.
      out.push_back({s.type() == vlapi::LT_PWR ? "pwr" : s.type() == vlapi::LT_ATTN ? "attn" : "unknown",
                     StateWord(s.stat()), s.ms()});
    }
    c.SpecialPattern[name] = std::move(out);
  }
  return c;
}

// Builds the YAML tree by hand so that the keys appear in exactly the order listed here. Strings
// go in as Node::Text, which lets the emitter quote those YAML would misread: a product named on
// comes out as "on". Numbers go in as Node::Raw and stay unquoted.
std::string LedConfYaml(const LedConfig& c) {
  using yaml::Node;
  auto reg = [](const LedRegEntry& e) { return Node::Map({{"addr", Node::Text(e.Addr)}, {"mask", Node::Text(e.Mask)}}); };
  auto state = [](const LedStateEntry& e) {
    return Node::Map({{"off", Node::Text(e.Off)}, {"on", Node::Text(e.On)}, {"blink", Node::Text(e.Blink)}});
  };
  auto pair = [](const LedPairStatesEntry& e) {
    return Node::Map({{"pwr", Node::Text(e.Pwr)}, {"attn", Node::Text(e.Attn)}});
  };
  yaml::Sequence bdf;
  for (const auto& b : c.LedBdf) bdf.push_back(Node::Text(b));
  // Filled in the iteration order of SpecialPattern; with no patterns it is emitted as {}.
  yaml::Mapping special;
  for (const auto& [name, steps] : c.SpecialPattern) {
    yaml::Sequence list;
    for (const auto& s : steps) {
      list.push_back(Node::Map({{"led_type", Node::Text(s.LedType)},
                                {"stat", Node::Text(s.Stat)},
                                {"ms", Node::Raw(std::to_string(s.Ms))}}));
    }
    special.emplace_back(name, Node::Seq(std::move(list)));
  }
  return yaml::Emit({{"auto_import", Node::Bool(c.AutoImport)},
                     {"vendor", Node::Text(c.Vendor)},
                     {"product", Node::Text(c.Product)},
                     {"enabled_cmd", Node::Text(c.EnabledCmd)},
                     {"init_all_led", Node::Bool(c.InitAllLed)},
                     {"slot_id_offset", Node::Raw(std::to_string(c.SlotIdOffset))},
                     {"use_conf_addr", Node::Bool(c.UseConfAddr)},
                     {"use_conf_pattern", Node::Bool(c.UseConfPattern)},
                     {"led_bdf", Node::Seq(std::move(bdf))},
                     {"led_reg", Node::Map({{"pwr", reg(c.Reg.Pwr)}, {"attn", reg(c.Reg.Attn)}})},
                     {"led_state", Node::Map({{"pwr", state(c.State.Pwr)}, {"attn", state(c.State.Attn)}})},
                     {"led_pattern", Node::Map({{"normal", pair(c.Pattern.Normal)},
                                                {"failure", pair(c.Pattern.Failure)},
                                                {"rebuild", pair(c.Pattern.Rebuild)},
                                                {"locate", pair(c.Pattern.Locate)}})},
                     {"special_pattern", Node::Map(std::move(special))}});
}

// The position in the table is the numeric mode, so the names must keep the order of the enum. A
// number outside 0 to 5 gives an empty string.
std::string ScheduleModeToString(int mode) {
  static const char* kNames[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  return mode >= 0 && mode <= 5 ? kNames[mode] : "";
}

// Any value besides the two known policies gives an empty text, as happens with a reply that
// leaves the policy unset.
std::string PolicyToString(int policy) {
  return policy == vlapi::CCP_STOP_ON_ERROR ? "stop_on_error" : policy == vlapi::CCP_AUTO_FIX ? "auto_fix" : "";
}

CCResult ConvertCC(const vlapi::CCDescribeReply& in) {
  CCResult r;
  r.ScheduleMode = ScheduleModeToString(in.schedule_mode());
  r.ScheduleBaseTime = in.schedule_base_epoch();
  r.ExcludedDgs.assign(in.excluded_dgs().begin(), in.excluded_dgs().end());
  r.Policy = PolicyToString(in.cc_policy());
  r.NextScheduleTime = in.next_schedule_epoch();
  const vlapi::CCTask& t = in.cur_task();
  r.CurrentTask.Running = t.running();
  r.CurrentTask.StartedEpoch = t.started_epoch();
  r.CurrentTask.EndEpoch = t.end_epoch();
  // The running task keeps its policy as a number, while the configured policy above becomes a
  // word. In JSON one reply can therefore show "auto_fix" outside and 1 inside CurrentTask.
  r.CurrentTask.Policy = t.policy();
  r.CurrentTask.CurIdx = t.cur_idx();
  for (const auto& s : t.sub_tasks()) {
    // The braces fill CCSubTask by position: group, current position, end position, start, end,
    // aborted. Several neighbours are numbers, so a swapped pair could still compile.
    r.CurrentTask.SubTasks.push_back(
        {s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
  }
  return r;
}

// Derives the status from the flag and the two times, where an epoch of 0 means "not set". The
// order of the tests matters.
std::string SubTaskStatus(const CCSubTask& s) {
  // Comes first because a check aborted before it started has both times at 0 and would otherwise
  // read as pending.
  if (s.Aborted) return "Aborted";
  if (s.StartedEpoch == 0 && s.EndEpoch == 0) return "Pending";
  if (s.StartedEpoch > 0 && s.EndEpoch == 0) {
    // The division is done in floating point to keep the fraction: position 50 of 200 gives 25.00.
    // With an end position of 0 it yields NaN or infinity, where an integer division would be
    // undefined.
    const double p = static_cast<double>(s.CurPos) * 100 / static_cast<double>(s.EndPos);
    // An end position of 0 shows as the other percentages of the client do: NaN or +Inf.
    const std::string num = std::isnan(p) ? "NaN" : std::isinf(p) ? (p > 0 ? "+Inf" : "-Inf") : fmt::format("{:.2f}", p);
    return "Checking (progress: " + num + "%)";
  }
  return "Completed";
}

std::string CCText(const CCResult& r) {
  std::string ids;
  // The space goes before each id except the first, so 1 and 2 print as [1 2] and an empty list as
  // [].
  for (uint32_t id : r.ExcludedDgs) ids += (ids.empty() ? "" : " ") + std::to_string(id);
  std::string s = Label("Schedule Mode:") + r.ScheduleMode + "\n" + Label("Schedule Base:") +
                  common::TimeToString(r.ScheduleBaseTime) + "\n" + Label("Excluded DGs:") + "[" + ids + "]\n" +
                  Label("Policy:") + r.Policy + "\n" + Label("Next Schedule:") +
                  common::TimeToString(r.NextScheduleTime) + "\n";
  // Without a running check the text ends after the schedule, even if the reply carries sub-tasks.
  // The JSON form includes them either way.
  if (!r.CurrentTask.Running) return s;
  s += Label("Current Task:") + fmt::format("{} DG(s)\n", r.CurrentTask.SubTasks.size());
  for (const auto& st : r.CurrentTask.SubTasks) {
    // The empty label pads the line so that it starts in the value column under the other entries.
    s += Label("") + fmt::format("-DG{}: {}\n", st.DgId, SubTaskStatus(st));
    s += Label("") + "\tStart Time: " + common::TimeToString(st.StartedEpoch) + "\n";
    s += Label("") + "\tEnd Time: " + common::TimeToString(st.EndEpoch) + "\n";
  }
  return s;
}

namespace {

// Prints the error under the command's name and gives the same error back, so a caller can report
// and leave in one return statement.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

}  // namespace

std::unique_ptr<Command> NewDescribeConfigCmd() {
  auto cmd = std::make_unique<Command>("config <config_name>", "Describe config information", "Describe config information");
  cmd->aliases = {"conf"};
  cmd->example = "  # Describe LED config\n    vorlactl describe config led\n\n"
                 "  # Describe SED key\n    vorlactl describe config sed\n";
  // The type is shared by pre_run and run, and the shared_ptr keeps it alive after this function
  // returns. Capturing a plain ConfigType by value would give each lambda its own copy, and run
  // would never see the choice.
  auto type = std::make_shared<vlapi::ConfigType>(vlapi::CT_LED);
  cmd->pre_run = [type](Shell& sh, Command& c) {
    // Checked before the exact count so that a call with no argument gets the "at least" message.
    // Two or more arguments fail the next test instead.
    if (auto e = common::MinArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    if (auto e = common::ExactArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    // The comparison is case-sensitive, so LED is refused as an unknown config.
    if (c.args[0] == "led") {
      *type = vlapi::CT_LED;
    } else if (c.args[0] == "sed") {
      *type = vlapi::CT_SED;
    } else {
      return Report(sh, c, NonExistError("Unknown config: {}", c.args[0]));
    }
    // An empty Error converts to false and means success, so the command goes on to run.
    return Error();
  };
  cmd->run = [type](Shell& sh, Command& c) {
    vlapi::ConfigDescribeRequest req;
    req.set_type(*type);
    vlapi::ConfigDescribeReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::ConfigDescribe, req, &reply)) return Report(sh, c, err);
    if (*type == vlapi::CT_LED) {
      const LedConfig conf = ConvertLedConf(reply.led_conf());
      // The YAML goes to the error stream, and stdout stays empty in the text format. The SED
      // listing below writes to stdout.
      OutputCommandResult(sh.output, c.Id(), Error(), conf, [](const Output& o, const CommandId&, const LedConfig& v) {
        *o.err << LedConfYaml(v) << "\n";
      });
      return Error();
    }
    const vlapi::SedDescribeReply sed = reply.sed_reply();
    // Takes one function for JSON and one for text. Both hold sed by reference, so they have to be
    // called before this function returns.
    OutputCommandResultRaw(
        sh.output, c.Id(), Error(),
        [&sed] {
          // The "guids" key comes into being with the first identifier, so a reply without keys
          // gives {} rather than an empty list.
          Json j = Json::object();
          for (const auto& g : sed.guids()) j["guids"].push_back(g);
          return j;
        },
        [&sh, &sed] {
          std::ostream& out = *sh.output.out;
          out << "Totally " << sed.guids_size() << " SED keys.\n";
          if (sed.guids_size() > 0) out << "Device GUIDs:\n";
          // A stored identifier is shown as text: a control character in it must not act on the terminal.
          for (const auto& g : sed.guids()) out << "    " << vorla::escape_control_chars(g) << "\n";
        });
    return Error();
  };
  cmd->complete = [](Shell&, Command&, const std::vector<std::string>& args, const std::string& typed) {
    // Only the first argument can be completed; once it is there, nothing more is offered.
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix({"led", "sed"}, typed)};
  };
  return cmd;
}

std::unique_ptr<Command> NewDescribeConsistencyCheckCmd() {
  auto cmd = std::make_unique<Command>("consistency_check", "Describe consistency check information",
                                       "Describe consistency check information");
  cmd->aliases = {"cc"};
  cmd->example = Examples({{"Describe consistency check information", "vorlactl describe cc"}});
  cmd->pre_run = [](Shell& sh, Command& c) {
    // The command takes no arguments, so an extra word is refused before the server is asked.
    if (auto e = common::NoArgs(c.args)) return Report(sh, c, SyntaxError("{}", *e));
    return Error();
  };
  cmd->run = [](Shell& sh, Command& c) {
    vlapi::Void req;
    vlapi::CCDescribeReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::CCDescribe, req, &reply)) return Report(sh, c, err);
    // Unlike the LED YAML, this text goes to stdout.
    OutputCommandResult(sh.output, c.Id(), Error(), ConvertCC(reply),
                        [](const Output& o, const CommandId&, const CCResult& v) { *o.out << CCText(v); });
    return Error();
  };
  return cmd;
}

}  // namespace vorla::ctl::describe
