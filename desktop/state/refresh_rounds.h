// RefreshRounds: merges the requests for a refresh of the listing into rounds that run one at a
// time.
//
// A request made while no round runs starts one. A request made while a round runs is covered by
// the next round, which every such request shares: however many arrive meanwhile, one more round
// runs, and it reads the listing after all of them. Each requester waits until the round that
// covers it has finished.
//
//   const RefreshRounds::Turn turn = rounds.ask();
//   if (turn.startsRunner) run();               // run: while (rounds.begin()) { refresh once; rounds.end(); }
//   co_await rounds.finished(turn.round);
//
// Single-threaded (the main thread); no locks. A waiter that is never resumed (its rounds object
// destroyed first) is abandoned with its frame, as the core bridge abandons the tasks of a
// destroyed owner.
#pragma once

#include <coroutine>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvo {

class RefreshRounds {
 public:
  // Turn is the round that covers a request, and whether the requester must start the runner.
  struct Turn {
    std::uint64_t round = 0;
    bool startsRunner = false;
  };

  // ask records a request: it is covered by the first round that starts after it.
  Turn ask();

  // begin starts the next round and returns true when one was asked for; otherwise the runner is
  // done (false), and the next request starts a new one.
  bool begin();

  // end marks the running round finished and resumes, in the order they asked, the requesters
  // it covers.
  void end();

  // Wait suspends a requester until its round has finished.
  class Wait {
   public:
    Wait(RefreshRounds& rounds, std::uint64_t round) : rounds_(rounds), round_(round) {}
    bool await_ready() const noexcept { return rounds_.finished_ >= round_; }
    void await_suspend(std::coroutine_handle<> waiting) { rounds_.waiting_.emplace_back(round_, waiting); }
    void await_resume() const noexcept {}

   private:
    RefreshRounds& rounds_;
    std::uint64_t round_;
  };

  // finished waits until `round` has finished (at once when it has).
  Wait finished(std::uint64_t round) { return Wait(*this, round); }

 private:
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t wanted_ = 0;  // the last round asked for
  bool running_ = false;      // a runner exists, from the request that started it until begin() says done
  std::vector<std::pair<std::uint64_t, std::coroutine_handle<>>> waiting_;
};

}  // namespace kelvo
