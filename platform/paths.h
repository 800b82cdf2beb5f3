// Where the product's files live on this host. The system builds its file paths from the Program Files
// folder and Windows-style relative suffixes ("\Ostrana\conf\vorla.conf"); this layer answers the folder
// and turns the suffixes into host paths.
#pragma once

#include <string>
#include <string_view>

namespace vorla::platform {

// The default Program Files folder when the environment does not name one.
inline constexpr const char* kDefaultProgramFilesDir = "/opt/ProgramFiles";

// The Program Files folder: the environment variable ProgramFiles when set and not empty, else
// kDefaultProgramFilesDir. Read anew at every call (tests point it at a temporary folder). No trailing
// separator.
std::string program_files_dir();

// The host's path separator.
char path_separator();

// A Windows-style relative path ("\Ostrana\logs\") with every backslash replaced by the host separator.
std::string native_path(std::string_view windows_path);

}  // namespace vorla::platform
