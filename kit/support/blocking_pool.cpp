#include "kit/support/blocking_pool.hpp"

namespace velmor::support {

BlockingPool& BlockingPool::shared() {
    static BlockingPool pool(4);
    return pool;
}

}  // namespace velmor::support
