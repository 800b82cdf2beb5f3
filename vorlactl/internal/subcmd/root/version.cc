// The version command: the client's version, and the server's from the server or from its program.
#include <fmt/format.h>

#include "vorlactl/internal/subcmd/root/root.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/paths.h"
#include "vorlactl/pkg/common/version.h"

namespace vorla::ctl {

namespace {

// Reports the client's version together with the server's and the kernel driver's. The pre-run
// step turns away arguments; the run step fills one result, asking a live server over gRPC or else
// running the server program with -v. The result then goes to OutputCommandResult with a text
// printer and a JSON conversion. A failure on either route is reported without a result and
// returned at once.
struct VersionResult {
  std::string VorlaCtlVersion;
  std::string VorlaServerVersion;
  std::string VorlaKernelDriverVersion;
};

void to_json(Json& j, const VersionResult& r) {
  j = Json{{"VorlaCtlVersion", r.VorlaCtlVersion},
           {"VorlaServerVersion", r.VorlaServerVersion},
           {"VorlaKernelDriverVersion", r.VorlaKernelDriverVersion}};
}

void PrintVersionResult(const Output& o, const CommandId&, const VersionResult& r) {
  *o.out << fmt::format("{:<30}{}\n", "vorlactl version:", r.VorlaCtlVersion)
         << fmt::format("{:<30}{}\n", "vorla_server version:", r.VorlaServerVersion)
         << fmt::format("{:<30}{}\n", "vorla kernel driver version:", r.VorlaKernelDriverVersion);
}

Error RunVersion(Shell& sh, Command& cmd) {
  VersionResult r;
  r.VorlaCtlVersion = std::string("Ostrana ") + (sh.version.empty() ? common::kClientVersion : sh.version);
  // The check returns true only after a Ping over a cached stub, so sh.api.Get() below can be
  // dereferenced without a null test.
  if (sh.api.CheckVorlaServer()) {
    vlapi::VersionReply reply;
    auto ctx = ApiClient::Context();
    const grpc::Status st = sh.api.Get()->Version(ctx.get(), {}, &reply);
    if (!st.ok()) {
      Error err = Error::FromStatus(st);
      OutputCommandResult(sh.output, cmd.Id(), err);
      return err;
    }
    r.VorlaServerVersion = reply.product_line() + " " + reply.server_version();
    r.VorlaKernelDriverVersion = reply.kmod_version();
  } else {
    // On this route the program's whole output becomes the server version and the driver version
    // stays empty. A negative rc is reported as a failed start, a positive one as the program's
    // exit status.
    std::string text;
    const std::string bin = common::VorlaServerBin();
    const int rc = sh.run_program({bin, "-v"}, &text);
    if (rc != 0) {
      Error err = Error::Plain(rc < 0 ? fmt::format("fork/exec {}: cannot start the program", bin)
                                      : fmt::format("exit status {}", rc));
      OutputCommandResult(sh.output, cmd.Id(), err);
      return err;
    }
    r.VorlaServerVersion = text;
  }
  OutputCommandResult(sh.output, cmd.Id(), Error(), r, PrintVersionResult);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewVersionCmd() {
  auto cmd = std::make_unique<Command>("version", "Print the client version information",
                                       "Print the client version information for the current context.");
  cmd->pre_run = [](Shell& sh, Command& c) {
    if (auto e = common::NoArgs(c.args)) {
      Error err = SyntaxError("{}", *e);
      OutputCommandResult(sh.output, c.Id(), err);
      return err;
    }
    return Error();
  };
  cmd->run = RunVersion;
  return cmd;
}

}  // namespace vorla::ctl
