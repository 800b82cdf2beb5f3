// vorla_simd: the simulated machine as a daemon. Reads (or writes the default) machine.yaml in the state
// folder ($VORLA_SIM, or --dir), builds the machine and serves it on <dir>/control.sock until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "blockport/blockport.h"
#include "platform/phys_mem.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim_server.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: vorla_simd [--dir STATE_FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = vorla::platform::sim_dir();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      return usage();
    }
  }
  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/simd.log"));
  } catch (const spdlog::spdlog_ex&) {
  }
  auto logger = std::make_shared<spdlog::logger>("vorla_sim", sinks.begin(), sinks.end());
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);

  vorla::sim::MachineConfig cfg;
  std::string error;
  if (!vorla::sim::load_or_create_machine_config(dir, cfg, error)) {
    logger->critical("vorla_simd: {}", error);
    return 1;
  }
  auto machine = vorla::sim::Machine::create(dir, cfg, error);
  if (!machine) {
    logger->critical("vorla_simd: {}", error);
    return 1;
  }
  // The daemon's own process serves the miniport's exports and the physical memory, and hosts the
  // miniport itself: the machine loads the entry it is given.
  machine->set_miniport(vorla::blockport::DriverEntry);
  machine->install_in_process();
  vorla::sim::SimServer server(machine, dir + "/control.sock");
  if (!server.start(error)) {
    logger->critical("vorla_simd: {}", error);
    return 1;
  }
  {
    std::ofstream pid(dir + "/simd.pid", std::ios::trunc);
    pid << ::getpid() << "\n";
  }
  logger->info("vorla_simd: machine running in {} ({} NVMe, {} SCSI, {} block)", dir, cfg.nvme.size(),
               cfg.scsi.size(), cfg.block.size());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  logger->info("vorla_simd: stopping");
  server.stop();
  machine->stop();
  ::unlink((dir + "/simd.pid").c_str());
  return 0;
}
