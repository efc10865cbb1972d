#include "body_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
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

std::size_t BodyBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void BodyBudget::release(const std::string& address, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= n;
    auto held = held_by_.find(address);
    if ((held->second -= n) == 0) held_by_.erase(held);
  }
  room_.notify_all();
}

void BodyBudget::Lease::grow(std::size_t n) {
  if (!budget_ || n == 0) return;
  BodyBudget& b = *budget_;
  {
    std::unique_lock lock(b.mutex_);
    const std::size_t most = std::min(b.capacity_, b.address_share_);
    if (n > most || size_ > most - n) throw HttpError::payload_too_large();
    const auto deadline = std::chrono::steady_clock::now() + b.wait_;
    // Only what this share adds must fit beside the others: it already holds size_.
    auto fits = [&] {
      auto held = b.held_by_.find(address_);
      const std::size_t by_address = held == b.held_by_.end() ? 0 : held->second;
      return b.in_use_ <= b.capacity_ - n && by_address <= b.address_share_ - n;
    };
    if (!b.room_.wait_until(lock, deadline, fits)) throw busy();
    b.in_use_ += n;
    b.held_by_[address_] += n;
  }
  size_ += n;
  if (size_ > largest_) largest_ = size_;
}

void BodyBudget::Lease::shrink(std::size_t n) {
  if (!budget_) return;
  n = std::min(n, size_);
  if (n == 0) return;
  size_ -= n;
  budget_->release(address_, n);
}

BodyBudget::Lease::~Lease() {
  // Most requests never take room: they touch nothing shared here.
  if (!budget_ || largest_ == 0) return;
  shrink(size_);
  std::function<void()> give_back;
  {
    std::lock_guard lock(budget_->mutex_);
    if (largest_ < budget_->give_back_after_) return;
    give_back = budget_->give_back_;
  }
  // The request's tree and text are freed by now; hand their pages back.
  if (give_back) give_back();
}

}  // namespace app::web
