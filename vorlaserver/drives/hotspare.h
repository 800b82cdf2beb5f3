// Hot spares: unconfigured drives set aside to replace failed members, either for particular groups
// (dedicated) or for any group (global, group id -1). The manager keeps the assignments, marks the spare
// drives with PDF_HOTSPARE, persists the assignments in the configuration's `hotspares` map, and answers
// which spares may replace a member of a group. Dedicated spares take precedence: a group with any
// dedicated spare never falls back to the global ones.
//
// Concurrency: no lock of its own; every caller holds the service mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vorla {

class VorlaConfig;
class VorlaPhysicalDrive;

inline constexpr int32_t kGlobalSpare = -1;

class HotspareManager {
 public:
  // config: where save_to_config and load_from_config read and write (the process-wide one when empty).
  explicit HotspareManager(std::shared_ptr<VorlaConfig> config = nullptr);

  // Fills the maps from the stored `hotspares`; guids that name no drive of pds are skipped.
  void load_from_config(const std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>>& pds);
  // Makes d a spare of every group of dgs ({-1}: a global spare).
  void add_spare(const std::shared_ptr<VorlaPhysicalDrive>& d, const std::set<int32_t>& dgs);
  // The drive stops being a spare. Nothing happens for a guid that is no spare.
  void remove_spare(const std::string& guid);
  // A group was deleted: its dedicated spares that serve no other group stop being spares.
  void remove_dg(int32_t dg_id);
  // 0 and the groups the spare serves, or -2 when guid is no spare.
  [[nodiscard]] int dgs_of(const std::string& guid, std::set<int32_t>& out) const;
  // The spares in PDS_HOTSPARE of at least `sectors` 512-byte sectors that may replace a member of dg_id,
  // by ascending guid. 0, or -2 when there is none.
  [[nodiscard]] int find_candidates(int32_t dg_id, uint64_t sectors, std::set<std::string>& out) const;
  // Rewrites the configuration's `hotspares` from the assignments (the caller writes the file).
  void save_to_config();

  const std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>>& spares() const { return spares_; }
  const std::map<int32_t, std::set<std::string>>& dg_spares() const { return dg_spares_; }

 private:
  std::shared_ptr<VorlaConfig> config();
  void unmark(const std::string& guid);

  std::shared_ptr<VorlaConfig> config_;
  std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>> spares_;
  std::map<std::string, std::set<int32_t>> spare_dgs_;
  std::map<int32_t, std::set<std::string>> dg_spares_;
};

}  // namespace vorla
