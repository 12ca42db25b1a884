#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nexadel::http {

// Threads for work that may block (a tool call that runs a script, a file sent to
// a slow client), so that it never holds a connection thread. A thread is added
// when a task arrives and none is free, up to `max_threads`; beyond that tasks
// wait in order. Threads stay until the pool is destroyed.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  // Runs the tasks still queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nexadel::http
