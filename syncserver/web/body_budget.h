// The memory that request bodies may take at once, process-wide: their text while it is
// read and the tree it is parsed into, until the request is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace app::web {

class BodyBudget {
 public:
  // Room for 512 MiB of bodies and their trees: with the server's other needs it keeps a
  // burst of the largest bodies under 1 GiB. A body waits up to 10 s for room.
  static constexpr std::size_t kDefaultCapacity = std::size_t{512} << 20;
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  // What the requests of one client address may hold at once, so that one client (a body
  // sent whole and then trickled, say) cannot take the room of every other.
  static constexpr std::size_t kDefaultAddressShare = kDefaultCapacity / 2;
  // After a request that held this much, freed memory is handed back to the system.
  static constexpr std::size_t kDefaultGiveBackAfter = std::size_t{32} << 20;

  // The one budget of the process.
  static BodyBudget& process();

  // Test seam: a smaller capacity, a shorter wait or another share per address; takes
  // effect for later requests.
  void set_limits(std::size_t capacity, std::chrono::milliseconds wait,
                  std::size_t address_share = kDefaultAddressShare);
  std::size_t capacity() const;
  std::size_t in_use() const;

  // A request's share, counted also against its client address; what it holds goes back
  // when it is destroyed, and then, for a large share, the allocator's free pages go back
  // to the system.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget& budget, std::string address = {})
        : budget_(&budget), address_(std::move(address)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Takes n more bytes, waiting for room at most the budget's wait. Throws HttpError 413
    // when the share would be larger than the whole budget or its address's share, 503 when
    // no room came in time.
    void grow(std::size_t n);
    // Gives back up to n bytes at once.
    void shrink(std::size_t n);
    std::size_t size() const { return size_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::string address_;
    std::size_t size_ = 0;
    std::size_t largest_ = 0;  // the most this share held at once
  };

  // Hands the allocator's free pages back to the system (malloc_trim with glibc); the
  // default give-back.
  static void hand_back_free_memory();
  // Test seam: what is called after a share of at least `after` bytes is given back.
  void set_give_back(std::size_t after, std::function<void()> give_back);

 private:
  BodyBudget();
  void release(const std::string& address, std::size_t n);

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable room_;
  std::size_t capacity_ = kDefaultCapacity;
  std::chrono::milliseconds wait_ = kDefaultWait;
  std::size_t address_share_ = kDefaultAddressShare;
  std::size_t in_use_ = 0;
  std::map<std::string, std::size_t> held_by_;  // room held per client address (none: 0)
  std::size_t give_back_after_ = kDefaultGiveBackAfter;
  std::function<void()> give_back_;
};

}  // namespace app::web
