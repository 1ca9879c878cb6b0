// Failures found on any thread of a concurrency test, kept for one report at
// the end: every one is counted, the first few are described.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace test_support {

class ThreadFailures {
public:
  explicit ThreadFailures(int described = 20) : described_(described) {}

  void add(const std::string &what) {
    if (count_.fetch_add(1, std::memory_order_relaxed) < described_) {
      std::lock_guard lock(mutex_);
      text_ += what + "\n";
    }
  }
  int count() const { return count_.load(std::memory_order_relaxed); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

private:
  const int described_;
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::string text_;
};

} // namespace test_support
