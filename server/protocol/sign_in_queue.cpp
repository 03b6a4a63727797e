/*
 * Runs sign-in checks on a fixed set of worker threads, with waiting jobs kept per address in two
 * maps, trusted and stranger, bounded by a shared count. A caller awaits run, which hands a job to
 * submit; submit admits it, evicting a stranger's latest job if the queue is full, or refuses it
 * at once. Workers take jobs through take_next, drop those whose connection was abandoned, and
 * report each result through the job's done callback, which resumes the caller on its own
 * executor. stop refuses all waiting jobs and joins the workers.
 */
#include "server/protocol/sign_in_queue.h"

#include <limits>

namespace kelvo::server {
namespace {

// MAX_REMEMBERED bounds the addresses whose last turn is remembered; past it, those with nothing
// waiting are forgotten (they then count as never served, which only helps them once).
constexpr std::size_t MAX_REMEMBERED = 10'000;

}  // namespace

// The workers start here and block in work until a job or stop arrives.
SignInQueue::SignInQueue(std::size_t threads, std::size_t capacity) : capacity_(capacity) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

SignInQueue::~SignInQueue() { stop(); }

asio::awaitable<SignInQueue::Result> SignInQueue::run(std::string address, bool trusted,
                                                      std::function<bool()> abandoned, std::function<Outcome()> check,
                                                      asio::any_io_executor resume_on) {
  auto initiate = [this, &address, trusted, &abandoned, &check, resume_on](auto handler) {
    // The awaiting coroutine's handler can only be moved; the job's callback must be copyable.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [shared, resume_on](Result result) {
      // Posting resumes the coroutine on its own executor rather than on the worker thread that
      // ran the check.
      asio::post(resume_on, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    };
    submit(std::move(address), trusted, Job{std::move(abandoned), std::move(check), std::move(done)});
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(initiate, asio::use_awaitable);
}

void SignInQueue::submit(std::string address, bool trusted, Job job) {
  std::optional<Job> dropped;
  bool admitted = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopped_;
    if (!stopped) {
      // A trusted newcomer can evict only strangers' jobs, so a queue full of trusted jobs still
      // refuses it as Busy.
      if (waiting_ >= capacity_) dropped = make_room_for(address, trusted);
      if (waiting_ < capacity_) {
        (trusted ? trusted_jobs_ : jobs_)[std::move(address)].push_back(std::move(job));
        ++waiting_;
        admitted = true;
        wake_.notify_one();
      }
    }
  }
  // Refusals are delivered after the lock is released.
  if (dropped) dropped->done(std::unexpected(Refusal::Busy));
  if (!admitted) job.done(std::unexpected(stopped ? Refusal::Stopped : Refusal::Busy));
}

std::optional<SignInQueue::Job> SignInQueue::make_room_for(const std::string& address, bool trusted) {
  // The stranger with the most attempts waiting gives up its latest: for any trusted newcomer,
  // and for a stranger that would then hold fewer than it. A crowd cannot keep a newcomer out.
  auto own = jobs_.find(address);
  const std::size_t newcomer_has = trusted || own == jobs_.end() ? 0 : own->second.size();
  auto largest = jobs_.end();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
    if (largest == jobs_.end() || it->second.size() > largest->second.size()) largest = it;
  if (largest == jobs_.end()) return std::nullopt;
  // Example: a stranger with 1 waiting meets a largest holder of 2; 2 <= 1 + 1, so it is refused.
  // Against a holder of 3, one job is evicted and both end with 2.
  if (!trusted && (largest->first == address || largest->second.size() <= newcomer_has + 1)) return std::nullopt;
  Job evicted = std::move(largest->second.back());
  largest->second.pop_back();
  if (largest->second.empty()) jobs_.erase(largest);
  --waiting_;
  return evicted;
}

SignInQueue::Job SignInQueue::take_next() { return take_from(trusted_jobs_.empty() ? jobs_ : trusted_jobs_); }

SignInQueue::Job SignInQueue::take_from(Waiting& jobs) {
  auto chosen = jobs.end();
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    auto served = last_served_.find(it->first);
    const std::uint64_t turn = served == last_served_.end() ? 0 : served->second;
    // Never-served addresses count as turn 0 and win; ties go to the first in map order.
    if (chosen == jobs.end() || turn < oldest) {
      chosen = it;
      oldest = turn;
    }
  }
  // Within one address, jobs run in arrival order; eviction takes from the other end.
  Job job = std::move(chosen->second.front());
  chosen->second.pop_front();
  --waiting_;
  if (last_served_.size() >= MAX_REMEMBERED)
    std::erase_if(last_served_, [this](const auto& entry) {
      return !jobs_.contains(entry.first) && !trusted_jobs_.contains(entry.first);
    });
  last_served_[chosen->first] = ++served_;
  if (chosen->second.empty()) jobs.erase(chosen);
  return job;
}

void SignInQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || waiting_ > 0; });
      // Only after stop does waiting_ reach 0 with the predicate true, so every worker exits.
      if (waiting_ == 0) return;  // stopped, nothing left
      job = take_next();
    }
    // This test runs outside the lock, just before the costly check.
    if (job.abandoned && job.abandoned()) {
      job.done(std::unexpected(Refusal::Abandoned));
      continue;
    }
    job.done(job.check());
  }
}

void SignInQueue::stop() {
  std::map<std::string, std::deque<Job>> refused;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    refused.swap(jobs_);
    for (auto& [address, jobs] : trusted_jobs_)
      for (Job& job : jobs) refused[address].push_back(std::move(job));
    trusted_jobs_.clear();
    // Zeroing the count lets every woken worker exit; a second call finds nothing to refuse or
    // join.
    waiting_ = 0;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& [address, jobs] : refused)
    for (Job& job : jobs) job.done(std::unexpected(Refusal::Stopped));
  // Joining waits for the checks already under way.
  for (std::thread& thread : threads) thread.join();
}

std::size_t SignInQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace kelvo::server
