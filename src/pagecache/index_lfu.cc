// Weighted window TinyLFU: an LRU window in front of a segmented LRU main area (probation and
// protected), with a frequency sketch deciding which of the window's oldest entry and main's
// next victim stays when both do not fit.

#include "pagecache/index.h"

namespace zembrix_sdk::pagecache::detail {
namespace {

enum Segment : std::uint8_t { kWindow, kProbation, kProtected };

class LfuEvictor final : public Evictor {
 public:
  LfuEvictor(const LfuPolicy& policy, std::uint64_t capacity)
      : window_capacity_(share(capacity, policy.window_capacity_ratio)),
        main_capacity_(capacity - window_capacity_),
        protected_capacity_(share(main_capacity_, policy.protected_capacity_ratio)),
        sketch_(policy.sketch_error, policy.sketch_confidence) {}

  void on_admit(Node* n) override {
    sketch_.increment(n->hash);
    n->queue = kWindow;
    window_.push_front(n);
  }

  void on_access(Node* n) override {
    sketch_.increment(n->hash);
    list(n).erase(n);
    requeue(n);
  }

  void on_miss(std::uint64_t hash) override { sketch_.increment(hash); }

  void on_replace(Node* n, std::uint64_t weight) override {
    sketch_.increment(n->hash);
    list(n).erase(n);
    n->weight = weight;
    requeue(n);
  }

  void on_remove(Node* n) override { list(n).erase(n); }

  Node* evict() override {
    for (;;) {
      Node* candidate = window_.weight() > window_capacity_ ? window_.back() : nullptr;
      if (candidate == nullptr) {
        NodeList& from = !probation_.empty() ? probation_ : !protected_.empty() ? protected_ : window_;
        Node* victim = from.back();
        if (victim != nullptr) from.erase(victim);
        return victim;
      }
      Node* victim = !probation_.empty() ? probation_.back() : protected_.back();
      const std::uint64_t main_weight = probation_.weight() + protected_.weight();
      if (victim == nullptr || main_weight + candidate->weight <= main_capacity_) {
        window_.erase(candidate);
        candidate->queue = kProbation;
        probation_.push_front(candidate);
        continue;
      }
      // Ties go against the candidate: a newcomer must be seen more often than what it displaces.
      Node* loser = sketch_.estimate(candidate->hash) > sketch_.estimate(victim->hash) ? victim : candidate;
      list(loser).erase(loser);
      return loser;
    }
  }

  void reset() override {
    window_.reset();
    probation_.reset();
    protected_.reset();
    sketch_.reset();
  }

 private:
  NodeList& list(const Node* n) {
    switch (n->queue) {
      case kWindow:
        return window_;
      case kProbation:
        return probation_;
      default:
        return protected_;
    }
  }

  // Puts an accessed entry (unlinked) back: the window keeps its own, main entries become
  // protected, pushing protected's oldest back to probation beyond its share.
  void requeue(Node* n) {
    if (n->queue == kWindow) {
      window_.push_front(n);
      return;
    }
    n->queue = kProtected;
    protected_.push_front(n);
    protected_.spill_to(probation_, protected_capacity_, kProbation);
  }

  std::uint64_t window_capacity_;
  std::uint64_t main_capacity_;
  std::uint64_t protected_capacity_;
  FrequencySketch sketch_;
  NodeList window_;
  NodeList probation_;
  NodeList protected_;
};

}  // namespace

std::unique_ptr<Evictor> make_lfu(const LfuPolicy& policy, std::uint64_t capacity) {
  return std::make_unique<LfuEvictor>(policy, capacity);
}

}  // namespace zembrix_sdk::pagecache::detail
