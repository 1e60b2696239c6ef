#include "util/thread_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>


namespace tarvex {

namespace {
// The pool whose task the current thread is running, if any.
thread_local const ThreadPool* t_current_pool = nullptr;
}  // namespace

size_t logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

ThreadPool::ThreadPool(size_t threads) : threads_(threads ? threads : 1) {
  try {
    workers_.reserve(threads_ - 1);
    for (size_t i = 0; i + 1 < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_work_.notify_all();
    for (auto& t : workers_) t.join();
    throw ThreadStartError(e.what());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_work_.notify_all();
  for (auto& t : workers_) t.join();
}

namespace {

// The locks of the process-wide pool accessors. A fork while another thread
// held one would hand the child a lock that no thread of it will ever
// release, and the child's first pool request would wait for ever; so the
// forking thread takes both locks around the fork, and each side releases
// them afterwards.
std::mutex g_global_mu;
std::mutex g_shared_mu;

void lock_for_fork() {
  g_global_mu.lock();
  g_shared_mu.lock();
}
void unlock_after_fork() {
  g_shared_mu.unlock();
  g_global_mu.unlock();
}
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

}  // namespace

ThreadPool& ThreadPool::global() {
  // A forked child inherits the pool object but none of its threads, so a
  // child gets a pool of its own; the parent's copy is left alone (joining
  // threads that do not exist in this process is impossible).
  static ThreadPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lk(g_global_mu);
  pid_t pid = ::getpid();
  if (!pool || owner != pid) {
    const size_t n = logical_processors();
    try {
      pool = new ThreadPool(n);
    } catch (const ThreadStartError& e) {
      pool = nullptr;
      throw ThreadStartError("start " + std::to_string(n) + " pool threads: " + e.what());
    }
    owner = pid;
  }
  return *pool;
}

namespace {
std::atomic<PoolWarning> g_pool_warning{nullptr};
}  // namespace

void set_pool_warning(PoolWarning warn) { g_pool_warning.store(warn); }

size_t bounded_threads(size_t requested) {
  const size_t procs = logical_processors();
  const size_t bound = procs > SIZE_MAX / 4 ? SIZE_MAX : 4 * procs;
  if (requested <= bound) return requested;
  if (PoolWarning warn = g_pool_warning.load())
    warn("num_workers=" + std::to_string(requested) + " is more than 4 threads per processor (" +
         std::to_string(procs) + " processors); using " + std::to_string(bound));
  return bound;
}

std::shared_ptr<ThreadPool> shared_pool(size_t threads, const char* what) {
  // Never destroyed at exit (threads may still be parked in it); a forked
  // child inherits the object but none of its threads, so it must not be
  // joined there either: the child builds its own and leaves the copy.
  static auto* kept = new std::shared_ptr<ThreadPool>();
  static pid_t owner = 0;
  if (!threads) threads = 1;
  static size_t kept_for = 0;  // the request the kept pool was built for
  std::lock_guard<std::mutex> lk(g_shared_mu);
  const pid_t pid = ::getpid();
  if (owner != pid && *kept) {
    new std::shared_ptr<ThreadPool>(std::move(*kept));  // the parent's: left alone
    kept->reset();
  }
  owner = pid;
  // Compared by request, so that a request above the bound is bounded (and
  // warned about) once, when its pool is built, not at every step.
  if (!*kept || kept_for != threads) {
    *kept = std::shared_ptr<ThreadPool>(build_pool(threads, what));
    kept_for = threads;
  }
  return *kept;
}

std::unique_ptr<ThreadPool> build_pool(size_t threads, const char* what) {
  threads = bounded_threads(threads);
  try {
    return std::make_unique<ThreadPool>(threads);
  } catch (const ThreadStartError& e) {
    throw ThreadStartError(std::string(what) + ": " + e.what());
  }
}

std::vector<Range> split_range(size_t n, size_t parts) {
  std::vector<Range> out;
  if (n == 0) return out;
  if (parts == 0) parts = 1;
  if (parts > n) parts = n;
  out.reserve(parts);
  size_t base = n / parts, extra = n % parts, at = 0;
  for (size_t i = 0; i < parts; ++i) {
    size_t len = base + (i < extra ? 1 : 0);
    out.push_back({at, at + len});
    at += len;
  }
  return out;
}

void ThreadPool::run_indices() {
  const ThreadPool* saved = t_current_pool;
  t_current_pool = this;
  std::unique_lock<std::mutex> lk(mu_);
  while (job_ && next_ < job_n_) {
    size_t i = next_++;
    const auto* job = job_;
    lk.unlock();
    try {
      (*job)(i);
    } catch (...) {
      lk.lock();
      if (!first_error_) first_error_ = std::current_exception();
      lk.unlock();
    }
    lk.lock();
    if (--pending_ == 0) cv_done_.notify_all();
  }
  t_current_pool = saved;
}

void ThreadPool::worker_loop() {
  size_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_work_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    run_indices();
  }
}

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  // A task of this pool that forks again runs its children inline: the
  // pool's threads may all be busy with the outer job.
  if (t_current_pool == this || threads_ == 1 || n == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::lock_guard<std::mutex> submit(submit_mu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    job_ = &fn;
    job_n_ = n;
    next_ = 0;
    pending_ = n;
    first_error_ = nullptr;
    ++generation_;
  }
  cv_work_.notify_all();
  run_indices();
  std::exception_ptr err;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_done_.wait(lk, [&] { return pending_ == 0; });
    job_ = nullptr;
    err = first_error_;
    first_error_ = nullptr;
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace tarvex
