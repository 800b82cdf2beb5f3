// restore config over a simulated machine folder whose disks hold hand-made configuration copies.
#include "vorlactl/internal/subcmd/restore/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/single_instance.h"
#include "vorlactl/internal/vltest/run.h"
#include "wire/meta_header.h"

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1ull << 20;

// Sizes are in bytes, and capacity need not be a multiple of 4096. The name doubles as the stem of
// the image file under sim.
struct SimDiskSpec {
  std::string name;
  uint64_t capacity;
  uint32_t block_size;
};

// Each test builds its own machine folder: Machine first, which creates the images, then Copy,
// which opens an image for update and cannot create it, then Run. The command finds both the disks
// and the product folder through environment variables, so a test has to change files under dir_
// and not paths in the arguments.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests within one process share
    // the path, so what an earlier run left there is removed before the folder is built.
    dir_ = fs::temp_directory_path() / ("vorlactl_restore_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sim");
    setenv("VORLA_SIM", (dir_ / "sim").c_str(), 1);
    // Moves the product folder under dir_: the configuration file, its backup and the server lock
    // of these tests live in dir_/Ostrana.
    setenv("ProgramFiles", dir_.c_str(), 1);
    // Listed times are compared as exact text ending in "+0000 UTC", so the zone has to be fixed.
    // tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("VORLA_SIM");
    unsetenv("ProgramFiles");
    unsetenv("TZ");
    tzset();
    fs::remove_all(dir_);
  }
  // machine.yaml with the disks (NVMe first, then one SCSI disk when given) and sparse images.
  void Machine(const std::vector<SimDiskSpec>& nvme, const std::vector<SimDiskSpec>& scsi = {}) {
    // Opening truncates, so a second call in one test replaces the disk list. The stream is closed
    // when Machine returns, so the text is on disk before Run reads it.
    std::ofstream y(dir_ / "sim/machine.yaml");
    auto list = [&](const char* key, const std::vector<SimDiskSpec>& disks) {
      y << key << ":\n";
      for (const auto& d : disks) {
        y << "  - name: " << d.name << "\n    capacity: " << d.capacity << "\n    block_size: " << d.block_size
          << "\n    image: " << d.name << ".img\n";
        // resize_file fails on a missing file, hence Touch first. The bytes it adds read as zeros,
        // so a disk without a Copy reports "no config found".
        fs::resize_file(Touch(d.name), d.capacity);
      }
    };
    list("nvme", nvme);
    // The scsi key is left out altogether when there are no such disks, instead of being written
    // with an empty list.
    if (!scsi.empty()) list("scsi", scsi);
  }
  // Append mode creates a missing image and leaves the bytes of an existing one alone. Calling
  // Machine again with the same names and sizes therefore keeps what was written to those images
  // before.
  fs::path Touch(const std::string& name) {
    const fs::path p = dir_ / "sim" / (name + ".img");
    std::ofstream(p, std::ios::app).close();
    return p;
  }
  // Takes bytes, not blocks: 80 MiB + 1536 is cut to 80 MiB and gives 16 MiB. Below 64 MiB the
  // unsigned subtraction wraps, so the tests write no Copy on a disk that small.
  static uint64_t Offset(uint64_t capacity) { return (capacity & ~4095ull) - 64 * kMiB; }

  // The UUID fields stay unset, so copies built from this alone differ in epoch but not in
  // identity. Tests about identity set uuid_low and uuid_high themselves.
  static vlapi::VorlaConfig Config(uint64_t epoch) {
    vlapi::VorlaConfig c;
    c.set_config_epoch(epoch);
    return c;
  }
  // Writes a copy of `conf` on disk `name`; `mutate` changes the header (and the bytes) before writing.
  // `at` is the header's place (0: 64 MiB before the end).
  void Copy(const std::string& name, uint64_t capacity, const std::string& conf, uint64_t ts,
            const std::function<void(VorlaMetaHeader&, std::string&)>& mutate = nullptr, uint64_t at = 0) {
    // The header's size and checksums are computed from the untouched `conf`, before `mutate`
    // runs. A mutation of the bytes alone thus leaves a header that no longer matches them; one
    // that should still pass the checks must update the size and both checksums. The two constants
    // put the bytes 00 to 0f in order in the printed UUID.
    VorlaMetaHeader h = make_meta_header(conf, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, ts);
    std::string bytes = conf;
    if (mutate) mutate(h, bytes);
    std::fstream f(dir_ / "sim" / (name + ".img"), std::ios::in | std::ios::out | std::ios::binary);
    // Because 0 selects the usual place, a header at offset 0 of the disk cannot be asked for. The
    // configuration bytes follow the header with no gap.
    f.seekp(static_cast<std::streamoff>(at ? at : Offset(capacity)));
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  test::RunResult Run(std::vector<std::string> args, std::string input = "", bool server = false) {
    test::RunOptions o;
    o.port = 1;  // nothing listens there
    o.server_process = server;
    o.input = std::move(input);
    return test::RunCtl(args, o);
  }
  // A missing file gives an empty string, not an error, so comparing the result with a non-empty
  // configuration also proves that the file exists.
  std::string ConfBytes() {
    std::ifstream f(dir_ / "Ostrana/conf/vorla.conf", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(RestoreTest, OffsetFormula) {
  // First case: 163843 blocks of 512 are 80 MiB + 1536 bytes; rounding down to 4096 drops the
  // 1536, and 80 less 64 leaves 16 MiB. The second reaches the same offset from 20480 blocks of
  // 4096, which shows that the block length is taken into account.
  struct Case {
    uint64_t blocks;
    uint32_t len;
    uint64_t offset;
  };
  for (const Case& c : std::vector<Case>{{(80 * kMiB + 3 * 512) / 512, 512, 16 * kMiB},
                                         {80 * kMiB / 4096, 4096, 16 * kMiB},
                                         {(1ull << 30) / 512, 512, (1ull << 30) - 64 * kMiB}}) {
    EXPECT_EQ(restore::CalculateMetaHeaderOffset(c.blocks, c.len), c.offset);
  }
}

TEST_F(RestoreTest, AutoPicksHighestEpochNotTheLatestTime) {
  const uint64_t odd = 80 * kMiB + 3 * 512;  // not a multiple of 4096
  // Drive numbers follow the list, NVMe before SCSI, so scsi0 is PhysicalDrive3. It gets no copy
  // and supplies the Skip line.
  Machine({{"nvme0", odd, 512}, {"nvme1", 80 * kMiB, 4096}, {"nvme2", 80 * kMiB, 512}}, {{"scsi0", 80 * kMiB, 512}});
  Copy("nvme0", odd, Config(1).SerializeAsString(), 100);
  // Disks 1 and 2 carry the same time, so time cannot separate them. Going by time and then by
  // lower index would pick disk 1 at epoch 2; only the epoch leads to disk 2.
  Copy("nvme1", 80 * kMiB, Config(2).SerializeAsString(), 1651752000);
  Copy("nvme2", 80 * kMiB, Config(3).SerializeAsString(), 1651752000);
  auto r = Run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string path = (dir_ / "Ostrana/conf/vorla.conf").string();
  const std::string uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  EXPECT_EQ(r.out, "Found the following configs:\n"
                   "0: Device \\\\.\\PhysicalDrive0, UUID " + uuid + ", Epoch 1, Time 1970-01-01 00:01:40 +0000 UTC\n"
                   "1: Device \\\\.\\PhysicalDrive1, UUID " + uuid + ", Epoch 2, Time 2022-05-05 12:00:00 +0000 UTC\n"
                   "2: Device \\\\.\\PhysicalDrive2, UUID " + uuid + ", Epoch 3, Time 2022-05-05 12:00:00 +0000 UTC\n"
                   "Automatically selected 2: Device \\\\.\\PhysicalDrive2, UUID " + uuid +
                       ", Epoch 3, Time 2022-05-05 12:00:00 +0000 UTC\n"
                   "Restore to " + path + "\n");
  // The candidate list and the choice go to standard output, while Skip lines and the final status
  // go to standard error. The tests compare the two streams separately.
  EXPECT_EQ(r.err, "Skip \\\\.\\PhysicalDrive3: no config found\nRestore config vorla.conf successfully.\n");
  EXPECT_EQ(ConfBytes(), Config(3).SerializeAsString());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RestoreTest, BadCopiesAreSkipped) {
  const std::string good = Config(7).SerializeAsString();
  struct Case {
    std::string name;
    std::function<void(VorlaMetaHeader&, std::string&)> mutate;
    std::string skip;  // empty: the copy is found
  };
  // The header checksum covers the first 64 bytes, so this has to be the last step of a mutation.
  // Leaving it out makes the header check fail before the size or the configuration is looked at.
  auto rehash = [](VorlaMetaHeader& h) { h.HeaderCrc = meta_crc32(&h, 64); };
  const std::vector<Case> cases = {
      {"magic moved", [&](VorlaMetaHeader& h, std::string&) {
         // The text is 15 characters in a field of 16 bytes, so it still fits one byte further on.
         // The copy must be found, so the text need not start at the field's first byte.
         std::memset(h.Magic, 0, 16);
         std::memcpy(h.Magic + 1, "Vorlawerk Magic", 15);
         rehash(h);
       }, ""},
      {"no magic", [](VorlaMetaHeader& h, std::string&) { h.Magic[0] = 'X'; }, "no config found"},
      {"header crc", [](VorlaMetaHeader& h, std::string&) { h.Timestamp += 1; },
       "header CRC mismatch"},
      {"config crc", [](VorlaMetaHeader&, std::string& b) { b[0] ^= 1; }, "config CRC mismatch"},
      {"undecodable", [&](VorlaMetaHeader& h, std::string& b) {
         // A run of 0xff never ends a protobuf varint, so not even the first field tag can be
         // read. Size and both checksums are made to match, which leaves decoding as the step that
         // fails.
         b = std::string(16, '\xff');
         h.VorlaConfSize = 16;
         h.VorlaConfCrc = meta_crc32(b.data(), b.size());
         rehash(h);
       }, "failed to decode config"},
      {"oversized", [&](VorlaMetaHeader& h, std::string&) {
         // 0xFFFFF001 is 4294963201. Rounded up to a multiple of 4096 in 32 bits it would wrap to
         // 0, so the recorded size itself has to be compared with the 2097152-byte region.
         h.VorlaConfSize = 0xFFFFF001u;
         rehash(h);
       }, "config size 4294963201 larger than its region (2097152)"},
      {"5000 bytes", [&](VorlaMetaHeader& h, std::string& b) {
         // Config 5 and an unknown length-delimited field (number 1000) filling it to exactly 5000 bytes.
         b = Config(5).SerializeAsString();
         // The 4 is two tag bytes plus two length bytes. The tag is 1000 * 8 + 2 = 8002, as a
         // varint c2 3e. If Config(5) takes 2 bytes, `need` is 4994 and its length is written as
         // 82 27 (2 + 39 * 128). Two length bytes hold for 128 to 16383. The total of 5000 is past
         // 4096 and no multiple of 512, so the read spans blocks and ends inside one.
         const size_t need = 5000 - b.size() - 4;
         b += std::string("\xc2\x3e", 2) + static_cast<char>(0x80 | (need & 0x7f)) + static_cast<char>(need >> 7);
         b += std::string(need, 'y');
         h.VorlaConfSize = 5000;
         h.VorlaConfCrc = meta_crc32(b.data(), b.size());
         rehash(h);
       }, ""},
  };
  std::vector<SimDiskSpec> disks;
  for (size_t i = 0; i < cases.size(); ++i) disks.push_back({"nvme" + std::to_string(i), 80 * kMiB, 512});
  Machine(disks);
  for (size_t i = 0; i < cases.size(); ++i) Copy(disks[i].name, 80 * kMiB, good, 10 + i, cases[i].mutate);
  auto r = Run({"restore", "config", "-a"});
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string disk = "\\\\.\\PhysicalDrive" + std::to_string(i);
    if (cases[i].skip.empty()) {
      EXPECT_NE(r.out.find("Device " + disk + ","), std::string::npos) << cases[i].name << "\n" << r.out << r.err;
    } else {
      EXPECT_NE(r.err.find("Skip " + disk + ": " + cases[i].skip), std::string::npos) << cases[i].name << "\n" << r.err;
    }
  }
  // Only these Skip lines: one per bad disk.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
}

TEST_F(RestoreTest, UnreadableDisks) {
  Machine({{"nvme0", 80 * kMiB, 512}, {"nvme1", 80 * kMiB, 512}, {"nvme2", 32 * kMiB, 512}});
  // Three ways to have no copy: the image cannot be opened; the image ends at 16 MiB, just where
  // the header of an 80 MiB disk starts, so the read gets nothing; and a 32 MiB disk has no room
  // for a header 64 MiB before its end.
  fs::remove(dir_ / "sim/nvme0.img");
  fs::resize_file(dir_ / "sim/nvme1.img", 16 * kMiB);
  auto r = Run({"restore", "config"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No vorla.conf found\n");
  EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive0: CreateFile() failed: No such file or directory\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive1: ReadFile() failed: "), std::string::npos);
  EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive2: no config found\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "Ostrana/conf/vorla.conf"));

  // Without the simulated machine the enumeration itself fails. That is an error with code 9,
  // unlike disks that were listed but hold no copy, which end with code 0.
  unsetenv("VORLA_SIM");
  r = Run({"restore", "config"});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "Restore config failed: Failed to enumerate devices\n");
}

TEST_F(RestoreTest, InteractiveChoice) {
  Machine({{"nvme0", 80 * kMiB, 512}, {"nvme1", 80 * kMiB, 512}});
  Copy("nvme0", 80 * kMiB, Config(1).SerializeAsString(), 0);
  Copy("nvme1", 80 * kMiB, Config(2).SerializeAsString(), 0);
  const std::string prompt = "Please select one config to restore (0-1): ";
  const std::string confirm = "Restore to " + (dir_ / "Ostrana/conf/vorla.conf").string() + " (y/N)?: ";
  // Code 1 is a cancelled restore and code 9 a refused answer. 999 is reported as 511 because
  // ParseSelection returns the nearer limit, and that value is what the message prints.
  struct Case {
    std::string input;
    int code;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           // No number, or no answer at all, cancels.
           {"abc\n", 1, "Restore config failed: operation canceled\n"},
           {"q\n", 1, "Restore config failed: operation canceled\n"},
           {"\n", 1, "Restore config failed: operation canceled\n"},
           {"", 1, "Restore config failed: operation canceled\n"},
           {"2\n", 9, "Restore config failed: Invalid selection: 2\n"},
           {"999\n", 9, "Restore config failed: Invalid selection: 511\n"},
           {"-1\n", 9, "Restore config failed: Invalid selection: -1\n"},
           {"1\n\n", 1, "Restore config failed: operation canceled\n"},
           {"1\nN\n", 1, "Restore config failed: operation canceled\n"},
           {"1\nyes\n", 9, "Restore config failed: Unknown answer: yes\n"},
           {"0x1\ny\n", 0, "Restore config vorla.conf successfully.\n"}}) {
    // Removed before each input so that the existence check below speaks for this input alone.
    fs::remove(dir_ / "Ostrana/conf/vorla.conf");
    auto r = Run({"restore", "conf"}, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.status) << c.input;
    EXPECT_NE(r.out.find(prompt), std::string::npos);
    // The confirmation appears only when input remains after the first line. For "2\n" the test is
    // 1 + 1 < 2, false; for "1\nN\n" it is 2 < 4, true; for empty input npos + 1 wraps to 0, and 0
    // < 0 is false. This holds as long as no case puts a second line after a refused selection.
    EXPECT_EQ(r.out.find(confirm) != std::string::npos, c.input.find('\n') + 1 < c.input.size()) << c.input;
    EXPECT_EQ(fs::exists(dir_ / "Ostrana/conf/vorla.conf"), c.code == 0) << c.input;
  }
  // Relies on the successful input being last in the table: its file, from disk 1, is still there,
  // and the --auto run that follows uses it as the present file.
  EXPECT_EQ(ConfBytes(), Config(2).SerializeAsString());
  // The present file is as new as the newest copy: --auto writes the same bytes and keeps no backup.
  EXPECT_EQ(Run({"restore", "config", "--auto"}).code, 0);
  EXPECT_EQ(ConfBytes(), Config(2).SerializeAsString());
  EXPECT_FALSE(fs::exists(dir_ / "Ostrana/conf/vorla.conf.bak"));
}

// --auto chooses this system's configuration (the identity of the present file, else the one most disks
// hold) at its highest epoch; an empty copy, or one the server would refuse, is never a candidate; a
// present file newer than every copy is left alone; the replaced file is kept as vorla.conf.bak.
TEST_F(RestoreTest, AutoChoosesByIdentityAndEpoch) {
  // When `bytes` is given it is written as it stands, and uuid and epoch only describe it for the
  // reader.
  struct CopySpec {
    uint64_t uuid;
    uint64_t epoch;
    uint64_t ts;
    std::string bytes = {};  // empty: the configuration of uuid and epoch
  };
  // The same number goes into both UUID halves, so identity 7 is printed as
  // 07000000-0000-0000-0700-000000000000, lowest byte first in each half.
  auto conf = [](uint64_t uuid, uint64_t epoch) {
    vlapi::VorlaConfig c = Config(epoch);
    c.set_uuid_low(uuid);
    c.set_uuid_high(uuid);
    return c.SerializeAsString();
  };
  // Epoch 500 is above the 319 of the good copy beside it, so this copy would win if it were not
  // refused before the choice. The newer layout at 501 works the same way.
  vlapi::VorlaConfig zero_blocks;
  zero_blocks.set_config_epoch(500);
  zero_blocks.set_uuid_low(7);
  zero_blocks.set_uuid_high(7);
  (*zero_blocks.mutable_dg_map())[0].set_block_num(0);
  vlapi::VorlaConfig newer_layout;
  newer_layout.set_config_epoch(501);
  newer_layout.set_uuid_low(7);
  newer_layout.set_uuid_high(7);
  newer_layout.set_config_ver(99);
  // An empty `bytes` already means "build from uuid and epoch", so a copy of 0 bytes needs a value
  // of its own. The explicit length matters: without it the string would end at the NUL and be
  // empty.
  const std::string empty_marker = std::string("\0", 1);  // stands for a copy of 0 bytes
  // Same identity and epoch as conf(uuid, epoch) but other contents, which is what makes two
  // copies of the newest epoch conflict instead of being duplicates.
  auto schedule_hourly = [](uint64_t uuid, uint64_t epoch) {
    vlapi::VorlaConfig c = Config(epoch);
    c.set_uuid_low(uuid);
    c.set_uuid_high(uuid);
    c.mutable_cc_conf()->set_schedule_mode(vlapi::CCS_HOURLY);
    return c.SerializeAsString();
  };
  auto layout4_with = [](uint64_t uuid, uint64_t epoch, const std::function<void(vlapi::VorlaConfig&)>& edit) {
    vlapi::VorlaConfig c = Config(epoch);
    c.set_config_ver(4);
    c.set_uuid_low(uuid);
    c.set_uuid_high(uuid);
    edit(c);
    return c.SerializeAsString();
  };
  struct Case {
    std::string name;
    std::vector<CopySpec> copies;
    std::string file;  // the present vorla.conf; empty: none
    int code;
    int chosen;           // -1: nothing written
    std::string message;  // the status line on refusal, or a Skip line that must appear
  };
  // With no file, identity 7 on two of three disks beats identity 9 despite its epoch 900, and 319
  // beats 318, so index 1 is chosen. In the 2, 2, 1 tie the lone identity 5 does not win by epoch
  // 999 or by its later time: the count is settled before epochs are compared.
  const std::vector<Case> cases = {
      {"older epoch with a later time", {{7, 319, 1000}, {7, 1, 2000}}, "", 0, 0, ""},
      {"another identity, newer and later",
       {{7, 319, 1000}, {9, 900, 3000}},
       conf(7, 300),
       0,
       0,
       ""},
      {"identity of most disks without a file", {{9, 900, 3000}, {7, 319, 1000}, {7, 318, 1000}}, "", 0, 1, ""},
      {"identities tied without a file",
       {{9, 900, 3000}, {7, 319, 1000}},
       "",
       9,
       -1,
       "Restore config failed: The disks hold copies of 2 configurations, equally many of each, and no readable "
       "vorla.conf tells which one this system runs; choose one without --auto\n"},
      {"identities tied 2, 2, 1 without a file",
       {{9, 900, 3000}, {7, 319, 1000}, {9, 901, 3000}, {7, 318, 1000}, {5, 999, 9000}},
       "",
       9,
       -1,
       "Restore config failed: The disks hold copies of 3 configurations, 2 of them on equally many disks and more "
       "than the others, and no readable vorla.conf tells which one this system runs; choose one without --auto\n"},
      {"two different copies of the newest epoch",
       {{7, 319, 1000}, {7, 319, 1000, schedule_hourly(7, 319)}},
       "",
       9,
       -1,
       "Restore config failed: The disks hold different copies of this system's configuration (UUID "
       "07000000-0000-0000-0700-000000000000) at its newest epoch 319; choose one without --auto\n"},
      {"newer copy the server refuses (mode 99)",
       {{7, 319, 1000}, {7, 600, 5000, layout4_with(7, 600, [](vlapi::VorlaConfig& c) {
          auto& dg = (*c.mutable_dg_map())[0];
          dg.set_mode(vlapi::DriveGroupMode(99));
          // Not 0, so the group has capacity and the unknown mode is the rule that gets reported.
          dg.set_block_num(10);
        })}},
       "",
       0,
       0,
       "Skip \\\\.\\PhysicalDrive1: invalid config: DG0 has unknown mode 99\n"},
      {"newer copy the server refuses (CC running with no sub-tasks)",
       {{7, 319, 1000}, {7, 600, 5000, layout4_with(7, 600, [](vlapi::VorlaConfig& c) {
          c.mutable_cc_conf()->mutable_cur_task()->set_running(true);
        })}},
       "",
       0,
       0,
       "Skip \\\\.\\PhysicalDrive1: invalid config: CC task is running at sub-task 0 of 0\n"},
      {"no copy of the file's identity",
       {{9, 900, 3000}},
       conf(7, 300),
       9,
       -1,
       "Restore config failed: No copy of this system's configuration (UUID 07000000-0000-0000-0700-000000000000) "
       "found on the disks; choose one without --auto\n"},
      {"file newer than every copy",
       {{7, 319, 1000}},
       conf(7, 320),
       9,
       -1,
       "Restore config failed: vorla.conf (epoch 320) is newer than every copy on the disks (newest epoch 319); "
       "nothing restored\n"},
      {"empty copy", {{7, 319, 1000}, {7, 0, 5000, empty_marker}}, "", 0, 0, "Skip \\\\.\\PhysicalDrive1: empty config\n"},
      {"copy with a group of 0 blocks",
       {{7, 319, 1000}, {7, 500, 5000, zero_blocks.SerializeAsString()}},
       std::string(),
       0,
       0,
       "Skip \\\\.\\PhysicalDrive1: invalid config: DG0 has no capacity (block_num 0)\n"},
      {"copy of a newer layout",
       {{7, 319, 1000}, {7, 501, 5000, newer_layout.SerializeAsString()}},
       std::string(),
       0,
       0,
       "Skip \\\\.\\PhysicalDrive1: config of a newer layout (99 > 4)\n"},
      {"damaged file replaced", {{7, 319, 1000}}, "not a configuration", 0, 0, ""},
  };
  const fs::path file = dir_ / "Ostrana/conf/vorla.conf";
  const fs::path backup = dir_ / "Ostrana/conf/vorla.conf.bak";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the file and the backup of the previous case, which would otherwise decide the
    // identity or upset the backup checks. The images stay, but each disk of the next case gets a
    // new header over the old one.
    fs::remove_all(dir_ / "Ostrana");
    std::vector<SimDiskSpec> disks;
    for (size_t i = 0; i < c.copies.size(); ++i) disks.push_back({"nvme" + std::to_string(i), 80 * kMiB, 512});
    Machine(disks);
    std::vector<std::string> written;
    for (size_t i = 0; i < c.copies.size(); ++i) {
      const CopySpec& cp = c.copies[i];
      std::string bytes = cp.bytes.empty() ? conf(cp.uuid, cp.epoch) : cp.bytes;
      if (bytes == empty_marker) bytes.clear();
      written.push_back(bytes);
      Copy(disks[i].name, 80 * kMiB, bytes, cp.ts);
    }
    if (!c.file.empty()) {
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the command reads it.
      std::ofstream(file, std::ios::binary) << c.file;
    }
    auto r = Run({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.chosen < 0) {
      // A refusal must leave things as they were: no file where there was none, otherwise the same
      // bytes, and no backup, since nothing was replaced.
      EXPECT_EQ(fs::exists(file), !c.file.empty());
      if (!c.file.empty()) {
        EXPECT_EQ(ConfBytes(), c.file);
      }
      EXPECT_FALSE(fs::exists(backup));
      continue;
    }
    EXPECT_NE(r.out.find("Automatically selected " + std::to_string(c.chosen) + ": "), std::string::npos) << r.out;
    // `chosen` counts candidates, while `written` is indexed by disk. The two agree because the
    // refused copies in the table come after the chosen one; a refused copy placed before it would
    // shift the numbers.
    EXPECT_EQ(ConfBytes(), written[static_cast<size_t>(c.chosen)]);
    EXPECT_EQ(fs::exists(backup), !c.file.empty());
    if (!c.file.empty()) {
      std::ifstream b(backup, std::ios::binary);
      // The backup holds the old bytes exactly, including a file that could not be decoded.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), c.file);
      EXPECT_NE(r.out.find("The replaced file is kept as " + backup.string() + "\n"), std::string::npos);
    }
  }
}

// A drive used with a restricted size keeps its copy at the end of that size: found there, by the size a
// copy found elsewhere names, or by the one the present file names.
TEST_F(RestoreTest, CopiesOfRestrictedDrivesAreFound) {
  const uint64_t cap = 200 * kMiB;
  // 100 MiB is 204800 sectors, so this is 204803. Clearing the low three bits gives 204800 again,
  // and the header belongs at 104857600, exactly 100 MiB.
  const uint64_t restricted = 100 * kMiB / 512 + 3;  // not a multiple of 8: the server cuts it to one
  const uint64_t at = (restricted & ~7ull) * 512;
  EXPECT_EQ(restore::RestrictedMetaHeaderOffset(cap / 512, 512, restricted), at);
  // A restricted size larger than the disk falls back to the usual place: 200 MiB less 64 MiB,
  // that is 136 MiB.
  EXPECT_EQ(restore::RestrictedMetaHeaderOffset(cap / 4096, 4096, ~0ull), Offset(cap));
  vlapi::VorlaConfig c = Config(40);
  c.set_config_ver(4);
  for (int32_t id : {0, 1}) {
    auto& pd = (*c.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_dg_id(-1);
    pd.set_guid("nqn.d" + std::to_string(id));
  }
  (*c.mutable_pd_map_v3())[1].set_restricted_nr_sects(restricted);
  const std::string bytes = c.SerializeAsString();
  const fs::path file = dir_ / "Ostrana/conf/vorla.conf";
  for (const bool whole_copy : {true, false}) {
    SCOPED_TRACE(whole_copy ? "size named by the other copy" : "size named by the present file");
    fs::remove_all(dir_ / "Ostrana");
    Machine({{"nvme0", cap, 512}, {"nvme1", cap, 512}});
    if (whole_copy) {
      Copy("nvme0", cap, bytes, 10);
    } else {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    // This disk has its header at 100 MiB only. Its usual place at 136 MiB reads as zeros, so the
    // copy turns up only if the restricted size is tried as well.
    Copy("nvme1", cap, bytes, 10, nullptr, at);
    auto r = Run({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Device \\\\.\\PhysicalDrive1, "), std::string::npos) << r.out << r.err;
    // Finding nothing at the usual place must not be reported once the copy is found at the
    // restricted one.
    EXPECT_EQ(r.err.find("Skip \\\\.\\PhysicalDrive1"), std::string::npos) << r.err;
    std::string want;
    // Two drives in a map may be serialized in either order by SerializeAsString, so the expected
    // bytes come from the key-ordered form. The other tests have at most one map entry and can
    // compare directly.
    ASSERT_TRUE(restore::Serialize(c, &want));
    EXPECT_EQ(ConfBytes(), want);
  }
}

// The server of this product folder holds its lock while it runs: restore refuses then, and only then (a
// vorla_server of another product folder does not hold it).
TEST_F(RestoreTest, RefusedWhileServerRunsOrWithArguments) {
  Machine({{"nvme0", 80 * kMiB, 512}});
  Copy("nvme0", 80 * kMiB, Config(1).SerializeAsString(), 5);
  std::unique_ptr<platform::FileLock> server;
  // The test holds the lock itself in place of a server. The first run is refused though no server
  // process is simulated; the later one succeeds with such a process present, because the lock has
  // been released.
  ASSERT_EQ(platform::FileLock::acquire((dir_ / "Ostrana/vorla_server.lock").string(), server), 0);
  auto r = Run({"restore", "config", "--auto"}, "", false);
  EXPECT_EQ(r.code, 9);
  // Empty output shows that the refusal comes before candidates are listed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Restore config failed: Please stop the vorla service before restoring the config, and restart the vorla "
            "service after restored the config.\n");
  EXPECT_FALSE(fs::exists(dir_ / "Ostrana/conf/vorla.conf"));
  server.reset();
  EXPECT_EQ(Run({"restore", "config", "--auto"}, "", true).code, 0);
  EXPECT_TRUE(fs::exists(dir_ / "Ostrana/conf/vorla.conf"));
  r = Run({"restore", "config", "x"});
  EXPECT_EQ(r.code, 3);
  // rfind with position 0 tests only the beginning, so text after this first line does not fail
  // the test.
  EXPECT_EQ(r.err.rfind("Restore config failed: Requires no argument\n", 0), 0u) << r.err;
}

TEST_F(RestoreTest, SelectionNumbers) {
  struct Case {
    std::string word;
    int64_t value;
    bool ok;
  };
  // An underscore is accepted after a base prefix (0x1_0 is 16) but not in a plain decimal (1_0).
  // A leading 0 means octal, so 017 is 15, while 08 is no number because 8 is not an octal digit.
  for (const Case& c : std::vector<Case>{{"0", 0, true},      {"7", 7, true},     {"0x1f", 31, true}, {"0b11", 3, true},
                                         {"0o17", 15, true},  {"017", 15, true},  {"0x1_0", 16, true}, {"-3", -3, true},
                                         {"512", 511, false}, {"-600", -512, false}, {"abc", 0, false},
                                         {"", 0, false},      {"08", 0, false},   {"1_0", 0, false}}) {
    // Starts as true, so the failing words pass only if ParseSelection clears it.
    bool ok = true;
    EXPECT_EQ(restore::ParseSelection(c.word, &ok), c.value) << c.word;
    EXPECT_EQ(ok, c.ok) << c.word;
  }
}

}  // namespace
}  // namespace vorla::ctl
