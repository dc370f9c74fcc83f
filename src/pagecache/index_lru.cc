// Weighted LRU with an optional high-priority segment (midpoint insertion): new entries enter
// the low segment; a read moves an entry to the front of the high segment, whose oldest entries
// overflow to the front of the low one once the high segment passes its share. Victims come
// from the back of the low segment, then of the high one. With a share of 0 every read
// overflows at once, which is plain LRU.

#include "pagecache/index.h"

namespace zembrix_sdk::pagecache::detail {
namespace {

enum Segment : std::uint8_t { kLow, kHigh };

class LruEvictor final : public Evictor {
 public:
  explicit LruEvictor(std::uint64_t high_capacity) : high_capacity_(high_capacity) {}

  void on_admit(Node* n) override {
    n->queue = kLow;
    low_.push_front(n);
  }

  void on_access(Node* n) override {
    NodeList& from = list(n);
    if (high_capacity_ == 0 && from.front() == n) return;  // already the most recent
    from.erase(n);
    promote(n);
  }

  void on_replace(Node* n, std::uint64_t weight) override {
    list(n).erase(n);
    n->weight = weight;
    promote(n);
  }

  void on_remove(Node* n) override { list(n).erase(n); }

  Node* evict() override {
    NodeList& from = low_.empty() ? high_ : low_;
    Node* victim = from.back();
    if (victim != nullptr) from.erase(victim);
    return victim;
  }

  void reset() override {
    low_.reset();
    high_.reset();
  }

 private:
  NodeList& list(const Node* n) { return n->queue == kHigh ? high_ : low_; }

  void promote(Node* n) {
    if (high_capacity_ == 0) {
      n->queue = kLow;
      low_.push_front(n);
      return;
    }
    n->queue = kHigh;
    high_.push_front(n);
    high_.spill_to(low_, high_capacity_, kLow);
  }

  std::uint64_t high_capacity_;
  NodeList low_;
  NodeList high_;
};

}  // namespace

std::unique_ptr<Evictor> make_lru(const LruPolicy& policy, std::uint64_t capacity) {
  return std::make_unique<LruEvictor>(share(capacity, policy.high_priority_pool_ratio));
}

}  // namespace zembrix_sdk::pagecache::detail
