#pragma once
// Pieces shared by the runtime tests: a guard that proves every descriptor
// and thread a case made is gone when it ends, a receiver record that points
// at the loopback test receiver, and a count of the lines the log sink took.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "discovery/records.hpp"

namespace qov::test {

inline int count_dir_entries(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Counts /proc/self/fd and /proc/self/task when built and again when
// destroyed. Threads may take a moment to leave the task list after their
// join, so the end count is awaited for a short while.
class ResourceGuard {
 public:
  ResourceGuard() : fds_(count_fds()), tasks_(count_dir_entries("/proc/self/task")) {}
  ~ResourceGuard() {
    int fds = count_fds();
    int tasks = count_dir_entries("/proc/self/task");
    for (int i = 0; i < 200 && (fds != fds_ || tasks != tasks_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fds = count_fds();
      tasks = count_dir_entries("/proc/self/task");
    }
    EXPECT_EQ(fds, fds_) << "descriptors left open";
    EXPECT_EQ(tasks, tasks_) << "threads left running";
  }
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;

 private:
  // The directory handle itself is one entry while it is read.
  static int count_fds() { return count_dir_entries("/proc/self/fd") - 1; }
  int fds_;
  int tasks_;
};

inline AirRxDevice loopback_receiver(const std::vector<std::string>& addrs, uint16_t port) {
  AirRxDevice d;
  d.name = "Loopback";
  d.device_id = "5A:3C:71:0E:9B:D4";
  d.raop_id = "5A3C710E9BD4";
  d.addrs = addrs;
  d.raop_port = port;
  d.airplay_port = port;
  return d;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines the log sink takes while one exists (without their time stamp),
// from any thread.
class LoggedLines {
 public:
  LoggedLines() {
    std::string why;
    EXPECT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", why)) << why;
    {
      std::lock_guard lock(mu());
      lines().clear();
    }
    set_log_console_push(&keep);
  }
  ~LoggedLines() {
    set_log_console_push(nullptr);
    std::string why;
    EXPECT_TRUE(env_unset("QOZYGTK_GUI_VERBOSE_LOG", why)) << why;
  }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;

  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mu());
    return static_cast<std::size_t>(std::count(lines().begin(), lines().end(), line));
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void keep(const std::string* text, std::size_t n) {
    std::lock_guard lock(mu());
    for (std::size_t i = 0; i < n; ++i) lines().push_back(text[i].substr(0, text[i].find(" log_utc=")));
  }
};

}  // namespace qov::test
