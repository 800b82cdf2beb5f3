// Test hooks of the engine run: releasing a run parked after an assertion (which otherwise never returns;
// it then returns -EBUSY), and resetting the process-wide engine state (clock cap, printf ring).
#pragma once

namespace vorla::detail {

void release_parked_engines(bool on);
void reset_gpu_engine_state();

}  // namespace vorla::detail
