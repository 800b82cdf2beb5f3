// VirtualDriveEdit through a real gRPC channel: the request checks, the refusal of disk paths that are not
// virtual-drive disks, and a pairing's life cycle with "/dev/vvd..." disk paths (add, a second user,
// a loop, removal waiting for the write-back, removal of a pairing whose target is not active).
#include <filesystem>

#include "testing/drives/stripe_cache_test_support.h"
#include "testing/rpc/rpc_test_support.h"
#include "testing/log_capture.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

using drivetest::CacheBench;

std::string windows_disk(int n) {
  return "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&00000" + std::to_string(n) +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// DG0: VD0 (served) and VD1; DG1: VD0 (the cache) and VD1 (no disk yet); DG2 (rotational members): VD0;
// DG3: VD0 on a disk one byte short of 1 GiB.
class VdEditRpcTest : public rpctest::HandlerTest {
 protected:
  void build(bool dev_paths) {
    if (dev_paths) bench.use_dev_paths();
    auto path = [&](int dg, int vd) {
      return dev_paths ? "/dev/vvd" + std::to_string(dg) + "n" + std::to_string(vd) : windows_disk(dg * 2 + vd + 1);
    };
    for (int dg = 0; dg < 4; ++dg) svc->dg_map[dg] = bench.add_group(dg, vlapi::DGM_RAID1, 2);
    add(0, 0, path(0, 0));
    add(0, 1, path(0, 1));
    add(1, 0, path(1, 0));
    add(1, 1, "");
    add(2, 0, path(2, 0));
    add(3, 0, path(3, 0), (1ull << 30) - 1);
    for (const auto& pd : svc->dg_map[2]->members) static_cast<drivetest::ScriptedDrive&>(*pd).rotational = true;
    served = svc->dg_map[0]->find_vd(0);
    cache = svc->dg_map[1]->find_vd(0);
  }
  void add(int dg, int vd, const std::string& disk, uint64_t bytes = 1ull << 30) {
    bench.add_vd(svc->dg_map[dg], vd, 1000, disk, bytes);
    (*(*config->proto().mutable_dg_map())[dg].mutable_virtual_drives_map())[vd] = CacheBench::vd_config(dg, vd, 1000);
  }
  grpc::Status edit(int dg, int vd, const std::string& value, bool force = false,
                    const std::string& attr = "stripecache") {
    grpc::ClientContext ctx;
    vlapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg);
    req.set_vd_id(vd);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    vlapi::VirtualDriveEditReply rep;
    return stub->VirtualDriveEdit(&ctx, req, &rep);
  }
  int32_t stored_cache_key(int dg, int vd) {
    return config->proto().dg_map().at(dg).virtual_drives_map().at(vd).cache_dg_vd_id();
  }
  void expect_status(const grpc::Status& s, grpc::StatusCode code, const std::string& message) {
    EXPECT_EQ(s.error_code(), code) << message;
    EXPECT_EQ(s.error_message(), message);
  }

  LogCapture logs;
  CacheBench bench;
  std::shared_ptr<VorlaVirtualDrive> served, cache;
};

TEST_F(VdEditRpcTest, RequestChecks) {
  build(true);
  struct Case {
    int dg, vd;
    const char* attr;
    const char* value;
    grpc::StatusCode code;
    const char* message;
    const char* log;
  } cases[] = {
      {7, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG7 not found", "warning: EditVD: DG7 not found"},
      {0, 5, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG0/VD5 not found", nullptr},
      {0, 0, "StripeCache", "none", grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute StripeCache",
       "error: Edit VD: Unknown VD attribute StripeCache"},
      {0, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "No stripe cache configured",
       "error: EditVD: No stripe cache configured"},
      {0, 0, "stripecache", "None", grpc::StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of None", nullptr},
      {0, 0, "stripecache", "N/A", grpc::StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of N/A", nullptr},
      {0, 0, "stripecache", "/dev/vvd0n0", grpc::StatusCode::FAILED_PRECONDITION,
       "Cannot add self as the stripe cache", nullptr},
      {0, 0, "stripecache", "/dev/vvd3n0", grpc::StatusCode::FAILED_PRECONDITION,
       "sripe cache cannot be smaller than 1 GiB", nullptr},
      {0, 0, "stripecache", "/dev/vvd2n0", grpc::StatusCode::FAILED_PRECONDITION, "sripe cache DG cannot have HDD",
       nullptr},
  };
  for (const auto& c : cases) {
    expect_status(edit(c.dg, c.vd, c.value, false, c.attr), c.code, c.message);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
  EXPECT_TRUE(bench.dm.calls().empty());
  EXPECT_EQ(served->cache_vd, nullptr);
  EXPECT_EQ(stored_cache_key(0, 0), -1);
}

TEST_F(VdEditRpcTest, ThisPlatformsDiskPathsAreRefused) {
  build(false);
  const std::string value = cache->dev_path();
  ASSERT_EQ(value.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  expect_status(edit(0, 0, value), grpc::StatusCode::FAILED_PRECONDITION, value + " is not a VORLA virtual drive");
  EXPECT_TRUE(bench.dm.calls().empty());
  EXPECT_EQ(served->cache_vd, nullptr);
  EXPECT_TRUE(svc->cache_users.empty());
  EXPECT_EQ(stored_cache_key(0, 0), -1);
}

TEST_F(VdEditRpcTest, PairingLifeCycle) {
  build(true);
  // A failed dmsetup leaves nothing paired.
  bench.dm.reply("device-mapper: reload ioctl failed\n", 1);
  expect_status(edit(0, 0, "/dev/vvd1n0"), grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
  EXPECT_EQ(served->cache_vd, nullptr);

  bench.dm.reply("");
  ASSERT_TRUE(edit(0, 0, "/dev/vvd1n0").ok());
  EXPECT_EQ(bench.dm.calls().back(), (std::vector<std::string>{"create", "dg0vd0", "--table",
                                                               "0 8000 stripecache 1 /dev/vvd0n0 /dev/vvd1n0 0"}));
  EXPECT_EQ(served->cache_vd, cache.get());
  EXPECT_EQ(cache->cached_vd, served.get());
  EXPECT_EQ(svc->cache_users.at(vd_key(1, 0)), served);
  EXPECT_EQ(svc->vd_caches.at(vd_key(0, 0)), cache);
  EXPECT_EQ(stored_cache_key(0, 0), 1 << 16);
  EXPECT_TRUE(std::filesystem::exists(get_config_file_path()));
  EXPECT_EQ(served->display_path(), "/dev/mapper/dg0vd0");

  // One cache drive serves one drive; and the links never loop.
  expect_status(edit(0, 1, "/dev/vvd1n0"), grpc::StatusCode::FAILED_PRECONDITION,
                "/dev/vvd1n0 has already been set as the strip-cache for DG0/VD0");
  expect_status(edit(0, 0, "/dev/vvd0n1"), grpc::StatusCode::FAILED_PRECONDITION,
                "DG0/VD0 has configured stripe-cache already");
  expect_status(edit(1, 0, "/dev/vvd0n0"), grpc::StatusCode::FAILED_PRECONDITION,
                "/dev/vvd0n0 would form a stripe-cache cycle with DG1/VD0");

  // Removal waits for the write-back; each call starts it again and reads the progress anew.
  for (const auto& [status, pct] : {std::pair{"0 8000 stripecache 1 200 100\n", "50"},
                                    std::pair{"0 8000 stripecache 1 3 1\n", "33.3333"}}) {
    bench.dm.reply(status);
    expect_status(edit(0, 0, "none"), grpc::StatusCode::INTERNAL,
                  std::string("Cached data have not been completely flushed: ") + pct + "%");
    EXPECT_EQ(bench.dm.calls().rbegin()[1][0], "message");
  }
  // Flushed, but this platform cannot remove an active target: the pairing stays.
  bench.dm.reply("0 8000 stripecache 1 200 200\n");
  expect_status(edit(0, 0, "none"), grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
  expect_status(edit(0, 0, "none", true), grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
  EXPECT_EQ(stored_cache_key(0, 0), 1 << 16);

  // A pairing whose target is not active (the drives have not been started since a restart) ends.
  served->stripe_cache_active = false;
  ASSERT_TRUE(edit(0, 0, "none", true).ok());
  EXPECT_EQ(served->cache_vd, nullptr);
  EXPECT_EQ(cache->cached_vd, nullptr);
  EXPECT_TRUE(svc->cache_users.empty());
  EXPECT_TRUE(svc->vd_caches.empty());
  EXPECT_EQ(stored_cache_key(0, 0), -1);
}

}  // namespace
}  // namespace vorla
