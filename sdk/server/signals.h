// Signals taken off the normal delivery path and handled on a thread of
// their own (sigwait), so that the handling may log and lock freely.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>

namespace sdk::server {

// Blocks the signals in the calling thread, and so in every thread it
// starts afterwards. Call it before any other thread exists.
void BlockSignals(std::initializer_list<int> signals);

class SignalWatcher {
 public:
  using Handler = std::function<void(int signal)>;

  // The signals must already be blocked (BlockSignals).
  SignalWatcher(std::initializer_list<int> signals, Handler handler);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t set_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The host's interrupts are not for us: the host stops its plugins itself.
// Each one is logged "plugin received interrupt signal, ignoring" with its
// "count".
class InterruptIgnorer {
 public:
  InterruptIgnorer();

 private:
  int count_ = 0;  // only touched by the watcher's thread
  SignalWatcher watcher_;
};

}  // namespace sdk::server
