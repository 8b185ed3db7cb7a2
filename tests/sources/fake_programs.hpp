#pragma once
// A temporary folder of small shell scripts that stand in for external
// programs (pactl, wpctl, pw-loopback), put in front of PATH for one test
// and taken away with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/env.hpp"

namespace qov::test {

class FakePrograms {
 public:
  // `keep_system_path`: false leaves only the folder on PATH (with `sh`
  // linked into it), so the real programs are out of reach.
  explicit FakePrograms(bool keep_system_path) {
    char tmpl[] = "/tmp/qov_fake_bin_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    old_path_ = env_get("PATH").value_or("");
    std::string reason;
    if (keep_system_path) {
      env_set("PATH", dir_ + ":" + old_path_, reason);
    } else {
      (void)::symlink("/bin/sh", (dir_ + "/sh").c_str());
      env_set("PATH", dir_, reason);
    }
  }
  ~FakePrograms() {
    std::string reason;
    env_set("PATH", old_path_, reason);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Writes an executable script `name` with the given body (after #!/bin/sh).
  void add(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Makes a system program reachable from the folder under its own name.
  void link(const std::string& name, const std::string& target) {
    (void)::symlink(target.c_str(), (dir_ + "/" + name).c_str());
  }
  const std::string& dir() const { return dir_; }
  bool exists(const std::string& name) const { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace qov::test
