// The memory that request bodies may take at once, process-wide: their text while it is
// read and the tree it is parsed into, until the request is over.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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
  // The first bytes of every request (text and tree together) are outside the budget, so
  // that a small body never waits: bounded by the connection slots (1000 x 64 KiB).
  static constexpr std::size_t kDefaultFreeRoom = 64 * 1024;
  // After a request that held this much, freed memory is handed back to the system.
  static constexpr std::size_t kDefaultGiveBackAfter = std::size_t{32} << 20;

  // The one budget of the process.
  static BodyBudget& process();

  // Test seam: a smaller capacity, a shorter wait or another share per address; takes
  // effect for later requests.
  void set_limits(std::size_t capacity, std::chrono::milliseconds wait,
                  std::size_t address_share = kDefaultAddressShare);
  // Test seam: the room each request holds outside the budget; for requests not yet begun.
  void set_free_room(std::size_t free_room);
  std::size_t capacity() const;
  std::size_t in_use() const;

  // A request's share, counted also against its client address; what it holds goes back
  // when it is destroyed, and then, for a large share, the allocator's free pages go back
  // to the system. Only its owner's thread calls its members.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget& budget, std::string address = {})
        : budget_(&budget), address_(std::move(address)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Takes n more bytes, waiting for room at most the budget's wait; room held by bodies of
    // other addresses that are still arriving may be taken for it (see arriving()), from an
    // address holding more than this one will once it gives back `replaced` of its share (a
    // text replaced by its tree). Throws HttpError 413 when the share could never fit in the
    // budget or its address's share, 503 when no room came in time or this lease's was taken.
    void grow(std::size_t n, std::size_t replaced = 0);
    // Counts a body's declared length against its address's share at once, waiting for the
    // share as grow does; the process budget still counts only what grow takes. The claim
    // ends at arrived(). Throws HttpError 413 when it could never fit, 503 after the wait.
    void claim(std::size_t total);
    // Gives back up to n bytes at once.
    void shrink(std::size_t n);
    std::size_t size() const { return size_; }

    // The body's text is arriving: until arrived(), a body of another address that finds no
    // room may take this lease's. cancel is then called once, on the taker's thread and
    // outside the budget's lock; it must end the reading of this body at once.
    void arriving(std::function<void()> cancel);
    // The text is whole and can no longer be taken. Throws HttpError 503 when it was taken.
    void arrived();

   private:
    friend class BodyBudget;
    std::size_t charge_of(std::size_t size) const { return size > free_ ? size - free_ : 0; }
    // What the lease counts against its address's share.
    std::size_t share() const { return std::max(charged_, claimed_); }
    void begin();

    BodyBudget* budget_ = nullptr;
    std::string address_;
    std::size_t size_ = 0;     // room held, the free room included
    std::size_t largest_ = 0;  // the most this share held at once
    std::size_t free_ = 0;     // the free room, fixed at the first grow
    bool begun_ = false;
    bool arriving_ = false;
    std::function<void()> cancel_;
    // Written under the budget's mutex only (charged_ and listed_ by the owner alone).
    std::size_t charged_ = 0;   // room counted in the budget: size_ beyond the free room
    std::size_t claimed_ = 0;   // the declared text beyond the free room, for the share
    bool listed_ = false;       // in the budget's arriving_
    bool taken_ = false;        // its room was taken for another body
    int cancels_running_ = 0;   // a taker is calling cancel_ outside the lock
  };

  // Hands the allocator's free pages back to the system (malloc_trim with glibc); the
  // default give-back.
  static void hand_back_free_memory();
  // Test seam: what is called after a share of at least `after` bytes is given back.
  void set_give_back(std::size_t after, std::function<void()> give_back);

 private:
  BodyBudget();
  void release(Lease& lease, std::size_t n);
  // With the lock held: sets the lease's charged and claimed room and the totals with them.
  void settle(Lease& lease, std::size_t charged, std::size_t claimed);
  std::size_t share_of(const std::string& address) const;  // lock held
  // With the lock held: marks as taken leases still arriving from addresses holding more
  // than `after`, until the room free or coming back covers need (none when it cannot);
  // gives them, for cancel_ outside the lock.
  std::vector<Lease*> take_room_for(const Lease& taker, std::size_t need, std::size_t after);

  std::atomic<std::size_t> free_room_{kDefaultFreeRoom};
  mutable std::mutex mutex_;  // guards every field below, and the leases' shared fields
  std::condition_variable room_;  // room came back, or a cancel is done
  std::size_t capacity_ = kDefaultCapacity;
  std::chrono::milliseconds wait_ = kDefaultWait;
  std::size_t address_share_ = kDefaultAddressShare;
  std::size_t in_use_ = 0;
  std::map<std::string, std::size_t> held_by_;  // room held per client address (none: 0)
  std::map<std::string, std::size_t> share_by_;  // room held or claimed per address (none: 0)
  std::set<Lease*> arriving_;  // leases holding room whose text is still arriving
  std::size_t give_back_after_ = kDefaultGiveBackAfter;
  std::function<void()> give_back_;
};

}  // namespace app::web
