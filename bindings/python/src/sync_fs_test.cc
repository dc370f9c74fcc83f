/*
 * Tests PyZembrix's three states on handles that are never dereferenced: open and then closed by
 * take_for_close, poisoned by an exception thrown inside locked, and owned by another process,
 * which is faked by giving a creator pid other than the current one. Each refused call is read
 * through error_text, which expects a RuntimeError and returns its message.
 */
#include "sync_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <optional>

namespace zembrix_py {
namespace {

// The handles are never dereferenced by the states below (no representation of an open client).
ClientHandles no_handles() { return {}; }

// When a value came back, this records a failure and returns an empty string, so the comparison
// that follows fails too instead of reading an absent error.
std::string error_text(const std::expected<ClientHandles, PendingError>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().builtin, PendingError::Builtin::RuntimeError);
  return r.error().message;
}

TEST(PyZembrixTest, CloseTakesTheHandlesOnceThenEveryMethodIsRefused) {
  PyZembrix client(no_handles(), getpid());
  EXPECT_TRUE(client.handle().has_value());
  auto first = client.take_for_close();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  auto second = client.take_for_close();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(error_text(client.handle()), "Zembrix is closed");
  EXPECT_EQ(client.repr(), "Zembrix(<closed>)");
}

TEST(PyZembrixTest, AFaultUnderTheLockPoisonsItForGood) {
  PyZembrix client(no_handles(), getpid());
  // The bad_alloc leaves locked while its Poisoner is still alive, so the uncaught-exception count
  // is above the count at entry and the flag is set.
  EXPECT_THROW(client.locked([](bool, std::optional<ClientHandles>&) -> int { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(error_text(client.handle()), "handle mutex poisoned");
  EXPECT_EQ(client.repr(), "Zembrix(<poisoned>)");
  // Close succeeds and closes nothing: the handles are still in place, only unreachable.
  auto closed = client.take_for_close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
  // locked still runs on a poisoned lock and passes the flag in, which lets the test see that the
  // handles were kept; only handle and take_for_close refuse them.
  EXPECT_TRUE(client.locked([](bool, std::optional<ClientHandles>& h) { return h.has_value(); }));
  EXPECT_EQ(client.repr(), "Zembrix(<poisoned>)");
}

TEST(PyZembrixTest, AnotherProcessIsRefusedAndTheClientStaysOpen) {
  // Any pid other than getpid() makes the client look as if it was created elsewhere, so the fork
  // path is taken without forking.
  pid_t creator = getpid() + 1;
  PyZembrix client(no_handles(), creator);
  EXPECT_EQ(error_text(client.handle()), fork_refusal_text(creator, getpid()));
  auto closed = client.take_for_close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, fork_close_refusal_text(creator, getpid()));
  EXPECT_TRUE(client.locked([](bool, std::optional<ClientHandles>& h) { return h.has_value(); }));
  EXPECT_EQ(
      fork_refusal_text(12, 34),
      "Zembrix cannot be used after fork (created in pid=12, now in pid=34); reconnect in the child process");
  EXPECT_EQ(fork_close_refusal_text(12, 34),
            "Zembrix cannot be used after fork (created in pid=12, now in pid=34)");
}

}  // namespace
}  // namespace zembrix_py
