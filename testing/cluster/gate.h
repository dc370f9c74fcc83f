#pragma once

// A gate for `ScriptedReply::gate`, shared by the tests that hold a call of a test cluster server
// at a point of their choosing.

#include <chrono>
#include <functional>
#include <future>

namespace zembrix_sdk::testing {

// Holds one scripted call of a server on its server thread until the test lets it go. Let go at
// the latest when the gate is destroyed, so a failing test never leaves the server waiting. The
// gate must outlive the call it holds.
class Gate {
 public:
  ~Gate() { release(); }
  std::function<void()> hook() {
    return [this] {
      entered_.set_value();
      released_.wait();
    };
  }
  bool wait_entered() {
    return entered_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() {
    if (!released_set_) released_promise_.set_value();
    released_set_ = true;
  }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> released_promise_;
  std::shared_future<void> released_ = released_promise_.get_future().share();
  bool released_set_ = false;
};

}  // namespace zembrix_sdk::testing
