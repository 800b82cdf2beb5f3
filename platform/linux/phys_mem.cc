// Linux implementation of the shared physical memory: a sparse file mapped with MAP_SHARED.
#include "platform/phys_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mutex.h"
#include "platform/sanitizer.h"

namespace vorla::platform {

namespace {

// Asked of the system once and kept. The rounding masks in map() rely on it being a power of two.
uint64_t page_size() {
  static const uint64_t ps = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return ps;
}

Mutex g_mu;
std::shared_ptr<PhysMem> g_installed GUARDED_BY(g_mu);
std::shared_ptr<PhysMem> g_opened GUARDED_BY(g_mu);

}  // namespace

std::string sim_dir() {
  const char* d = std::getenv("VORLA_SIM");
  return (d && *d) ? std::string(d) : std::string("/tmp/vorla_sim");
}

// Without create, size is ignored and the file's own length is used. On failure the result is
// null, error holds the reason and no descriptor stays open.
std::shared_ptr<PhysMem> PhysMem::open(const std::string& path, uint64_t size, bool create, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  uint64_t have = static_cast<uint64_t>(st.st_size);
  // Resizing works both ways: a shorter file grows with zero bytes, and a longer one is cut to
  // size and loses its tail.
  if (create && have != size) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      error = "cannot size " + path + ": " + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    have = size;
  }
  // mmap refuses a zero length, so an empty file is turned away here.
  if (have == 0) {
    error = path + " is empty";
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<PhysMem> pm(new PhysMem());
  pm->path_ = path;
  pm->fd_ = fd;
  pm->size_ = have;
  return pm;
}

PhysMem::~PhysMem() {
  for (auto& [addr, m] : mappings_) {
    // Entries made under kOneViewPerRange have a null base because they lie inside whole_, which
    // is unmapped once below.
    if (m.base) munmap(m.base, m.len);
  }
  if (whole_) munmap(whole_, size_);
  if (fd_ >= 0) ::close(fd_);
}

bool PhysMem::contains(uint64_t phys, uint64_t len) const {
  if (phys < kPhysBase) return false;
  uint64_t off = phys - kPhysBase;
  // Subtracting instead of adding phys and len means a huge len cannot wrap round. With size
  // 0x1000 and offset 0xff0, len 0x10 passes and 0x11 fails.
  return off < size_ && len <= size_ - off;
}

// Maps the file on first use and keeps that view until the destructor, so pointers from host()
// stay valid as long as this object.
uint8_t* PhysMem::whole() {
  MutexLock lock(mu_);
  if (!whole_) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return nullptr;
    whole_ = static_cast<uint8_t*>(p);
  }
  return whole_;
}

uint8_t* PhysMem::host(uint64_t phys, uint64_t len) {
  if (!contains(phys, len)) return nullptr;
  uint8_t* w = whole();
  return w ? w + (phys - kPhysBase) : nullptr;
}

void* PhysMem::map(uint64_t phys, uint64_t len) {
  if (len == 0 || !contains(phys, len)) return nullptr;
  uint64_t off = phys - kPhysBase;
  if (kOneViewPerRange) {
    uint8_t* w = whole();
    if (!w) return nullptr;
    void* user = w + off;
    // Taken only now because whole() locks mu_ itself.
    MutexLock lock(mu_);
    // Mapping the same address again finds the existing entry and only raises refs, so two map()
    // calls need two unmap() calls.
    auto [it, fresh] = mappings_.try_emplace(user, Mapping{nullptr, len, 0});
    ++it->second.refs;
    return user;
  }
  // mmap needs a page-aligned offset, so the range is widened to whole pages. With 4096-byte
  // pages, offset 0x1234 and len 0x1000 give start 0x1000 and span 0x2000, and the caller gets the
  // base plus 0x234.
  uint64_t start = off & ~(page_size() - 1);
  uint64_t span = ((off + len + page_size() - 1) & ~(page_size() - 1)) - start;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (p == MAP_FAILED) return nullptr;
  void* user = static_cast<uint8_t*>(p) + (off - start);
  MutexLock lock(mu_);
  mappings_[user] = Mapping{p, span, 1};
  return user;
}

bool PhysMem::unmap(void* addr) {
  Mapping m{};
  {
    MutexLock lock(mu_);
    auto it = mappings_.find(addr);
    if (it == mappings_.end()) return false;
    m = it->second;
    // The entry goes before munmap runs. Otherwise another thread's map() could be given the freed
    // address and have its new entry erased here.
    if (--it->second.refs == 0) mappings_.erase(it);
  }
  if (m.base) munmap(m.base, m.len);
  return true;
}

std::shared_ptr<PhysMem> phys_mem() {
  MutexLock lock(g_mu);
  if (g_installed) return g_installed;
  std::string path = sim_dir() + "/physmem";
  // A changed VORLA_SIM opens the new file, while holders of the old object keep it alive. A
  // failed open leaves null, so the next call tries again.
  if (!g_opened || g_opened->path() != path) {
    std::string err;
    g_opened = PhysMem::open(path, 0, false, err);
  }
  return g_opened;
}

void set_phys_mem(std::shared_ptr<PhysMem> pm) {
  MutexLock lock(g_mu);
  // Null removes the override, and phys_mem() returns to the file under sim_dir().
  g_installed = std::move(pm);
}

}  // namespace vorla::platform
