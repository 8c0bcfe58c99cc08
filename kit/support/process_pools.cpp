#include "kit/support/process_pools.hpp"

#include <mutex>
#include <vector>

#include <openssl/crypto.h>

namespace velmor::support {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<BlockingPool*> pools;
};

Registry& registry() {
    // Never destroyed, like the pools it lists.
    static auto* pools = new Registry;
    return *pools;
}

}  // namespace

BlockingPool& processWidePool(std::size_t threads) {
    auto* pool = new BlockingPool(threads);
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    all.pools.push_back(pool);
    return *pool;
}

ProcessPools::ProcessPools() {
    // Asking for nothing (0) would return at once without registering OpenSSL's exit handler.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

ProcessPools::~ProcessPools() {
    std::vector<BlockingPool*> pools;
    {
        auto& all = registry();
        std::lock_guard lock(all.mutex);
        pools = all.pools;
    }
    // Joining waits until the pool has no work left: each piece of work handed to it has ended and posted
    // its result.
    for (auto* pool : pools) pool->executor().context().join();
}

}  // namespace velmor::support
