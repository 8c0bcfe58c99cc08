#pragma once
// The blocking pools that live as long as the process, and their one owner: the program's main.
//
// A process-wide pool (BlockingPool::shared(), and a pool a library keeps for work of its own kind, as the
// HTTPS client does) is never destroyed: an io thread may still hand work to it while the process ends. Its
// threads would then still be working while exit handlers and static destructors run, among them OpenSSL's
// clean-up, which frees what a thread's OpenSSL calls use. So the program's main owns them: it makes one
// ProcessPools first, before any thread starts, and keeps it to its end. When main returns, the owner waits
// for every piece of work handed to these pools to end and joins their threads, before any exit handler or
// static destructor runs. A program ended by exit() from elsewhere (a library giving up) takes its own stop
// path from an exit handler it registers after the owner is made; that handler runs before OpenSSL's
// clean-up, since the owner sets OpenSSL up (and so registers OpenSSL's exit handler) first.
//
// Work handed to one of these pools after its owner has ended never runs: whatever awaits the pools has
// ended before main returns (the owner rule in actor_call.hpp).

#include <cstddef>

#include "kit/support/blocking_pool.hpp"

namespace velmor::support {

// A new pool of `threads` threads that lives as long as the process; ProcessPools ends its threads.
BlockingPool& processWidePool(std::size_t threads);

class ProcessPools {
  public:
    ProcessPools();
    // Waits for the work on every process-wide pool to end, then joins their threads.
    ~ProcessPools();
    ProcessPools(const ProcessPools&) = delete;
    ProcessPools& operator=(const ProcessPools&) = delete;
};

}  // namespace velmor::support
