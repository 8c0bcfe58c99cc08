/*
 * Obtains the shared pool on first use and frees OpenSSL's state for the thread that ran work.
 */
#include "kit/support/blocking_pool.hpp"

#include <openssl/crypto.h>

#include "kit/support/process_pools.hpp"

namespace velmor::support {

BlockingPool::ThreadStateRelease::~ThreadStateRelease() {
    OPENSSL_thread_stop();
}

BlockingPool& BlockingPool::shared() {
    static auto& pool = processWidePool(4);
    return pool;
}

}  // namespace velmor::support
