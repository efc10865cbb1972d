#include "body_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <utility>

#include "response.h"

namespace app::web {

namespace {

HttpError busy() {
  return HttpError(Response::text(503, "Service Unavailable: too many large request bodies at once; try again later"));
}

}  // namespace

BodyBudget::BodyBudget() : give_back_(hand_back_free_memory) {}

void BodyBudget::hand_back_free_memory() {
#if defined(__GLIBC__)
  // Memory freed by connection threads stays in their arenas, which glibc trims only past
  // its trim threshold; a parsed body leaves hundreds of MiB there otherwise.
  malloc_trim(0);
#endif
}

BodyBudget& BodyBudget::process() {
  static BodyBudget budget;
  return budget;
}

void BodyBudget::set_limits(std::size_t capacity, std::chrono::milliseconds wait, std::size_t address_share) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  wait_ = wait;
  address_share_ = address_share;
}

void BodyBudget::set_give_back(std::size_t after, std::function<void()> give_back) {
  std::lock_guard lock(mutex_);
  give_back_after_ = after;
  give_back_ = std::move(give_back);
}

void BodyBudget::set_free_room(std::size_t free_room) { free_room_.store(free_room); }

std::size_t BodyBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void BodyBudget::settle(Lease& lease, std::size_t charged, std::size_t claimed) {
  auto move = [&](std::map<std::string, std::size_t>& by, std::size_t from, std::size_t to) {
    if (from == to) return;
    auto it = by.try_emplace(lease.address_, 0).first;
    if ((it->second = it->second - from + to) == 0) by.erase(it);
  };
  in_use_ = in_use_ - lease.charged_ + charged;
  move(held_by_, lease.charged_, charged);
  move(share_by_, lease.share(), std::max(charged, claimed));
  lease.charged_ = charged;
  lease.claimed_ = claimed;
}

void BodyBudget::release(Lease& lease, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    settle(lease, lease.charged_ - n, lease.claimed_);
  }
  room_.notify_all();
}

std::size_t BodyBudget::share_of(const std::string& address) const {
  auto it = share_by_.find(address);
  return it == share_by_.end() ? 0 : it->second;
}

std::vector<BodyBudget::Lease*> BodyBudget::take_room_for(const Lease& taker, std::size_t need, std::size_t after) {
  // Room already on its way back from bodies taken before counts first.
  std::size_t coming = capacity_ > in_use_ ? capacity_ - in_use_ : 0;
  std::map<std::string, std::size_t> held;  // per address, less what is coming back
  for (Lease* l : arriving_) {
    auto h = held_by_.find(l->address_);
    held.emplace(l->address_, h == held_by_.end() ? 0 : h->second);
  }
  for (Lease* l : arriving_) {
    if (!l->taken_) continue;
    coming += l->charged_;
    held[l->address_] -= l->charged_;
  }
  if (coming >= need) return {};
  // Only from addresses that hold more than the taker's will after it grows, the address
  // holding the most first and its largest body first, so that taking evens out.
  std::vector<Lease*> chosen;
  while (coming < need) {
    Lease* victim = nullptr;
    for (Lease* l : arriving_) {
      if (l->taken_ || l->charged_ == 0 || l->address_ == taker.address_ ||
          std::find(chosen.begin(), chosen.end(), l) != chosen.end())
        continue;
      const std::size_t h = held[l->address_];
      if (h <= after) continue;
      const std::size_t best = victim ? held[victim->address_] : 0;
      if (!victim || h > best || (h == best && l->charged_ > victim->charged_)) victim = l;
    }
    if (!victim) break;
    coming += victim->charged_;
    held[victim->address_] -= victim->charged_;
    chosen.push_back(victim);
  }
  // Bodies that would not make room enough are not ended for nothing.
  if (coming < need) return {};
  for (Lease* l : chosen) {
    l->taken_ = true;
    ++l->cancels_running_;
  }
  return chosen;
}

void BodyBudget::Lease::grow(std::size_t n, std::size_t replaced) {
  if (!budget_ || n == 0) return;
  BodyBudget& b = *budget_;
  begin();
  if (n > SIZE_MAX - size_) throw HttpError::payload_too_large();
  const std::size_t size = size_ + n;
  // Within the free room nothing shared is touched; charged_ > 0 whenever the lease is listed.
  if (const std::size_t need = charge_of(size) - charged_; need > 0) {
    std::unique_lock lock(b.mutex_);
    if (charge_of(size) > std::min(b.capacity_, b.address_share_)) throw HttpError::payload_too_large();
    const auto deadline = std::chrono::steady_clock::now() + b.wait_;
    for (;;) {
      if (taken_) throw busy();
      // Only what this share adds must fit beside the others: it already holds charged_, and
      // its address's share counts its claim as well.
      const std::size_t share_need = std::max(charged_ + need, claimed_) - share();
      const bool within_share = b.share_of(address_) + share_need <= b.address_share_;
      if (within_share && b.in_use_ + need <= b.capacity_) break;
      if (within_share) {
        auto held = b.held_by_.find(address_);
        const std::size_t by_address = held == b.held_by_.end() ? 0 : held->second;
        // What the address holds once the grown share has given back `replaced`.
        const std::size_t after = by_address - charged_ + charge_of(size - std::min(replaced, size));
        if (auto taken = b.take_room_for(*this, need, after); !taken.empty()) {
          lock.unlock();
          for (Lease* l : taken) l->cancel_();
          lock.lock();
          for (Lease* l : taken) --l->cancels_running_;
          b.room_.notify_all();
          continue;  // and wait for the taken room to be given back
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) throw busy();
      b.room_.wait_until(lock, deadline);
    }
    b.settle(*this, charged_ + need, claimed_);
    if (arriving_ && cancel_ && !listed_) {
      b.arriving_.insert(this);
      listed_ = true;
    }
  }
  size_ = size;
  if (size_ > largest_) largest_ = size_;
}

void BodyBudget::Lease::begin() {
  if (begun_) return;
  free_ = budget_->free_room_.load();
  begun_ = true;
}

void BodyBudget::Lease::claim(std::size_t total) {
  if (!budget_) return;
  BodyBudget& b = *budget_;
  begin();
  const std::size_t claim = charge_of(total);
  if (claim <= share()) return;
  std::unique_lock lock(b.mutex_);
  if (claim > std::min(b.capacity_, b.address_share_)) throw HttpError::payload_too_large();
  const auto deadline = std::chrono::steady_clock::now() + b.wait_;
  if (!b.room_.wait_until(lock, deadline,
                          [&] { return b.share_of(address_) + (claim - share()) <= b.address_share_; }))
    throw busy();
  b.settle(*this, charged_, claim);
}

void BodyBudget::Lease::shrink(std::size_t n) {
  if (!budget_) return;
  n = std::min(n, size_);
  if (n == 0) return;
  size_ -= n;
  if (const std::size_t back = charged_ - charge_of(size_); back > 0) budget_->release(*this, back);
}

void BodyBudget::Lease::arriving(std::function<void()> cancel) {
  // Takers call cancel_ outside the lock: it never changes while the lease is listed.
  if (listed_ || !budget_) return;
  cancel_ = std::move(cancel);
  arriving_ = true;
  if (charged_ > 0 && cancel_) {
    std::lock_guard lock(budget_->mutex_);
    budget_->arriving_.insert(this);
    listed_ = true;
  }
}

void BodyBudget::Lease::arrived() {
  arriving_ = false;
  if (!listed_ && claimed_ == 0) return;
  {
    std::lock_guard lock(budget_->mutex_);
    if (taken_) throw busy();  // stays listed: its room counts as coming back until it ends
    budget_->arriving_.erase(this);
    listed_ = false;
    budget_->settle(*this, charged_, 0);  // the claim is spent: what arrived is held
  }
  budget_->room_.notify_all();
}

BodyBudget::Lease::~Lease() {
  // Most requests hold only their free room: they touch nothing shared here.
  if (!budget_ || (share() == 0 && !listed_ && largest_ <= free_)) return;
  BodyBudget& b = *budget_;
  std::function<void()> give_back;
  {
    std::unique_lock lock(b.mutex_);
    b.settle(*this, 0, 0);
    if (listed_) {
      b.arriving_.erase(this);
      listed_ = false;
      // A taker may still be calling cancel_; it must not outlive this lease.
      b.room_.wait(lock, [this] { return cancels_running_ == 0; });
    }
    if (largest_ >= b.give_back_after_) give_back = b.give_back_;
  }
  b.room_.notify_all();
  // The request's tree and text are freed by now; hand their pages back.
  if (give_back) give_back();
}

}  // namespace app::web
