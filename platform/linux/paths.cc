// Linux answers for the product's folders: the Program Files folder comes from the environment.
#include "platform/paths.h"

#include <algorithm>
#include <cstdlib>

namespace vorla::platform {

std::string program_files_dir() {
  const char* env = std::getenv("ProgramFiles");
  std::string dir = (env != nullptr && *env != '\0') ? env : kDefaultProgramFilesDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

char path_separator() { return '/'; }

std::string native_path(std::string_view windows_path) {
  std::string out(windows_path);
  std::replace(out.begin(), out.end(), '\\', path_separator());
  return out;
}

}  // namespace vorla::platform
