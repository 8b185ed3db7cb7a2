/*
 * Sets each listed variable with env_set as the guard is built and unsets every listed name when
 * it is destroyed, so the values last only for the guard's scope.
 */
#pragma once
// Sets environment variables for one test and removes them afterwards.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/env.hpp"

namespace qov::test {

class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    std::string why;
    for (const auto& [name, value] : vars) {
      names_.push_back(name);
      env_set(name, value, why);
    }
  }
  ~EnvGuard() {
    std::string why;
    for (const auto& n : names_) env_unset(n.c_str(), why);
  }
  // Copying is deleted so that only one guard ever unsets the names.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::string> names_;
};

}  // namespace qov::test
