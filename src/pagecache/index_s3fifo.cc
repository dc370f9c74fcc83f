// Weighted S3-FIFO: a small FIFO queue that filters one-time entries out quickly, a main FIFO
// queue with lazy reinsertion of entries read since they were last looked at, and a ghost queue
// of keys recently dropped from the small queue, which enter main directly when they return.

#include <algorithm>

#include "pagecache/index.h"

namespace zembrix_sdk::pagecache::detail {
namespace {

enum Queue : std::uint8_t { kSmall, kMain };

// Reads remembered per entry; more adds nothing to how long main keeps it.
constexpr std::uint8_t kMaxFreq = 3;

class S3FifoEvictor final : public Evictor {
 public:
  S3FifoEvictor(const S3FifoPolicy& policy, std::uint64_t capacity)
      : small_capacity_(share(capacity, policy.small_queue_capacity_ratio)),
        threshold_(policy.small_to_main_freq_threshold),
        ghost_(share(capacity, policy.ghost_queue_capacity_ratio)) {}

  void on_admit(Node* n) override {
    n->freq = 0;
    if (ghost_.take(n->hash)) {
      n->queue = kMain;
      main_.push_front(n);
    } else {
      n->queue = kSmall;
      small_.push_front(n);
    }
  }

  void on_access(Node* n) override { n->freq = std::min<std::uint8_t>(n->freq + 1, kMaxFreq); }

  void on_replace(Node* n, std::uint64_t weight) override {
    list(n).reweigh(n, weight);
    on_access(n);
  }

  void on_remove(Node* n) override { list(n).erase(n); }

  Node* evict() override {
    for (;;) {
      // The small queue keeps its newest entry even when that alone is over its share.
      const bool small_over = small_.weight() > small_capacity_ && small_.size() > 1;
      if (small_over || main_.empty()) {
        Node* oldest = small_.back();
        if (oldest == nullptr) return nullptr;
        small_.erase(oldest);
        if (oldest->freq >= threshold_) {
          oldest->queue = kMain;
          main_.push_front(oldest);
          continue;
        }
        ghost_.add(oldest->hash, oldest->weight);
        return oldest;
      }
      Node* oldest = main_.back();
      main_.erase(oldest);
      if (oldest->freq > 0) {
        --oldest->freq;
        main_.push_front(oldest);
        continue;
      }
      return oldest;
    }
  }

  void reset() override {
    small_.reset();
    main_.reset();
    ghost_.reset();
  }

 private:
  NodeList& list(const Node* n) { return n->queue == kSmall ? small_ : main_; }

  std::uint64_t small_capacity_;
  std::uint8_t threshold_;
  GhostQueue ghost_;
  NodeList small_;
  NodeList main_;
};

}  // namespace

std::unique_ptr<Evictor> make_s3fifo(const S3FifoPolicy& policy, std::uint64_t capacity) {
  return std::make_unique<S3FifoEvictor>(policy, capacity);
}

}  // namespace zembrix_sdk::pagecache::detail
