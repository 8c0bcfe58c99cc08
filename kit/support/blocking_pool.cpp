#include "kit/support/blocking_pool.hpp"

#include <openssl/crypto.h>

namespace velmor::support {

BlockingPool::ThreadStateRelease::~ThreadStateRelease() {
    OPENSSL_thread_stop();
}

BlockingPool& BlockingPool::shared() {
    static BlockingPool pool(4);
    return pool;
}

}  // namespace velmor::support
