#pragma once

// Makes gRPC (1.51, iomgr) report the next TCP connection attempts of this process as failed while
// they are still under way, as it does when errno changes between its non-blocking connect() and
// the check of it: gRPC registers the new socket (`grpc_fd_create`) in between, and whatever errno
// that leaves is taken for connect()'s. This file replaces `grpc_fd_create` for the whole test
// executable (gRPC calls it through the dynamic linker, so the executable's definition wins) with
// one that calls gRPC's and, while armed, leaves ENOENT in errno after a client socket.
//
// Include it in exactly one source file of a test executable (it defines the function). The hook
// only acts on client sockets, so servers in the same process accept as usual.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

struct grpc_fd;

namespace zembrix_sdk::rpc::testing {

inline std::atomic<int> misreports_armed{0};
inline std::atomic<int> misreports_made{0};

// The next `count` connection attempts are misreported; `made` counts those that were.
inline void misreport_next_connects(int count) { misreports_armed.store(count); }
inline int misreported_connects() { return misreports_made.load(); }

}  // namespace zembrix_sdk::rpc::testing

grpc_fd* grpc_fd_create(int fd, const char* name, bool track_err) {
  using Create = grpc_fd* (*)(int, const char*, bool);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "_Z14grpc_fd_createiPKcb"));
  if (real == nullptr) std::abort();  // not gRPC's iomgr: the hook cannot work
  grpc_fd* made = real(fd, name, track_err);
  namespace t = zembrix_sdk::rpc::testing;
  if (name != nullptr && std::strncmp(name, "tcp-client:", 11) == 0) {
    int armed = t::misreports_armed.load();
    while (armed > 0 && !t::misreports_armed.compare_exchange_weak(armed, armed - 1)) {
    }
    if (armed > 0) {
      t::misreports_made.fetch_add(1);
      errno = ENOENT;
    }
  }
  return made;
}
