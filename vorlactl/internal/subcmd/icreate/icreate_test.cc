// icreate commands with scripted answers against a scripted server.
#include "vorlactl/internal/subcmd/icreate/icreate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Runs the whole command line against a fake server whose list replies come from the vectors
// below. The handlers read those vectors at call time, so a test can change or clear them after
// SetUp and the next Run sees the new state. Creating a group or a virtual drive answers with a
// fixed ID, which the expected status lines repeat.
class ICreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.fake().on_NVMeDriveList = [this](const auto&, vlapi::NVMeDriveListReply* rep) {
      *rep->mutable_nvme_drives() = {nvme_.begin(), nvme_.end()};
      return grpc::Status::OK;
    };
    server_.fake().on_PhysicalDriveList = [this](const auto&, vlapi::PhysicalDriveListReply* rep) {
      *rep->mutable_physical_drives() = {pds_.begin(), pds_.end()};
      return grpc::Status::OK;
    };
    server_.fake().on_DriveGroupList = [this](const auto&, vlapi::DriveGroupListReply* rep) {
      *rep->mutable_drive_groups() = {dgs_.begin(), dgs_.end()};
      return grpc::Status::OK;
    };
    // The new IDs, 2 here and 3 for the virtual drive, differ from the listed group's ID 1, so a
    // message that printed the wrong one would fail.
    server_.fake().on_DriveGroupCreate = [](const auto&, vlapi::DriveGroupCreateReply* rep) {
      rep->set_dg_id(2);
      return grpc::Status::OK;
    };
    server_.fake().on_VirtualDriveCreate = [](const auto&, vlapi::VirtualDriveCreateReply* rep) {
      rep->set_vd_id(3);
      return grpc::Status::OK;
    };
    // Four drives cover the filter: "a" on node 0, "b" on node 1, "c" on node 1 but bound, "d"
    // with no node. Unfiltered, the list offers a, b, d as 0, 1, 2; with node 1 it offers only b,
    // as 0.
    for (const auto& [name, node, bound] : {std::tuple{"a", 0, false}, std::tuple{"b", 1, false},
                                            std::tuple{"c", 1, true}, std::tuple{"d", -1, false}}) {
      vlapi::NVMeDrive d;
      d.set_nqn(std::string("nqn.") + name);
      d.set_dev_path(std::string("/dev/nvme_") + name);
      // The trailing blanks are deliberate: the expected option text has them trimmed.
      d.set_model("Sim NVMe   ");
      d.set_capacity(1ull << 30);
      d.set_numa_node(node);
      d.set_binded(bound);
      nvme_.push_back(d);
    }
    for (uint32_t id : {0u, 1u, 2u}) {
      vlapi::PhysicalDriveAbstract pd;
      pd.set_pd_id(id);
      pd.set_guid("nqn.pd" + std::to_string(id));
      pd.set_model("M ");
      pd.set_sector_num(1953125);  // 1 GB
      pds_.push_back(pd);
    }
    vlapi::DriveGroupAbstract dg;
    dg.set_dg_id(1);
    dg.set_mode(vlapi::DGM_RAID5);
    dg.set_vd_num(1);
    dg.set_block_num(1000000);
    // 1000 free blocks of 4096 bytes make the default size of 4096000 that VirtualDrive expects.
    dg.set_free_block_num(1000);
    dg.set_used_block_num(999000);
    dgs_.push_back(dg);
  }
  // `input` is everything the user types, one line for each prompt. When it runs out, the next
  // prompt meets the end of input and cancels.
  test::RunResult Run(std::vector<std::string> args, std::string input) {
    test::RunOptions o;
    o.port = server_.port();
    o.input = std::move(input);
    return test::RunCtl(args, o);
  }
  std::vector<vlapi::NVMeDrive> nvme_;
  std::vector<vlapi::PhysicalDriveAbstract> pds_;
  std::vector<vlapi::DriveGroupAbstract> dgs_;
  // Declared last, so it is destroyed first, while the vectors its handlers read still exist.
  test::TestServer server_;
};

TEST_F(ICreateTest, PhysicalDrives) {
  // Node 1 leaves only "b", so answer 0 must send nqn.b and not the first drive of the reply.
  auto r = Run({"icreate", "pd", "-n", "1", "-f"}, "0\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Choose one or more NVMe devices:\n"
                       "  0) NUMA:1, Device Path:/dev/nvme_b, NQN/WWID:nqn.b, Model:Sim NVMe, Capacity:1.0 GiB\n> "),
            std::string::npos)
      << r.out;
  const auto& req = server_.fake().last_PhysicalDriveCreate;
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()), std::vector<std::string>{"nqn.b"});
  EXPECT_EQ(std::vector<int32_t>(req.pd_ids().begin(), req.pd_ids().end()), std::vector<int32_t>{-1});
  EXPECT_TRUE(req.door_bell_forward());

  // Replaces the reply with a mixed one: the first drive is created as PD4, the second fails with
  // its own code and message.
  server_.fake().on_PhysicalDriveCreate = [](const vlapi::PhysicalDriveCreateRequest&, vlapi::PhysicalDriveCreateReply* rep) {
    auto* ok = rep->add_pds();
    ok->set_pd_id(4);
    ok->set_guid("nqn.a");
    auto* bad = rep->add_pds();
    bad->set_guid("nqn.d");
    bad->set_code(16);
    bad->set_error_message("Device busy");
    return grpc::Status::OK;
  };
  // Position 2 is "d", the fourth drive of the reply, because the bound "c" takes no number.
  r = Run({"icreate", "physical_drive", "--format", "json"}, "0 2\ny\n");
  // The drive's own code 16 does not become the exit code; the closing partial failure sets 1001.
  EXPECT_EQ(r.code, 1001);
  EXPECT_NE(r.out.find("  2) NUMA:N/A, Device Path:/dev/nvme_d"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ErrorCode"), std::string::npos);  // never a JSON record
  EXPECT_EQ(r.err,
            "Icreate physical drive PD4 (nqn.a) successfully.\n"
            "Icreate physical drive nqn.d failed: Device busy\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
}

TEST_F(ICreateTest, PhysicalDriveCancellations) {
  // The count is taken first and compared after the loop, which proves that no case sent a create
  // request.
  const int calls = server_.fake().calls("PhysicalDriveCreate");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
    bool confirmation_asked;
  };
  // The blank line chooses no drive and ends without the question, while "1" followed by "n" or by
  // the end of input gets as far as asking. The stray word gives code 3, and node 7 matches no
  // drive.
  for (const Case& c : std::vector<Case>{
           {{"icreate", "pd"}, "\n", 1, "Icreate physical drive failed: operation canceled\n", false},
           {{"icreate", "pd"}, "1\nn\n", 1, "Icreate physical drive failed: operation canceled\n", true},
           // The end of input at a prompt cancels, as a no does.
           {{"icreate", "pd"}, "1\n", 1, "Icreate physical drive failed: operation canceled\n", true},
           {{"icreate", "pd"}, "", 1, "Icreate physical drive failed: operation canceled\n", false},
           {{"icreate", "pd", "x"}, "", 3, "Icreate physical drive failed: Requires no argument\n", false},
           {{"icreate", "pd", "-n", "7"}, "", 1, "Icreate physical drive failed: No available NVMe drives\n", false}}) {
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    // Only the first line is compared, since a syntax error may print more after it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.input;
    // The "[y/N]" text stands for the confirmation, so its absence shows that the command stopped
    // earlier.
    EXPECT_EQ(r.out.find("[y/N]") != std::string::npos, c.confirmation_asked) << c.input;
  }
  EXPECT_EQ(server_.fake().calls("PhysicalDriveCreate"), calls);
  // With every drive bound the list has no candidates, and the command ends before printing a
  // prompt.
  for (auto& d : nvme_) d.set_binded(true);
  auto r = Run({"icreate", "pd"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");  // no prompt
}

TEST_F(ICreateTest, DriveGroup) {
  // Answer 3 is RAID5, and "0 2" skips the middle drive to show that the picks, not a range, are
  // sent.
  auto r = Run({"icreate", "dg"}, "3\n0 2\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Drive group RAID mode:\n  0) RAID0\n  1) RAID1\n  2) RAID10\n  3) RAID5\n  4) RAID6\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  1) PD ID:1, NQN/WWID:nqn.pd1, Model:M, Capacity:1.0 GB\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Icreate drive group DG2 successfully.\n");
  const auto& req = server_.fake().last_DriveGroupCreate;
  EXPECT_EQ(req.mode(), vlapi::DGM_RAID5);
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(server_.fake().last_PhysicalDriveList.dg_id(), -1);
  EXPECT_TRUE(server_.fake().last_PhysicalDriveList.free());

  // An empty choice still asks, and sends an empty list.
  r = Run({"icreate", "dg"}, "0\n\ny\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_DriveGroupCreate.pd_ids_size(), 0);
  // A blank answer to the confirmation counts as no.
  r = Run({"icreate", "dg"}, "0\n1\n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Icreate drive group failed: operation canceled\n");
  // The end of input at any prompt cancels.
  for (const std::string input : {"", "0\n", "0\n1\n"}) {
    r = Run({"icreate", "dg"}, input);
    EXPECT_EQ(r.code, 1) << input;
    EXPECT_EQ(r.err, "Icreate drive group failed: operation canceled\n") << input;
  }

  // Without drives the mode is still asked first, so one answer is enough to reach the empty list.
  pds_.clear();
  const int calls = server_.fake().calls("DriveGroupCreate");
  r = Run({"icreate", "dg"}, "0\n");
  // The code is 2 here, while the same message in the virtual drive command gives 3, because RunDg
  // reports it as a plain error and not as a syntax error.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("please provide options to select from\n"), std::string::npos);
  EXPECT_EQ(r.err, "Icreate drive group failed: please provide options to select from\n");
  EXPECT_EQ(server_.fake().calls("DriveGroupCreate"), calls);
}

TEST_F(ICreateTest, VirtualDrive) {
  const std::string option =
      "DG ID: 1, Mode: DGM_RAID5, VD Num: 1, Capacity: 4.1 GB, Free: 4.1 MB, Used: 4.1 GB";
  // Picks the only group, takes the default size with a blank line and confirms.
  auto r = Run({"icreate", "vd"}, "0\n\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Virtual drive size (default: 4096000): "), std::string::npos) << r.out;
  // The echoed choice and its position share a line with the status, because the echo ends without
  // a newline.
  EXPECT_EQ(r.err, "{" + option + " 0}Icreate virtual drive VD3 in DG1 successfully.\n");
  const auto& req = server_.fake().last_VirtualDriveCreate;
  EXPECT_EQ(req.dg_id(), 1);
  EXPECT_EQ(req.size(), 4096000u);  // the default is sent as an explicit size
  EXPECT_FALSE(req.all_size());

  const int calls = server_.fake().calls("VirtualDriveCreate");
  struct Case {
    std::string input;
    int code;
    std::string status;
  };
  // Both rejected sizes end before the confirmation, so their input needs no third line, and their
  // status names the group. The cancellations leave the group out.
  for (const Case& c : std::vector<Case>{
           {"0\n0\n", 2, "Icreate virtual drive in DG1 failed: VD size MUST greater than 0\n"},
           {"0\n1x\n", 2, "Icreate virtual drive in DG1 failed: unhandled size name: x\n"},
           {"0\n10GiB\nn\n", 1, "Icreate virtual drive failed: operation canceled\n"},
           // The end of input cancels at every prompt.
           {"0\n", 1, "Icreate virtual drive failed: operation canceled\n"},
           {"0\n10GiB\n", 1, "Icreate virtual drive failed: operation canceled\n"}}) {
    auto e = Run({"icreate", "vd"}, c.input);
    EXPECT_EQ(e.code, c.code) << c.input;
    // Every case gets past the group selection, so the echo comes before each status.
    EXPECT_EQ(e.err, "{" + option + " 0}" + c.status) << c.input;
  }
  EXPECT_EQ(server_.fake().calls("VirtualDriveCreate"), calls);
  // Here the group prompt itself meets the end of input, so nothing has been echoed yet.
  r = Run({"icreate", "vd"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Icreate virtual drive failed: operation canceled\n");

  dgs_.clear();
  r = Run({"icreate", "vd"}, "");
  EXPECT_EQ(r.code, 3);
  // Searching backwards from position 0 checks a prefix. The message appears twice:
  // SelectDriveGroup writes it alone, then the status line carries it, and the usage text follows.
  EXPECT_EQ(r.err.rfind("please provide options to select from\n"
                        "Icreate virtual drive failed: please provide options to select from\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
}

// Calls the size prompt directly on string streams, without a server. The free space of 500 is
// unlike the typed sizes, so a default is easy to tell from a parsed answer.
TEST(ICreateSizeTest, Answers) {
  struct Case {
    std::string answer;
    uint64_t size;
    std::string error;
  };
  // Blanks alone count as empty and give 500. "10GiB" is binary, 10 * 1073741824 = 10737418240,
  // while "1,000 kb" is decimal, 1000 * 1000 = 1000000, with the comma and the space accepted. A
  // lone newline is an empty answer, but an empty stream is the end of input and cancels.
  for (const Case& c : std::vector<Case>{{"\n", 500, ""},
                                         {"   \n", 500, ""},
                                         {"10GiB\n", 10737418240ull, ""},
                                         {"1,000 kb\n", 1000000, ""},
                                         {"0\n", 0, "VD size MUST greater than 0"},
                                         {"", 0, "operation canceled"}}) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    StreamPrompter p(in, out);
    uint64_t size = 0;
    Error err = icreate::AskVirtualDriveSize(p, 500, &size);
    EXPECT_EQ(err.message(), c.error) << c.answer;
    // The size is compared only on success, since a failed answer leaves it unset.
    if (c.error.empty()) {
      EXPECT_EQ(size, c.size);
    }
  }
}

}  // namespace
}  // namespace vorla::ctl
