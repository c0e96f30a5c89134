#pragma once

#include <filesystem>
#include <string>

namespace halcyra {

// Facts about the user the shell runs as. Any thread.

// $HOME when set and absolute, else the passwd entry's home folder, else "/".
std::filesystem::path userHomeDirectory();
// The passwd entry's login name, else $USER, else the numeric uid.
std::string userLoginName();
// $TMPDIR when set and non-empty, else "/tmp" (GLib's rule).
std::filesystem::path userTemporaryDirectory();

}  // namespace halcyra
