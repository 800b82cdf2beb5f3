// Test helper: a simulated machine built from machine.yaml text in a fresh temporary state folder,
// installed as the process-wide device tree, storage stack, WMI, registry and processor while in scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/common/machine_config.h"
#include "sim/devtree/device_machine.h"

namespace vorla::sim {

class ScopedDeviceMachine {
 public:
  explicit ScopedDeviceMachine(const std::string& yaml) {
    char tmpl[] = "/tmp/vorla-devtree-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp");
    dir_ = d;
    MachineConfig cfg;
    std::string error;
    if (!parse_machine_config(yaml, cfg, error)) throw std::runtime_error(error);
    machine_ = std::make_shared<DeviceMachine>(cfg, dir_);
    machine_->install();
  }
  ~ScopedDeviceMachine() {
    DeviceMachine::uninstall();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DeviceMachine& operator*() { return *machine_; }
  DeviceMachine* operator->() { return machine_.get(); }
  std::shared_ptr<DeviceMachine> get() { return machine_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<DeviceMachine> machine_;
};

}  // namespace vorla::sim
