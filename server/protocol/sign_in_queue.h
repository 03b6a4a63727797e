// SignInQueue: the threads that check passwords and recovery photos, apart from all other work.
//
// A password check costs a deliberately slow hash (Argon2, a sixth of a second here). Run on the
// pool that serves storage, a crowd of sign-ins would stall every signed-in client; run without
// a bound, a flood of them would queue work for hours. So sign-in checks get their own few
// threads and a short queue. Attempts from trusted addresses (where someone has signed in
// before) go ahead of strangers' and take a stranger's place when the queue is full; among each
// kind, the client address served longest ago goes first. A stranger finding the queue full is
// refused at once ("busy") unless an address with more attempts waiting gives up its latest one
// for it. An attempt whose connection closed while it waited is dropped unheard. So a crowd of
// strangers delays a user at a known place by the checks under way, and a new place by a check
// per crowding address, never by their backlog.
//
//   auto outcome = co_await queue.run(address, [c] { return c->is_closed(); }, check);
//   if (!outcome) refuse(outcome.error());     // Busy, Abandoned or Stopped
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/store/accounts.h"
#include "server/store/store_error.h"

namespace kelvo::server {

class SignInQueue {
 public:
  using Outcome = std::expected<SignIn, StoreError>;
  enum class Refusal { Busy, Abandoned, Stopped };
  using Result = std::expected<Outcome, Refusal>;

  SignInQueue(std::size_t threads, std::size_t capacity);
  ~SignInQueue();
  SignInQueue(const SignInQueue&) = delete;
  SignInQueue& operator=(const SignInQueue&) = delete;

  // run queues `check` for `address` and resumes the caller on `resume_on` with its outcome, or
  // with Busy (queue full), Abandoned (`abandoned()` was true when its turn came) or Stopped.
  // `abandoned` and `check` run on the queue's threads.
  asio::awaitable<Result> run(std::string address, bool trusted, std::function<bool()> abandoned,
                              std::function<Outcome()> check, asio::any_io_executor resume_on);

  // stop refuses what waits and what comes later, and waits for the checks under way.
  void stop();

  // waiting is how many checks wait for a thread (for tests and the log).
  std::size_t waiting() const;

 private:
  struct Job {
    std::function<bool()> abandoned;
    std::function<Outcome()> check;
    std::function<void(Result)> done;
  };

  // Waiting holds the jobs of one kind (trusted or not) by address.
  using Waiting = std::map<std::string, std::deque<Job>>;

  void submit(std::string address, bool trusted, Job job);
  void work();
  // make_room_for takes the job a full queue drops to admit one from `address`, if any does;
  // the lock is held.
  std::optional<Job> make_room_for(const std::string& address, bool trusted);
  // take_next picks the job of the address served longest ago, trusted ones first; the lock is held.
  Job take_next();
  Job take_from(Waiting& jobs);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::size_t waiting_ = 0;
  Waiting trusted_jobs_;
  Waiting jobs_;
  std::map<std::string, std::uint64_t> last_served_;  // a counter, not a time: only the order matters
  std::uint64_t served_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::server
