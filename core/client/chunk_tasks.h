// run_chunk_tasks: the chunk tasks of one transfer, several at once, with one failure kept.
//
// Task i transfers the transfer's chunk i. The tasks start in index order; at most the granted
// parallelism run at once (never more than MAX_CHUNK_TASKS), and each holds one of the
// connection's chunk slots while it runs, so all the transfers of a connection together stay
// under that cap. Outcomes arrive in completion order; which failure the transfer reports depends
// on its kind:
//   - an upload keeps the first failure to happen and cancels every other task;
//   - a download keeps the failure of the lowest index, the one a fetch of one chunk after
//     another would have met first: the tasks after a failed one are cancelled, those before it
//     run to their end, since one of them may still fail and then be the one reported.
// No task starts after a failure. A task that ends in a fault (an exception) fails with
// Protocol("{name}: {what}"); a transfer abandoned by its caller cancels every task and fails
// with Protocol("{name}: cancelled").
//
//   ChunkTask fetch = [&](std::size_t i) { return fetch_chunk(client, manifest.chunks[i]); };
//   auto done = co_await run_chunk_tasks(*client, manifest.chunks.size(), KeepFailure::Lowest,
//                                        "download task", fetch);
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "core/client/client.h"
#include "core/client/client_error.h"

namespace kelvo {

// KeepFailure says which failure of a transfer's chunk tasks is the transfer's.
enum class KeepFailure { First, Lowest };

// ChunkTask makes the task of chunk `index`.
using ChunkTask = std::function<asio::awaitable<ClientResult<void>>(std::size_t index)>;

// run_chunk_tasks runs task(0) to task(count - 1) as above and returns once none runs: nothing
// when all succeeded, the kept failure otherwise.
asio::awaitable<ClientResult<void>> run_chunk_tasks(KelvoClient& client, std::size_t count, KeepFailure keep,
                                                    std::string name, ChunkTask task);

}  // namespace kelvo
