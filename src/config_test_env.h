#pragma once

// Test isolation for anything that reads the configuration sources. While a `ScopedConfigEnv`
// lives, every `ZEMBRIX_*` variable and USERPROFILE are unset, HOME points to a fresh temporary
// directory, the system-wide properties directory points to a directory that does not exist,
// and the working directory can be changed; the destructor restores all of it. So no test sees
// the developer's own environment, home directory or /etc.
//
// Not thread-safe (it changes the process environment): use it from the test's main thread
// while no other thread reads the environment.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "config.h"

extern char** environ;

namespace zembrix_sdk {

class ScopedConfigEnv {
 public:
  ScopedConfigEnv() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (name.starts_with("ZEMBRIX_")) saved_.emplace(name, std::string(entry.substr(eq + 1)));
    }
    for (const char* name : {"HOME", "USERPROFILE", "USER", "USERNAME"}) {
      const char* v = std::getenv(name);
      saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    for (const auto& [name, value] : saved_) {
      if (name != "USER" && name != "USERNAME") ::unsetenv(name.c_str());
    }
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zembrix-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    set_system_config_dir_for_testing(dir_ / "etc-zembrix");
    cwd_ = std::filesystem::current_path();
  }

  ~ScopedConfigEnv() {
    std::filesystem::current_path(cwd_);
    set_system_config_dir_for_testing(std::nullopt);
    for (char** e = environ; *e != nullptr;) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (name.starts_with("ZEMBRIX_")) {
        ::unsetenv(name.c_str());  // shifts environ; look at the same slot again
      } else {
        ++e;
      }
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ScopedConfigEnv(const ScopedConfigEnv&) = delete;
  ScopedConfigEnv& operator=(const ScopedConfigEnv&) = delete;

  // The temporary directory of this scope (HOME is its "home" subdirectory).
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  // Where the system-wide properties file would be for this scope.
  std::filesystem::path system_dir() const { return dir_ / "etc-zembrix"; }

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

  // Writes `content` to `path` (relative paths are under `dir()`), creating parent directories.
  std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    auto full = path.is_absolute() ? path : dir_ / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    return full;
  }

  void chdir(const std::filesystem::path& path) { std::filesystem::current_path(path); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path dir_;
  std::filesystem::path cwd_;
};

}  // namespace zembrix_sdk
