#pragma once

// The key- and value-free machinery behind `ShardedIndex` (index.h): the intrusive node every
// entry carries, the lists the policies keep, the frequency sketch and the eviction policies.
// Everything here runs under the lock of the one shard that owns it and is not thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zembrix_sdk::pagecache {

struct LruPolicy;
struct LfuPolicy;
struct S3FifoPolicy;

namespace detail {

// A 64-bit finaliser: spreads keys whose standard hash is the identity (integers) over all bits,
// so the shard choice, the sketch rows and the ghost queue see independent-looking values.
constexpr std::uint64_t mix_hash(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// `ratio` (in [0, 1]) of `capacity`, rounded down.
std::uint64_t share(std::uint64_t capacity, double ratio);

// The policy's view of one entry. The shard owns the entry (and so the node); a policy links
// and unlinks nodes but never frees them.
struct Node {
  Node* prev = nullptr;
  Node* next = nullptr;
  std::uint64_t hash = 0;
  std::uint64_t weight = 0;
  std::uint8_t queue = 0;  // which of the policy's lists holds the node
  std::uint8_t freq = 0;   // S3-FIFO's small access counter
};

// A doubly linked list of nodes with its total weight. Front is the most recent end.
class NodeList {
 public:
  NodeList() { head_.prev = head_.next = &head_; }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  bool empty() const { return head_.next == &head_; }
  std::uint64_t weight() const { return weight_; }
  std::size_t size() const { return size_; }
  Node* front() const { return empty() ? nullptr : head_.next; }
  Node* back() const { return empty() ? nullptr : head_.prev; }

  void push_front(Node* n) {
    n->prev = &head_;
    n->next = head_.next;
    head_.next->prev = n;
    head_.next = n;
    weight_ += n->weight;
    ++size_;
  }
  // `n` must be on this list.
  void erase(Node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = nullptr;
    weight_ -= n->weight;
    --size_;
  }
  // Changes the weight of a node that is on this list.
  void reweigh(Node* n, std::uint64_t weight) {
    weight_ = weight_ - n->weight + weight;
    n->weight = weight;
  }
  // Moves the oldest nodes to the front of `to`, marked `queue`, until this list weighs no more
  // than `capacity`: a bounded segment handing its overflow to the next one.
  void spill_to(NodeList& to, std::uint64_t capacity, std::uint8_t queue) {
    while (weight_ > capacity) {
      Node* oldest = back();
      erase(oldest);
      oldest->queue = queue;
      to.push_front(oldest);
    }
  }
  // Forgets every node without touching them (their owner frees them).
  void reset() {
    head_.prev = head_.next = &head_;
    weight_ = 0;
    size_ = 0;
  }

 private:
  Node head_;
  std::uint64_t weight_ = 0;
  std::size_t size_ = 0;
};

// A count-min sketch of small saturating counters with periodic halving, so that the estimate
// follows recent popularity rather than all history.
class FrequencySketch {
 public:
  // `error` is the tolerated over-count as a share of the increments seen since the last
  // halving, `confidence` the probability that an estimate is within it. Both must be in (0, 1).
  FrequencySketch(double error, double confidence);

  void increment(std::uint64_t hash);
  std::uint8_t estimate(std::uint64_t hash) const;
  void reset();

  std::size_t width() const { return width_; }
  std::size_t depth() const { return depth_; }

 private:
  std::size_t slot(std::uint64_t hash, std::size_t row) const;

  std::size_t width_;  // a power of two
  std::size_t depth_;
  std::vector<std::uint8_t> counters_;  // depth_ rows of width_ counters
  std::uint64_t additions_ = 0;
  std::uint64_t sample_size_;
};

// Keys that left a queue recently, remembered by hash and weight only, oldest first out once
// their total weight passes the capacity.
class GhostQueue {
 public:
  explicit GhostQueue(std::uint64_t capacity) : capacity_(capacity) {}
  void add(std::uint64_t hash, std::uint64_t weight);
  // True when `hash` was remembered; it is forgotten then.
  bool take(std::uint64_t hash);
  void reset();

 private:
  struct Ghost {
    std::uint64_t hash;
    std::uint64_t weight;
  };
  std::uint64_t capacity_;
  std::uint64_t weight_ = 0;
  std::list<Ghost> order_;  // front is the newest
  std::unordered_map<std::uint64_t, std::list<Ghost>::iterator> by_hash_;
};

// One shard's eviction policy. The shard tells it what happens to its entries and asks it for
// victims while it is over capacity.
class Evictor {
 public:
  virtual ~Evictor() = default;
  // A new entry (its weight set) enters.
  virtual void on_admit(Node* n) = 0;
  // A held entry was read.
  virtual void on_access(Node* n) = 0;
  // A read found nothing under a key with this hash.
  virtual void on_miss(std::uint64_t hash) {}
  // A held entry got a new value of weight `weight` (counts as an access).
  virtual void on_replace(Node* n, std::uint64_t weight) = 0;
  // A held entry leaves for another reason than eviction (removal).
  virtual void on_remove(Node* n) = 0;
  // Unlinks and returns the next entry to evict, or null when nothing is held. May move other
  // entries between its queues first.
  virtual Node* evict() = 0;
  // Forgets every entry and all history.
  virtual void reset() = 0;
};

std::unique_ptr<Evictor> make_lru(const LruPolicy& policy, std::uint64_t capacity);
std::unique_ptr<Evictor> make_lfu(const LfuPolicy& policy, std::uint64_t capacity);
std::unique_ptr<Evictor> make_s3fifo(const S3FifoPolicy& policy, std::uint64_t capacity);

}  // namespace detail
}  // namespace zembrix_sdk::pagecache
