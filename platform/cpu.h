// The processor as the system sees it: the CPUID instruction. Answered by the simulated machine, so tests
// choose the brand string the LED configuration and the GPU checks match on.
#pragma once

#include <cstdint>
#include <memory>

namespace vorla::platform {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Cpu {
 public:
  virtual ~Cpu() = default;
  virtual CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) = 0;
};

// The process-wide processor. Never null: an installed one, else the machine of $VORLA_SIM, else the
// host's own CPUID (x86) or zeros.
std::shared_ptr<Cpu> cpu();
void set_cpu(std::shared_ptr<Cpu> c);

}  // namespace vorla::platform
