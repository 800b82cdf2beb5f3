// Fuzz target: one LED configuration file (led_conf/<vendor>/*.yaml) as the LED step of the activation
// reads it, in default and in product mode, and the check of the configuration it fills.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/led/led_config_files.h"
#include "vorlaserver/led/led_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    vorla::logger()->set_level(spdlog::level::off);
    return "/tmp/vorla_led_fuzz_" + std::to_string(::getpid()) + ".yaml";
  }();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  for (bool default_mode : {true, false}) {
    vlapi::LedConfig conf;
    (void)vorla::parse_led_config_yaml(conf, path, default_mode);
    (void)vorla::led_config_problem(conf);
  }
  return 0;
}
