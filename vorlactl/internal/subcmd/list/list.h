// The list command group: NVMe drives, physical drives, drive groups, virtual drives and events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlactl/internal/vlutils/events.h"

namespace vorla::ctl::list {

struct DriveGroup {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};

struct PhysicalDrive {
  uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
  std::string Hotspare;  // a spare's groups as describe pd names them ("global", "0, 2"); empty otherwise
};

struct VirtualDrive {
  int32_t VdId = 0;
  int32_t DgId = 0;
  uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};

struct NVMeDrive {
  std::string DevPath, Model, Serial, NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa, Address;
};

struct EventInfo {
  uint64_t Id = 0, Epoch = 0;
  std::string Severity;
  uint64_t MessageVersion = 0, EventType = 0;
  std::string Message;
};

void to_json(Json& j, const DriveGroup& r);
void to_json(Json& j, const PhysicalDrive& r);
void to_json(Json& j, const VirtualDrive& r);
void to_json(Json& j, const NVMeDrive& r);
void to_json(Json& j, const EventInfo& r);

// "[<local time yyyy-mm-dd hh:mm:ss ±hhmm ZONE>][<severity>] <message>"; type 0 takes the key "detail".
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const VorlaEventMap& catalogue);

// "INFO", "WARNING", "ERROR", "CRITICAL", "FATAL" or "UNKNOWN".
std::string SeverityName(int severity);

std::unique_ptr<Command> NewListNVMeDriveCmd();
std::unique_ptr<Command> NewListPhysicalDriveCmd();
std::unique_ptr<Command> NewListDriveGroupCmd();
std::unique_ptr<Command> NewListVirtualDriveCmd();
std::unique_ptr<Command> NewListEventCmd();

}  // namespace vorla::ctl::list
