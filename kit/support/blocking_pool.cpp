#include "kit/support/blocking_pool.hpp"

#include <openssl/crypto.h>

namespace velmor::support {

BlockingPool::ThreadStateRelease::~ThreadStateRelease() {
    OPENSSL_thread_stop();
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: an io thread may still hand work to it while exit() runs.
    static auto* pool = new BlockingPool(4);
    return *pool;
}

}  // namespace velmor::support
