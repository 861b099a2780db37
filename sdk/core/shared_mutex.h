// A reader-writer lock whose readers do not write a cache line other
// readers use.
//
// std::shared_mutex keeps one reader count: every lock_shared and
// unlock_shared of every thread writes the same cache line, so two threads
// that only read spend their time passing that line back and forth and go
// no faster than one. Here a reader announces itself in one of several reader
// slots, each on its own cache lines; a thread keeps the slot it was given
// for its whole life, and live threads are spread over the slots, so readers
// on different cores write different lines. What readers share, the writer
// flag, they only read, and it changes only when a writer comes.
//
// A reader increments its slot and then reads the writer flag; a writer sets
// the flag and then reads every slot. All four are sequentially consistent,
// so at least one side sees the other: either the reader sees the flag and
// backs out, or the writer sees the reader and waits for it to leave.
//
// Writers are preferred: once a writer has set its flag, no new reader gets
// in, so a steady stream of readers cannot keep it out. Writers take turns on
// a std::mutex. Both kinds of waiting block in the kernel (std::atomic::wait)
// after a short spin: a writer may hold the lock for as long as a login takes.
//
// Meets the standard SharedMutex requirements, so std::shared_lock and
// std::unique_lock work with it unchanged. Not recursive, in either mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace sdk {

namespace shared_mutex_detail {

// Enough slots that the threads of a busy process rarely share one; more
// threads than slots still work, they just share.
inline constexpr std::size_t kReaderSlots = 8;
// Two 64-byte lines: neighbouring lines are fetched in pairs on common x86
// parts, so a single line per slot would still be shared with the next one.
inline constexpr std::size_t kSlotAlign = 128;
inline constexpr unsigned kNoSlot = std::numeric_limits<unsigned>::max();

// How many live threads hold each slot index (the same index in every
// SharedMutex). Only touched when a thread takes its first read lock and
// when it exits.
inline std::atomic<std::uint32_t> slotUsers[kReaderSlots];

// The calling thread's slot; constant-initialised, so reading it costs no
// thread-local initialisation check on the read path.
inline thread_local unsigned threadSlot = kNoSlot;

struct SlotLease {
  unsigned slot;
  ~SlotLease() { slotUsers[slot].fetch_sub(1, std::memory_order_relaxed); }
};

// Gives the calling thread the slot fewest live threads hold. Two threads
// starting at once may pick the same one; that only costs speed.
[[gnu::noinline]] inline unsigned AssignSlot() noexcept {
  unsigned best = 0;
  std::uint32_t bestUsers = slotUsers[0].load(std::memory_order_relaxed);
  for (unsigned i = 1; i < kReaderSlots; ++i) {
    const std::uint32_t users = slotUsers[i].load(std::memory_order_relaxed);
    if (users < bestUsers) {
      best = i;
      bestUsers = users;
    }
  }
  slotUsers[best].fetch_add(1, std::memory_order_relaxed);
  // Hands the slot back when the thread exits.
  static thread_local SlotLease lease{best};
  threadSlot = best;
  return best;
}

inline unsigned ThreadSlot() noexcept {
  const unsigned slot = threadSlot;
  return slot != kNoSlot ? slot : AssignSlot();
}

}  // namespace shared_mutex_detail

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Exclusive (writer) side.
  void lock() {
    writers_.lock();
    writer_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      // Readers that came before the flag leave soon; readers that come
      // after it back out, and the last one out of a slot wakes us.
      for (std::uint32_t n; (n = slot.readers.load(std::memory_order_seq_cst)) != 0;) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }

  bool try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      if (slot.readers.load(std::memory_order_seq_cst) != 0) {
        // Readers that backed out meanwhile are waiting for the flag.
        releaseWriter();
        return false;
      }
    }
    return true;
  }

  void unlock() { releaseWriter(); }

  // Shared (reader) side.
  void lock_shared() {
    Slot& slot = slots_[shared_mutex_detail::ThreadSlot()];
    while (!enter(slot)) {
      // Sleeps until the writer has gone (the next writer may already have
      // set the flag again, then it sleeps on).
      writer_.wait(1, std::memory_order_seq_cst);
    }
  }

  bool try_lock_shared() { return enter(slots_[shared_mutex_detail::ThreadSlot()]); }

  void unlock_shared() { leave(slots_[shared_mutex_detail::ThreadSlot()]); }

 private:
  struct alignas(shared_mutex_detail::kSlotAlign) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  // Announces a reader in its slot; backs out if a writer is in or waiting.
  bool enter(Slot& slot) {
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return true;
    leave(slot);
    return false;
  }

  void leave(Slot& slot) {
    // A writer that set its flag before our decrement may be asleep waiting
    // for this slot to empty; one that sets it after reads the slot itself.
    if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writer_.load(std::memory_order_seq_cst) != 0) {
      slot.readers.notify_all();
    }
  }

  void releaseWriter() {
    writer_.store(0, std::memory_order_seq_cst);
    writer_.notify_all();
    writers_.unlock();
  }

  Slot slots_[shared_mutex_detail::kReaderSlots];
  // 1 while a writer holds the lock or waits for readers to leave; read by
  // every reader, written only by writers.
  alignas(shared_mutex_detail::kSlotAlign) std::atomic<std::uint32_t> writer_{0};
  std::mutex writers_;  // one writer at a time
};

}  // namespace sdk
