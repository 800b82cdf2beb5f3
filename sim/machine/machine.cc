// The simulated machine: drives, driver binding, notifications, the control device and the console.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/clock.h"
#include "platform/kexport.h"
#include "sim/bmc/console_json.h"
#include "sim/devtree/device_machine.h"
#include "sim/devtree/device_service.h"
#include "sim/kdriver/kdriver.h"
#include "sim/kdriver/kdriver_host.h"
#include "sim/storport/virtual_disks.h"
#include "wire/kdriver_codes.h"

namespace vorla::sim {

using nlohmann::json;

namespace {

// Builds a machine from its configuration and carries its drives, events and control requests
// while it runs. init() makes the controllers and disk images, gives controllers bound to the
// outside driver to it, and ties the device tree's callbacks back to the machine. A control
// request passes the fault rules, then the kernel driver, and is journaled; events are queued by
// notify() and delivered in order by one dispatcher thread. Drive records are guarded by mu_ and
// subscriptions by sub_mu_, while operator actions take op_mu_ before either. create() must come
// before install_in_process(), and stop() withdraws the installation before it stops the threads.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

// Turns each byte into one UTF-16 unit without decoding UTF-8, so it suits ASCII paths and names.
// The unsigned char matters: byte 0xE9 becomes 0x00E9, where a signed char would extend to 0xFFE9.
std::u16string widen(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}

// Creates the image when it is missing and otherwise keeps it, so a drive's data survives a
// restart with the same size. A file of another size is cut or extended to fit; the extension
// reads as zeros.
bool make_image(const std::string& path, uint64_t size, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = fmt::format("cannot create image {}: {}", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  // The size comparison comes first, so ftruncate runs only when the length differs.
  bool ok = fstat(fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) == size || ftruncate(fd, size) == 0);
  ::close(fd);
  if (!ok) error = fmt::format("cannot size image {}", path);
  return ok;
}

// The control-device back end of an in-process machine: no socket, the calls go straight to the machine.
class InProcessDevice : public platform::ControlDevice {
 public:
  explicit InProcessDevice(std::weak_ptr<Machine> m) : m_(std::move(m)) {}
  platform::ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    // The locked pointer keeps the machine alive for the whole request. A handle that outlives the
    // machine gets a device-not-connected error instead of reaching a destroyed object.
    auto m = m_.lock();
    if (!m) {
      platform::ControlReply r;
      r.error = platform::kErrDeviceNotConnected;
      return r;
    }
    return m->control(code, in, in_len, out, out_len);
  }

 private:
  std::weak_ptr<Machine> m_;
};

// Opens and subscribes on behalf of in-process callers. The machine owns this object through
// backend_, so it holds the machine weakly; a strong pointer would form a cycle and the destructor
// would never run.
class InProcessBackend : public platform::ControlBackend {
 public:
  explicit InProcessBackend(std::weak_ptr<Machine> m) : m_(std::move(m)) {}
  std::vector<platform::ControlInterface> list_interfaces() override {
    std::vector<platform::ControlInterface> out;
    if (auto m = m_.lock()) {
      for (const auto& i : m->control_interfaces()) out.push_back({i.path, i.active});
    }
    return out;
  }
  std::shared_ptr<platform::ControlDevice> open(const std::string& path, uint32_t& error) override {
    auto m = m_.lock();
    // Zero means the open succeeded. Once the machine is gone the path is reported as not found,
    // as an unknown path is.
    error = m ? m->open_control(path) : platform::kErrFileNotFound;
    if (error) return nullptr;
    return std::make_shared<InProcessDevice>(m_);
  }
  uint64_t subscribe(platform::NotificationHandler handler) override {
    auto m = m_.lock();
    return m ? m->subscribe(std::move(handler)) : 0;
  }
  void unsubscribe(uint64_t id) override {
    if (auto m = m_.lock()) m->unsubscribe(id);
  }

 private:
  std::weak_ptr<Machine> m_;
};

// The outside driver's view of the machine: its description, memory, faults and drives, and the DPCs of
// the storage stack the machine loaded.
class DriverSide : public KDriverHost {
 public:
  explicit DriverSide(Machine& m) : m_(m) {}
  const MachineConfig& config() const override { return m_.config(); }
  std::shared_ptr<platform::PhysMem> phys_mem() const override { return m_.phys_mem(); }
  PhysAllocator& phys() override { return m_.phys(); }
  FaultTable& faults() override { return m_.faults(); }
  std::shared_ptr<NvmeController> nvme_by_nqn(const std::string& nqn) const override { return m_.nvme_by_nqn(nqn); }
  std::string disk_by_pdo(const std::u16string& pdo) const override { return m_.disk_by_pdo(pdo); }
  // Fills out only when the drive exists, and out must not be null. The copy goes through a local
  // DriveInfo, so mu_ is already released when the fields are set.
  bool disk(const std::string& name, HostDisk* out) const override {
    DriveInfo d;
    if (!m_.drive(name, &d)) return false;
    out->model = d.model;
    out->serial = d.serial;
    out->capacity = d.capacity;
    out->block_size = d.block_size;
    out->image = d.image;
    out->state = d.state;
    return true;
  }
  // The shared pointer taken here keeps the virtual-disk port alive until isr returns, even if
  // uninstall_in_process() takes it out of the machine meanwhile. Without a port the callback runs
  // directly.
  void interrupt(const std::function<void()>& isr) override {
    if (auto disks = m_.virtual_disks()) {
      disks->port().interrupt(isr);
    } else {
      isr();
    }
  }

 private:
  Machine& m_;
};

}  // namespace

// The machine must be owned by a shared_ptr before init() runs, because init() hands out
// weak_from_this() to the backend and the callbacks. A failed init() may already have started
// threads, which stop() ends before the null result.
std::shared_ptr<Machine> Machine::create(const std::string& dir, const MachineConfig& cfg, std::string& error) {
  std::shared_ptr<Machine> m(new Machine());
  if (!m->init(dir, cfg, error)) {
    m->stop();
    return nullptr;
  }
  return m;
}

// Works in dependency order: memory and its allocator, the dispatcher, the drives, the kernel
// driver, then the device tree with its hooks. It returns false at the first failure and leaves
// the cleanup to create().
bool Machine::init(const std::string& dir, const MachineConfig& cfg, std::string& error) {
  dir_ = dir;
  cfg_ = cfg;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  pm_ = platform::PhysMem::open(dir_ + "/physmem", cfg_.phys_mem_size, true, error);
  if (!pm_) return false;
  alloc_ = std::make_unique<PhysAllocator>(platform::kPhysBase, cfg_.phys_mem_size);
  // Starts ahead of the drives and the device tree, so whatever event they raise finds a thread to
  // deliver it.
  dispatcher_ = std::thread([this] { dispatch_loop(); });
  {
    platform::MutexLock lock(mu_);
    interfaces_.push_back({kDefaultControlPath, true, true});
  }

  int disk_no = 0;
  for (const auto& c : cfg_.nvme) {
    DriveRec r;
    r.info.name = c.name;
    r.info.kind = "nvme";
    r.info.id = c.nqn;
    r.info.model = c.model;
    r.info.serial = c.serial;
    r.info.capacity = c.capacity;
    r.info.block_size = c.block_size;
    r.info.driver = c.driver;
    r.info.image = image_path(dir_, c.image);
    // The counter runs on across NVMe, SCSI and block drives, so the names stay distinct: the
    // first drive gets \Device\00000030 and the seventeenth \Device\00000040. refresh_paths()
    // replaces this name when the device tree supplies one.
    r.info.pdo_name = fmt::format("\\Device\\{:08X}", 0x30 + disk_no++);
    // Zero from the allocator means that no room is left for this controller's registers, which
    // ends the start-up.
    uint64_t bar = alloc_->alloc(NvmeController::bar_size(c), "registers " + c.name);
    if (!bar) {
      error = "physical memory too small for the controllers";
      return false;
    }
    r.ctrl = std::make_shared<NvmeController>(c, r.info.image, pm_, bar, &faults_);
    // A self-encrypting drive loads its security state from a file named after the drive. The hook
    // is set before the controller starts, so it is in place for the first command.
    if (c.sed) {
      r.tper = std::make_shared<OpalTper>(dir_ + "/sed/" + c.name + ".json");
      if (!r.tper->load(error)) return false;
      r.ctrl->set_security_hook(r.tper);
    }
    if (!r.ctrl->start(error)) return false;
    // The handler is stored in a controller that the machine itself owns, so it captures a weak
    // pointer. The name is copied because the configuration loop's variables are gone by the time
    // a removal happens.
    std::weak_ptr<Machine> weak = weak_from_this();
    std::string name = c.name;
    r.ctrl->set_removal_handler([weak, name] {
      // Off the controller's poll thread: the removal takes the machine's operator lock.
      std::thread([weak, name] {
        if (auto m = weak.lock()) m->on_surprise_removal(name);
      }).detach();
    });
    platform::MutexLock lock(mu_);
    drives_.push_back(std::move(r));
  }
  // Appends the record of a disk without a controller; the empty ctrl is what later tells it apart
  // from an NVMe drive. The image is made before mu_ is taken, and a failure adds no record.
  auto add_disk = [&](const std::string& kind, const std::string& name, const std::string& id,
                      const std::string& model, const std::string& serial, uint64_t cap, uint32_t bs,
                      const std::string& image, bool boot) {
    DriveRec r;
    r.info.name = name;
    r.info.kind = kind;
    r.info.id = id;
    r.info.model = model;
    r.info.serial = serial;
    r.info.capacity = cap;
    r.info.block_size = bs;
    r.info.driver = "inbox";
    r.info.image = image_path(dir_, image);
    r.info.pdo_name = fmt::format("\\Device\\{:08X}", 0x30 + disk_no++);
    r.info.boot = boot;
    if (!make_image(r.info.image, cap, error)) return false;
    platform::MutexLock lock(mu_);
    drives_.push_back(std::move(r));
    return true;
  };
  for (const auto& c : cfg_.scsi) {
    if (!add_disk("scsi", c.name, c.wwid, c.vendor + " " + c.product, c.serial, c.capacity, c.block_size, c.image,
                  false))
      return false;
  }
  for (const auto& c : cfg_.block) {
    // The serial number is passed twice, as the disk's id and as its serial, where a SCSI disk
    // uses its wwid as the id.
    if (!add_disk("block", c.name, c.serial, c.model, c.serial, c.capacity, c.block_size, c.image, c.boot))
      return false;
  }
  // The driver keeps a reference to this host object, so the host must exist first and outlive it.
  kdriver_host_ = std::make_unique<DriverSide>(*this);
  kdriver_ = std::make_shared<KDriver>(*kdriver_host_);
  if (!kdriver_->start(error)) return false;
  backend_ = std::make_shared<InProcessBackend>(weak_from_this());
  // Drives present at power-on are the driver's without any event.
  std::vector<std::shared_ptr<NvmeController>> outside;
  {
    platform::MutexLock lock(mu_);
    // Collects the controllers first so that mu_ is free during attach_nvme(). The driver's host
    // calls, such as disk() and nvme_by_nqn(), take mu_ themselves and would block if it were held
    // here.
    for (const auto& r : drives_) {
      if (r.ctrl && r.info.driver == "outside") outside.push_back(r.ctrl);
    }
  }
  for (const auto& c : outside) {
    if (kdriver_->attach_nvme(c, error) < 0) return false;
  }
  devtree_ = std::make_shared<DeviceMachine>(cfg_, dir_);
  // The tree is owned by the machine, so the callbacks set on it hold the machine weakly and do
  // nothing once it is gone.
  std::weak_ptr<Machine> weak = weak_from_this();
  devtree_->set_notify_sink([weak](const platform::DeviceNotification& n) {
    if (auto m = weak.lock()) m->notify(n);
  });
  devtree_->set_driver_listener([weak](const std::string& name, bool outside) {
    if (auto m = weak.lock()) m->on_driver_switch(name, outside);
  });
  // Zero lets the disk request go on. A matching rule's delay applies whatever its action: a rule
  // with a 200 ms delay and an action other than kError sleeps 200 ms and then returns 0.
  devtree_->set_disk_fault_hook([weak](uint32_t code) -> uint32_t {
    auto m = weak.lock();
    auto f = m ? m->faults_.match_ioctl(code) : std::nullopt;
    if (!f) return 0;
    if (f->delay_ms) platform::clock().sleep_for(std::chrono::milliseconds(f->delay_ms));
    return f->action == FaultAction::kError ? f->error : 0;
  });
  // The hook shares ownership of the tree, so a PCI configuration request can use it for as long
  // as the driver keeps the hook.
  auto tree = devtree_;
  kdriver_->set_pci_config_hook([tree](uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out,
                                       uint32_t out_len) {
    platform::ControlReply r;
    r.error = tree->pci().handle_request(code, in, in_len, out, out_len, &r.bytes_returned);
    return r;
  });
  refresh_paths();
  return true;
}

Machine::~Machine() { stop(); }

// Withdraws the miniport and the platform globals first, then ends delivery, the driver and
// finally the controllers the driver uses. It runs twice after a failed init(), from create() and
// from the destructor, so it checks what is installed, joinable or built before acting.
void Machine::stop() {
  uninstall_in_process();
  {
    platform::MutexLock lock(sub_mu_);
    // Besides the dispatcher, this releases callers in drain_notifications() and control requests
    // parked by a never-complete fault, which wait on the same condition variable. Notifications
    // still queued are dropped.
    stopping_ = true;
    sub_cv_.notify_all();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  if (kdriver_) kdriver_->stop();
  std::vector<std::shared_ptr<NvmeController>> ctrls;
  {
    platform::MutexLock lock(mu_);
    for (auto& r : drives_) {
      if (r.ctrl) ctrls.push_back(r.ctrl);
    }
  }
  for (auto& c : ctrls) c->stop();
}

// Publishes this machine as the process's platform, then starts the virtual disks when a miniport
// is set and none is running. The globals go in first because the miniport works through the
// installed export driver. A failed start is logged and leaves the machine usable without virtual
// disks.
void Machine::install_in_process() {
  devtree_->install();
  platform::set_phys_mem(pm_);
  platform::set_control_backend(backend_);
  platform::set_kernel_export_driver(kdriver_);
  installed_ = true;
  if (virtual_disks() || !miniport_) return;
  std::string error;
  auto v = VirtualDiskPort::start(cfg_, devtree_, *kdriver_, miniport_, error);
  if (!v) {
    log()->error("machine: {}", error);
    return;
  }
  v->serve_nbd(dir_);  // each logical unit also as a block export in the machine's folder
  platform::MutexLock lock(mu_);
  vdisks_ = std::move(v);
}

// Returns a shared copy, so a caller can go on using the port after mu_ is released. It is null
// before the miniport starts and after it is withdrawn.
std::shared_ptr<VirtualDiskPort> Machine::virtual_disks() const {
  platform::MutexLock lock(mu_);
  return vdisks_;
}

void Machine::uninstall_in_process() {
  if (!installed_) return;
  installed_ = false;
  std::shared_ptr<VirtualDiskPort> v;
  {
    platform::MutexLock lock(mu_);
    // The port is taken out under mu_ but stopped after the lock is released. A driver thread
    // inside interrupt() needs mu_ to look the port up, so stopping it with the lock held could
    // leave both waiting.
    v.swap(vdisks_);
  }
  if (v) v->stop();  // the miniport unregisters from the export driver while it is still installed
  // A global is cleared only while it still points at this machine's object, so another machine
  // installed in the meantime keeps its own.
  if (platform::control_backend() == backend_) platform::set_control_backend(nullptr);
  if (platform::phys_mem() == pm_) platform::set_phys_mem(nullptr);
  if (platform::kernel_export_driver() == kdriver_) platform::set_kernel_export_driver(nullptr);
  DeviceMachine::uninstall();
}

std::shared_ptr<platform::ControlBackend> Machine::backend() { return backend_; }

// ---- drives -----------------------------------------------------------------------------------------------

Machine::DriveRec* Machine::find(const std::string& name) {
  // The caller must hold mu_ and may use the returned pointer only while it does. Names are
  // compared exactly, and the first match wins if two drives share a name.
  for (auto& r : drives_) {
    if (r.info.name == name) return &r;
  }
  return nullptr;
}

const Machine::DriveRec* Machine::find(const std::string& name) const {
  return const_cast<Machine*>(this)->find(name);
}

// Copies the records under mu_ and then fills in what changes at run time. The kernel id is -1
// until the driver exists, and an empty answer from the device tree keeps the recorded driver
// name.
std::vector<DriveInfo> Machine::drives() const {
  std::vector<DriveInfo> out;
  {
    platform::MutexLock lock(mu_);
    for (const auto& r : drives_) out.push_back(r.info);
  }
  for (auto& d : out) {
    d.kernel_id = kdriver_ ? kdriver_->kernel_id_of(d.name) : -1;
    if (devtree_ && d.kind == "nvme") {
      std::string drv = devtree_->driver_of(d.name);
      if (!drv.empty()) d.driver = drv;
    }
  }
  return out;
}

// Passing null for out just tests whether the drive exists. The copy is the stored record, so its
// kernel_id is not looked up as it is in drives().
bool Machine::drive(const std::string& name, DriveInfo* out) const {
  platform::MutexLock lock(mu_);
  const DriveRec* r = find(name);
  if (!r) return false;
  if (out) *out = r->info;
  return true;
}

// Null covers two cases, an unknown name and a disk that is no NVMe controller; callers that must
// tell them apart also call drive().
std::shared_ptr<NvmeController> Machine::nvme(const std::string& name) const {
  platform::MutexLock lock(mu_);
  const DriveRec* r = find(name);
  return r ? r->ctrl : nullptr;
}

std::shared_ptr<OpalTper> Machine::tper(const std::string& name) const {
  platform::MutexLock lock(mu_);
  const DriveRec* r = find(name);
  return r ? r->tper : nullptr;
}

std::shared_ptr<NvmeController> Machine::nvme_by_nqn(const std::string& nqn) const {
  // Trailing spaces are stripped from the requested name alone, so a space-padded field matches
  // the configured NQN: "nqn.a" followed by three spaces finds "nqn.a".
  std::string want = nqn;
  while (!want.empty() && want.back() == ' ') want.pop_back();
  platform::MutexLock lock(mu_);
  for (const auto& r : drives_) {
    if (r.ctrl && r.info.id == want) return r.ctrl;
  }
  return nullptr;
}

std::string Machine::disk_by_pdo(const std::u16string& pdo) const {
  std::vector<std::string> names;
  {
    platform::MutexLock lock(mu_);
    for (const auto& r : drives_) {
      if (!r.ctrl) names.push_back(r.info.name);
    }
  }
  // The PDO name is read from the device tree now and not from the record, which may hold the
  // provisional name or an older one. A disk that has no path or no device at present is skipped.
  auto tree = devtree_;
  for (const auto& name : names) {
    std::string inst, name_pdo;
    std::string path = tree->disk_path(name);
    if (path.empty() || tree->interface_device(path, &inst) != 0) continue;
    if (tree->property(inst, platform::DevProperty::kPdoName, &name_pdo) == 0 && widen(name_pdo) == pdo) return name;
  }
  return {};
}

// The drives' Windows texts as the device tree has them now.
void Machine::refresh_paths() {
  platform::MutexLock lock(mu_);
  for (auto& r : drives_) {
    r.info.disk_path = devtree_->disk_path(r.info.name);
    std::string inst, pdo;
    // When a lookup fails the previous PDO name stays in the record, while the disk path has
    // already been overwritten by the tree's current answer.
    if (!r.info.disk_path.empty() && devtree_->interface_device(r.info.disk_path, &inst) == 0 &&
        devtree_->property(inst, platform::DevProperty::kPdoName, &pdo) == 0) {
      r.info.pdo_name = pdo;
    }
    if (r.ctrl) {
      std::string d = devtree_->driver_of(r.info.name);
      if (!d.empty()) r.info.driver = d;
      // A controller held by the outside driver is not offered as an ordinary disk, so its path is
      // cleared even if the tree still has one.
      if (r.info.driver == "outside") r.info.disk_path.clear();
    }
  }
}

// Follows a driver change in the device tree. It must not take op_mu_, because bind_driver() holds
// that lock around the installation that can lead here. A removed controller is not attached now;
// plug() does that when the drive returns.
void Machine::on_driver_switch(const std::string& name, bool outside) {
  auto ctrl = nvme(name);
  if (!ctrl) return;
  if (outside) {
    std::string error;
    if (ctrl->state() != DriveState::kRemoved && kdriver_->attach_nvme(ctrl, error) < 0) {
      log()->error("machine: the outside driver could not take {}: {}", name, error);
    }
  } else {
    kdriver_->detach_nvme(name);
  }
  {
    platform::MutexLock lock(mu_);
    if (DriveRec* r = find(name)) r->info.driver = outside ? "outside" : "inbox";
  }
  refresh_paths();
}

// Refuses only a drive that is already removed, so a failed one can be pulled. Holding op_mu_
// throughout keeps the copied state true until the removal is done, since the other operator
// actions change it under the same lock.
int Machine::unplug(const std::string& name, std::string& error) {
  platform::MutexLock op(op_mu_);
  DriveInfo d;
  if (!drive(name, &d)) {
    error = "no drive named " + name;
    return -ENOENT;
  }
  if (d.state == DriveState::kRemoved) {
    error = name + " is already removed";
    return -EINVAL;
  }
  remove_drive(name);
  log()->info("machine: {} unplugged", name);
  return 0;
}

// Pulls a drive out: the controller stops answering, the outside driver lets go, and the device tree
// reports the removal (the driver's removed event, or the disk's removal).
void Machine::remove_drive(const std::string& name) {
  // The controller is marked removed first, so the driver's detach does not treat it as a device
  // that can still be disabled. The caller holds op_mu_ and has checked that the name exists,
  // which is why find() is used below without a test.
  if (auto ctrl = nvme(name)) ctrl->set_removed(true);
  {
    platform::MutexLock lock(mu_);
    find(name)->info.state = DriveState::kRemoved;
  }
  kdriver_->detach_nvme(name);  // also a block device the driver built over a disk
  devtree_->set_present(name, false);
}

void Machine::on_surprise_removal(const std::string& name) {
  platform::MutexLock op(op_mu_);
  DriveInfo d;
  // A removal reported after unplug(), or reported twice, finds the state already set and ends
  // here, so the tree announces it once.
  if (!drive(name, &d) || d.state == DriveState::kRemoved) return;
  log()->warn("machine: {} surprise-removed", name);
  remove_drive(name);
}

// Brings back a removed drive or replaces a failed one. The two differ in how the return is
// announced: a removed drive reappears in the device tree, while a failed one never left it.
int Machine::plug(const std::string& name, std::string& error) {
  platform::MutexLock op(op_mu_);
  DriveInfo d;
  if (!drive(name, &d)) {
    error = "no drive named " + name;
    return -ENOENT;
  }
  if (d.state == DriveState::kPresent) {
    error = name + " is already present";
    return -EINVAL;
  }
  auto ctrl = nvme(name);
  if (ctrl) {
    // Frees the kernel id that a failed controller still holds, so that the attach below starts
    // afresh. The security state is power-cycled before the controller becomes present again.
    kdriver_->detach_nvme(name);  // a failed drive is replaced by a fresh one
    if (auto t = tper(name)) t->power_cycle();
    ctrl->set_removed(false);
  }
  {
    platform::MutexLock lock(mu_);
    find(name)->info.state = DriveState::kPresent;
  }
  // The outside driver takes its controller before the device tree announces it.
  if (ctrl && devtree_->driver_of(name) == "outside" && kdriver_->attach_nvme(ctrl, error) < 0) return -EIO;
  if (d.state == DriveState::kRemoved) {
    devtree_->set_present(name, true);
  } else if (ctrl && devtree_->driver_of(name) == "outside") {
    // The tree has seen no removal of a failed drive and so has no arrival to report; the driver's
    // added event tells subscribers instead.
    notify_driver_event(kEventAdded, d.id);
  }
  refresh_paths();
  log()->info("machine: {} plugged", name);
  return 0;
}

int Machine::fail(const std::string& name, std::string& error) {
  platform::MutexLock op(op_mu_);
  DriveInfo d;
  if (!drive(name, &d)) {
    error = "no drive named " + name;
    return -ENOENT;
  }
  if (d.state != DriveState::kPresent) {
    error = name + " is not present";
    return -EINVAL;
  }
  // The drive stays in the device tree and attached to its driver, unlike in a removal. An error
  // event follows only for a controller under the outside driver; for other drives just the state
  // changes.
  if (auto ctrl = nvme(name)) ctrl->set_failed(true);
  {
    platform::MutexLock lock(mu_);
    find(name)->info.state = DriveState::kFailed;
  }
  if (d.kind == "nvme" && d.driver == "outside") notify_driver_event(kEventError, d.id);
  log()->info("machine: {} failed", name);
  return 0;
}

int Machine::slow(const std::string& name, uint32_t ms, std::string& error) {
  platform::MutexLock op(op_mu_);
  platform::MutexLock lock(mu_);
  DriveRec* r = find(name);
  if (!r) {
    error = "no drive named " + name;
    return -ENOENT;
  }
  if (!r->ctrl) {
    error = name + " is not an NVMe controller";
    return -EINVAL;
  }
  // The controller applies the delay, and the copy in the record is what the drive listing shows.
  r->ctrl->set_slow(ms);
  r->info.slow_ms = ms;
  return 0;
}

int Machine::bind_driver(const std::string& name, const std::string& driver, std::string& error) {
  platform::MutexLock op(op_mu_);
  DriveInfo d;
  if (!drive(name, &d)) {
    error = "no drive named " + name;
    return -ENOENT;
  }
  if (d.kind != "nvme" || (driver != "outside" && driver != "inbox")) {
    error = "only NVMe controllers switch drivers, to outside or inbox";
    return -EINVAL;
  }
  // As the driver-binding code does it: the controller's device, its compatible drivers, one installed.
  std::string inst;
  std::vector<platform::DriverInfo> drivers;
  if (devtree_->interface_device(devtree_->controller_path(name), &inst) != 0 ||
      devtree_->compatible_drivers(inst, &drivers) != 0) {
    error = name + " is not present";
    return -ENODEV;
  }
  for (const auto& di : drivers) {
    // A driver counts as the outside one when its description contains this word. Asked for inbox,
    // the loop passes over such a driver and installs the first one without the word.
    bool outside = di.description.find("Vorla") != std::string::npos;
    if (outside != (driver == "outside")) continue;
    bool reboot = false;
    // Success leaves the drive's record alone here; the tree's driver listener updates it through
    // on_driver_switch().
    if (uint32_t e = devtree_->install_driver(inst, di, &reboot)) {
      error = fmt::format("driver installation failed with error {}", e);
      return -EIO;
    }
    return 0;
  }
  error = "no " + driver + " driver is compatible with " + name;
  return -ENOENT;
}

// ---- notifications --------------------------------------------------------------------------------------

uint64_t Machine::subscribe(platform::NotificationHandler handler) {
  // Ids only count up, so a late unsubscribe cannot hit a newer subscription. Since recipients are
  // chosen at delivery, a new subscriber also receives notifications that were already queued.
  platform::MutexLock lock(sub_mu_);
  uint64_t id = ++next_sub_;
  subs_.emplace(id, std::move(handler));
  return id;
}

void Machine::unsubscribe(uint64_t id) {
  {
    platform::MutexLock lock(sub_mu_);
    subs_.erase(id);
  }
  // After this wait the handler is not running, so its owner may free what it uses. The dispatcher
  // thread skips the wait: a handler that unsubscribes would otherwise wait for its own delivery
  // to end. Callers must not hold a lock that a running handler needs.
  if (dispatcher_.get_id() != std::this_thread::get_id()) {
    platform::MutexLock lock(sub_mu_);
    sub_cv_.wait(lock.native(), [&] {
      sub_mu_.assert_held();
      return !delivering_;
    });  // a delivery in progress has finished
  }
}

void Machine::notify(const platform::DeviceNotification& n) {
  platform::MutexLock lock(sub_mu_);
  pending_.push_back(n);
  sub_cv_.notify_all();
}

void Machine::drain_notifications() {
  platform::MutexLock lock(sub_mu_);
  // The last one popped has been delivered too.
  sub_cv_.wait(lock.native(), [&] {
    sub_mu_.assert_held();
    // A stopped machine counts as drained because its queue will not be emptied any more. A
    // handler must not call this, since delivering_ stays true until that handler returns.
    return (pending_.empty() || stopping_) && !delivering_;
  });
}

void Machine::dispatch_loop() {
  platform::MutexLock lock(sub_mu_);
  for (;;) {
    sub_cv_.wait(lock.native(), [&] {
      sub_mu_.assert_held();
      return stopping_ || !pending_.empty();
    });
    if (stopping_) return;
    platform::DeviceNotification n = std::move(pending_.front());
    pending_.pop_front();
    // Set before the lock is first released, so drain_notifications() and unsubscribe() see the
    // popped notification as in progress even during the configured delay.
    delivering_ = true;
    if (cfg_.notify_delay_ms != 0) {
      // Sleeping without the lock lets notify() go on queueing; stop() may have to wait out the
      // delay.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.notify_delay_ms));
      lock.lock();
    }
    // Handlers run unlocked and may change subs_, so ids are copied instead of keeping an
    // iterator. With subscribers 1 and 2, if handler 1 removes 2 and adds 3, neither 2 nor 3 gets
    // this notification.
    std::vector<uint64_t> ids;
    for (const auto& [id, h] : subs_) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = subs_.find(id);
      if (it == subs_.end()) continue;  // unsubscribed by an earlier handler of this notification
      // A copy is called because the map entry may be erased while the handler runs.
      platform::NotificationHandler h = it->second;
      lock.unlock();
      h(n);
      lock.lock();
    }
    delivering_ = false;
    sub_cv_.notify_all();
  }
}

void Machine::notify_driver_event(uint32_t code, const std::string& nqn) {
  log()->info("machine: driver event {} nqn {}", code, nqn);
  notify(driver_event(code, nqn));
}

void Machine::notify_disk(bool arrival, const std::string& disk_path) {
  // A drive without a disk path, such as a controller under the outside driver, has no disk
  // interface to announce.
  if (disk_path.empty()) return;
  platform::DeviceNotification n;
  n.event_type = arrival ? platform::kDbtDeviceArrival : platform::kDbtDeviceRemoveComplete;
  n.device_type = platform::kDbtDevtypDeviceInterface;
  n.class_guid = platform::kDiskInterfaceClass;
  n.name = widen(disk_path);
  log()->info("machine: disk {} {}", arrival ? "arrival" : "removal", disk_path);
  notify(n);
}

void Machine::notify_power(uint32_t pbt) {
  platform::DeviceNotification n;
  n.power = true;
  n.event_type = pbt;
  notify(n);
}

// ---- control device ---------------------------------------------------------------------------------------

std::vector<ControlInterfaceState> Machine::control_interfaces() const {
  platform::MutexLock lock(mu_);
  return interfaces_;
}

void Machine::set_control_interfaces(std::vector<ControlInterfaceState> list) {
  platform::MutexLock lock(mu_);
  interfaces_ = std::move(list);
}

uint32_t Machine::open_control(const std::string& path) const {
  platform::MutexLock lock(mu_);
  for (const auto& i : interfaces_) {
    if (i.path != path) continue;
    // The first entry with this path decides. An interface that is inactive or not openable gives
    // access denied, while an unlisted path gives not found.
    return i.openable && i.active ? 0u : uint32_t(platform::kErrAccessDenied);
  }
  return platform::kErrFileNotFound;
}

// Grants the control device to one process at a time and counts its handles. If process 100 claims
// twice, process 200 waits until two releases have come or its limit passes, and then gets a busy
// error. Owner 0 means free, so it must not be passed as a process.
uint32_t Machine::claim_control(int64_t owner, std::chrono::milliseconds limit) {
  platform::MutexLock lock(mu_);
  if (!owner_cv_.wait_for(lock.native(), limit, [&] {
    mu_.assert_held();
    return control_owner_ == 0 || control_owner_ == owner;
  })) {
    log()->warn("control device refused to process {}: process {} holds it", owner, control_owner_);
    return platform::kErrBusy;
  }
  if (control_owner_ == 0) log()->info("control device granted to process {}", owner);
  control_owner_ = owner;
  ++control_handles_;
  return 0;
}

void Machine::release_control(int64_t owner) {
  platform::MutexLock lock(mu_);
  // The owner test comes first, so a release by another process leaves the count alone. The device
  // is freed when the holder's last handle goes.
  if (control_owner_ != owner || --control_handles_ > 0) return;
  log()->info("control device released by process {}", owner);
  control_owner_ = 0;
  control_handles_ = 0;
  owner_cv_.notify_all();
}

// Also true while nobody holds the device, so a process need not have claimed it first.
bool Machine::control_allowed(int64_t owner) const {
  platform::MutexLock lock(mu_);
  return control_owner_ == 0 || control_owner_ == owner;
}

platform::ControlReply Machine::control(uint32_t code, const void* in, uint32_t in_len, void* out,
                                        uint32_t out_len) {
  JournalEntry e;
  e.kind = "control";
  e.code = code;
  e.name = kdriver_code_name(code);
  e.in_len = in_len;
  e.out_len = out_len;
  // A service request carries the inner code in its first four bytes, so the journal names that
  // instead of the envelope; the recorded code remains the outer one. memcpy is used because the
  // buffer may be unaligned.
  if (code == IOCTL_MINIPORT_PROCESS_SERVICE_IRP && in && in_len >= 8) {
    uint32_t inner;
    std::memcpy(&inner, in, 4);
    e.kind = "service";
    e.name = kdriver_code_name(inner);
  }
  // The outer code is tried first, so a rule for the envelope takes precedence over one for the
  // request inside it.
  auto f = faults_.match_ioctl(code);
  // A rule may also name the request carried inside a service-request envelope.
  if (!f && code == IOCTL_MINIPORT_PROCESS_SERVICE_IRP && in && in_len >= 4) {
    uint32_t inner;
    std::memcpy(&inner, in, 4);
    f = faults_.match_ioctl(inner);
  }
  platform::ControlReply r;
  if (f) {
    // The delay applies to whatever action follows. A rule that neither fails nor blocks the
    // request merely slows it, and the driver then handles it normally.
    if (f->delay_ms) platform::clock().sleep_for(std::chrono::milliseconds(f->delay_ms));
    if (f->action == FaultAction::kNeverComplete) {
      e.detail = "fault: never completes";
      // Journaled before the wait, so the request is visible while it hangs. It ends when stop()
      // sets stopping_, and then answers that the device is not connected.
      journal_.add(e);
      platform::MutexLock lock(sub_mu_);
      sub_cv_.wait(lock.native(), [&] {
        sub_mu_.assert_held();
        return stopping_;
      });
      r.error = platform::kErrDeviceNotConnected;
      r.pending = true;
      return r;
    }
    if (f->action == FaultAction::kError) {
      r.error = f->error;
      r.pending = f->pending;
      e.error = r.error;
      e.detail = "fault: " + fault_rule_text(*f);
      journal_.add(e);
      return r;
    }
  }
  r = kdriver_->handle(code, static_cast<const uint8_t*>(in), in_len, static_cast<uint8_t*>(out), out_len, e.detail);
  // With a rule that let the request through, the driver has done the work and the reply is only
  // marked as pending.
  if (f && f->pending) r.pending = true;
  e.error = r.error;
  if (r.error) log()->warn("machine: {} ({:#x}) answered error {} {}", e.name, code, r.error, e.detail);
  journal_.add(std::move(e));
  return r;
}

// ---- operator console -----------------------------------------------------------------------------------

namespace {

json drive_json(const DriveInfo& d) {
  return {{"name", d.name},         {"kind", d.kind},           {"id", d.id},
          {"model", d.model},       {"serial", d.serial},       {"capacity", d.capacity},
          {"block_size", d.block_size}, {"state", to_string(d.state)}, {"driver", d.driver},
          {"kernel_id", d.kernel_id}, {"slow_ms", d.slow_ms},    {"image", d.image},
          {"disk_path", d.disk_path}, {"pdo_name", d.pdo_name},  {"boot", d.boot}};
}

json fail_json(const std::string& msg) { return {{"ok", false}, {"error", msg}}; }

}  // namespace

json Machine::io_counters_json(bool reset) {
  std::vector<std::pair<std::string, std::shared_ptr<NvmeController>>> ctrls;
  {
    platform::MutexLock lock(mu_);
    for (const auto& r : drives_) {
      if (r.ctrl) ctrls.emplace_back(r.info.name, r.ctrl);
    }
  }
  json arr = json::array();
  for (const auto& [name, ctrl] : ctrls) {
    // Counters are read, and reset if asked, one controller at a time without mu_, so the figures
    // are not a single instant across drives. Byte totals become blocks by the shift: 1048576
    // bytes with a shift of 12 are 256 blocks.
    const NvmeStats c = ctrl->counters(reset);
    const uint32_t shift = ctrl->lba_shift();
    arr.push_back({{"name", name},
                   {"block_size", ctrl->config().block_size},
                   {"reads", c.reads},
                   {"blocks_read", c.bytes_read >> shift},
                   {"blocks_discarded", c.bytes_discarded >> shift},
                   {"writes", c.writes},
                   {"blocks_written", c.bytes_written >> shift},
                   {"flushes", c.flushes},
                   {"deallocates", c.deallocs},
                   {"errors", c.errors}});
  }
  return {{"ok", true}, {"drives", arr}};
}

json Machine::handle_ctl(const json& req) {
  // The device services of another process's platform layer (platform/machine_client.h).
  json dev_answer;
  // Comes before the cmd check because a device service request need not have the form of a
  // console command.
  if (devtree_ && serve_device_request(*devtree_, req, dev_answer)) return dev_answer;
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return fail_json("malformed request");
  std::string cmd = req["cmd"];
  // A missing or non-text field becomes an empty string, which the command then rejects as an
  // unknown name or value.
  auto str = [&](const char* k) { return req.contains(k) && req[k].is_string() ? req[k].get<std::string>() : ""; };
  std::string error;
  try {
    if (cmd == "list") {
      json arr = json::array();
      for (const auto& d : drives()) arr.push_back(drive_json(d));
      return {{"ok", true}, {"drives", arr}};
    }
    if (cmd == "stats") {
      if (req.contains("reset") && !req["reset"].is_boolean()) return fail_json("stats: reset must be true or false");
      return io_counters_json(req.value("reset", false));
    }
    if (cmd == "plug" || cmd == "unplug" || cmd == "fail") {
      std::string name = str("name");
      int rc = cmd == "plug" ? plug(name, error) : cmd == "unplug" ? unplug(name, error) : fail(name, error);
      return rc == 0 ? json{{"ok", true}} : fail_json(error);
    }
    if (cmd == "slow") {
      // The range is checked as a signed 64-bit number before the conversion below; -1 would
      // otherwise turn into 4294967295 ms.
      if (!req.contains("ms") || !req["ms"].is_number_integer() || req["ms"].get<int64_t>() < 0 ||
          req["ms"].get<int64_t>() > 3600000) {
        return fail_json("slow needs ms (0..3600000)");
      }
      int rc = slow(str("name"), req["ms"].get<uint32_t>(), error);
      return rc == 0 ? json{{"ok", true}} : fail_json(error);
    }
    if (cmd == "bind") {
      int rc = bind_driver(str("name"), str("driver"), error);
      return rc == 0 ? json{{"ok", true}} : fail_json(error);
    }
    if (cmd == "fault_add") {
      FaultRule rule;
      if (!parse_fault_rule(str("rule"), rule, error)) return fail_json(error);
      uint64_t id = faults_.add(rule);
      return {{"ok", true}, {"id", id}};
    }
    if (cmd == "fault_clear") {
      faults_.clear();
      return {{"ok", true}};
    }
    if (cmd == "fault_list") {
      json arr = json::array();
      for (const auto& r : faults_.rules()) arr.push_back(fault_rule_json(r));
      return {{"ok", true}, {"rules", arr}};
    }
    if (cmd == "journal") {
      json arr = json::array();
      for (const auto& e : journal_.entries()) arr.push_back(journal_entry_json(e));
      return {{"ok", true}, {"journal", arr}};
    }
    if (cmd == "led") return led_panel_json(devtree_->leds());
    if (cmd == "bmc") return bmc_json(devtree_->bmc());
    if (cmd == "event") {
      auto ctrl = nvme(str("name"));
      if (!ctrl || !req.contains("code") || !req["code"].is_number_integer() || req["code"].get<int64_t>() < 0) {
        return fail_json("event needs an NVMe drive name and a code");
      }
      notify_driver_event(req["code"].get<uint32_t>(), ctrl->config().nqn);
      return {{"ok", true}};
    }
    if (cmd == "sed_provision" || cmd == "sed_lock" || cmd == "sed_status") {
      return sed_ctl(cmd, str("name"), str("pin"));
    }
    if (cmd == "power") {
      std::string ev = str("event");
      if (ev != "suspend" && ev != "resume") return fail_json("power event must be suspend or resume");
      notify_power(ev == "suspend" ? platform::kPbtApmSuspend : platform::kPbtApmResumeSuspend);
      return {{"ok", true}};
    }
    json out;
    if (serve_device_request(*devtree_, req, out)) return out;  // the device tree of another process
    std::function<bool(const json&, json&)> ext;
    {
      platform::MutexLock lock(mu_);
      // The extension is copied under mu_ and called after the lock is released, so it may use
      // machine methods that take mu_.
      ext = ctl_extension_;
    }
    if (ext && ext(req, out)) return out;
    // Matches commands that begin with this prefix. One the port does not know falls through to
    // the unknown-command answer.
    if (cmd.rfind("lun_", 0) == 0) {
      auto v = virtual_disks();
      if (!v) return fail_json("the virtual-disk miniport is not loaded");
      if (v->handle_ctl(req, out)) return out;
    }
  } catch (const json::exception& e) {
    return fail_json(std::string("malformed request: ") + e.what());
  }
  return fail_json("unknown command " + cmd);
}

json Machine::lun_io(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, const uint8_t* data,
                     size_t len, std::vector<uint8_t>& read_data) {
  auto v = virtual_disks();
  if (!v) return fail_json("the virtual-disk miniport is not loaded");
  return v->io(write, target, lun, lba, count, data, len, read_data);
}

json Machine::lend_lun_buffer(uint8_t** buf) {
  *buf = nullptr;
  auto v = virtual_disks();
  if (!v) return fail_json("the virtual-disk miniport is not loaded");
  // Lending needs the memory mapped as one piece, because the buffer is described to the borrower
  // as an offset into the memory file. With the mapping at 0x10000000 and the buffer at 0x10200000
  // the offset is 2097152.
  uint8_t* whole = pm_->whole();
  uint8_t* b = whole ? v->lend_buffer() : nullptr;
  if (b == nullptr) return fail_json("no request buffer can be lent now");
  *buf = b;
  return {{"ok", true},
          {"path", std::filesystem::absolute(pm_->path()).string()},
          {"offset", static_cast<uint64_t>(b - whole)},
          {"bytes", v->buffer_bytes()}};
}

void Machine::return_lun_buffer(uint8_t* buf) {
  // Null is accepted, since a connection may never have borrowed a buffer or may have lost it to
  // an unfinished request.
  if (buf == nullptr) return;
  if (auto v = virtual_disks()) v->return_buffer(buf);
}

json Machine::lun_io_in_place(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, uint8_t** buf) {
  auto v = virtual_disks();
  if (!v) return fail_json("the virtual-disk miniport is not loaded");
  if (*buf == nullptr) return fail_json("this connection has no request buffer");
  bool held = false;
  json answer = v->io_in_place(write, target, lun, lba, count, *buf, &held);
  // The request still holds the buffer, so it is retired rather than reused. Clearing the caller's
  // pointer keeps return_lun_buffer() from giving it back, and the next call reports that there is
  // no buffer.
  if (held) {
    v->retire_buffer(*buf);
    *buf = nullptr;
  }
  return answer;
}

void Machine::abandon_lun_io() {
  if (auto v = virtual_disks()) v->abandon_io();
}

// The self-encrypting-drive commands. The password arrives already derived (pin, hex) and is never
// shown back.
json Machine::sed_ctl(const std::string& cmd, const std::string& name, const std::string& pin_hex) {
  auto t = tper(name);
  if (!t) return fail_json(nvme(name) ? name + " is not a self-encrypting drive" : "no NVMe drive named " + name);
  std::string error;
  if (cmd == "sed_provision") {
    auto nibble = [](char c) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::vector<uint8_t> pin;
    for (size_t i = 0; i + 1 < pin_hex.size(); i += 2) {
      int hi = nibble(pin_hex[i]), lo = nibble(pin_hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      pin.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // Catches odd lengths and bad digits together: "a1f" yields one byte and 2 is not 3, while
    // "a1zz" stops after one byte and 2 is not 4. An empty string passes the length test, hence
    // the second check.
    if (pin.size() * 2 != pin_hex.size() || pin.empty()) return fail_json("sed_provision needs the derived password as hex");
    if (!t->provision(pin, error)) return fail_json(error);
    log()->info("machine: {} password set", name);
    return {{"ok", true}};
  }
  if (cmd == "sed_lock") {
    if (!t->lock(error)) return fail_json(name + ": " + error);
    log()->info("machine: {} locked", name);
    return {{"ok", true}};
  }
  TperState st = t->state();
  return {{"ok", true},
          {"name", name},
          {"provisioned", st.provisioned},
          {"locked", st.read_locked || st.write_locked},
          {"read_locked", st.read_locked},
          {"write_locked", st.write_locked},
          {"session_open", st.session_open}};
}

void Machine::set_ctl_extension(std::function<bool(const json&, json&)> ext) {
  // A request that has already copied the old extension finishes with it. Setting an empty
  // function turns the extension off.
  platform::MutexLock lock(mu_);
  ctl_extension_ = std::move(ext);
}

}  // namespace vorla::sim
