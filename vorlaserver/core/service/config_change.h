// One handler's change of the stored configuration, saved all or nothing. A handler makes a ConfigChange
// before it touches anything, makes its change, tells it how to take back what it did to the live objects,
// and answers with commit(). A failed save writes neither conf/vorla.conf nor any drive's copy, so putting
// the configuration in memory back is all that is left to keep memory, file and drives in agreement.
// Made with service_mutex held, and lives within the holder's scope: its members run under the lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "vorlaserver/core/service/vorla_service.h"

namespace vlapi {
class VorlaConfig;
}

namespace vorla {

// The answer of a call whose save failed (`rc`, the save's negative result) after its change was undone:
// status 3 when the configuration would outgrow the drives' region, status 13 otherwise.
grpc::Status config_not_saved_status(int rc);

class ConfigChange {
 public:
  // Keeps the service's configuration as it is now. `who` prefixes the log lines ("DeleteDG").
  ConfigChange(VorlaService& svc, std::string who) REQUIRES(svc.service_mutex);
  // Without commit() (a refusal, which leaves everything as it was by itself) nothing is saved or undone.
  ~ConfigChange();
  ConfigChange(const ConfigChange&) = delete;
  ConfigChange& operator=(const ConfigChange&) = delete;

  // A step that takes back one thing the handler did to a live object (a drive's flags, a group in the
  // miniport). A failed save runs the steps newest first; what they write into the configuration is then
  // replaced by the kept one.
  void on_undo(std::function<void()> step);
  // Marks the change as one that cannot be taken back (`what` names it: "DG1 was deleted"). A failed save
  // then keeps the configuration that matches what was done (the next save stores it), skips the undo
  // steps, logs that, and the call answers status 13 naming what is in effect.
  void irreversible(std::string what);

  // Saves the configuration (file, then every drive's copy) and announces the change. OK; or, when the save
  // failed: the undo steps run, the configuration back as it was (its save counter excepted: it never goes
  // back), an error logged with the save's result, the change announced, and config_not_saved_status (or
  // the irreversible answer). Saves once; later calls repeat the first answer.
  grpc::Status commit();
  // commit() for callers that answer with a number: 0 or the save's negative result.
  [[nodiscard]] int commit_rc();

 private:
  grpc::Status save();

  VorlaService& svc_;
  std::string who_;
  std::unique_ptr<vlapi::VorlaConfig> before_;
  std::vector<std::function<void()>> undo_;
  std::string irreversible_;
  int rc_ = 0;
  bool committed_ = false;
  grpc::Status answer_;
};

}  // namespace vorla
