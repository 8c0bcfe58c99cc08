#pragma once
// The device end of the signed reachable-Mac record: fetches the record of a pinned Mac, checks it
// against the host key learned when the pin succeeded and against the newest sequence accepted before
// (the high-water mark, kept by the mark store between runs), keeps the mark current and counts what it
// rejected and why.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reachable_mac_record.hpp"
#include "kit/reach/reachable_mac_cloud_store.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::reach {

// Where the device keeps the high-water mark of each record between runs. Called on the reader's strand.
class ReachableMacMarkStore {
  public:
    virtual ~ReachableMacMarkStore() = default;
    virtual std::optional<protocol::ReachableMacHighWater> mark(const std::string& recordName) = 0;
    // Nothing removes the mark.
    virtual void setMark(std::optional<protocol::ReachableMacHighWater> mark, const std::string& recordName) = 0;
};

class InMemoryReachableMacMarkStore final : public ReachableMacMarkStore {
  public:
    std::optional<protocol::ReachableMacHighWater> mark(const std::string& recordName) override;
    void setMark(std::optional<protocol::ReachableMacHighWater> mark, const std::string& recordName) override;

  private:
    std::mutex lock_;
    std::map<std::string, protocol::ReachableMacHighWater> marks_;
};

class ReachableMacReader : public std::enable_shared_from_this<ReachableMacReader> {
  public:
    using Rejections = std::map<protocol::ReachableMacRejection, int>;
    // Unix seconds.
    using Clock = std::function<std::uint64_t()>;
    static std::uint64_t systemSeconds();

    static std::shared_ptr<ReachableMacReader> make(asio::any_io_executor executor,
                                                    std::shared_ptr<ReachableMacSource> source,
                                                    std::shared_ptr<ReachableMacMarkStore> marks,
                                                    Clock now = systemSeconds);

    // The accepted record of the Mac with that pinned fingerprint (possibly stale), or none: without a key
    // nothing is fetched; a missing record counts nothing; a rejected one counts its reason and leaves
    // the mark as it was.
    asio::awaitable<std::optional<protocol::ReachableMacHint>> hint(transport::CertificateFingerprint fingerprint,
                                                                    std::optional<std::vector<std::uint8_t>> hostPublicKey);
    // Drops the Mac's mark, so that any record of it is taken afresh.
    asio::awaitable<void> forget(transport::CertificateFingerprint fingerprint);
    asio::awaitable<Rejections> rejections();

  private:
    struct Private {};

  public:
    ReachableMacReader(Private, asio::any_io_executor executor, std::shared_ptr<ReachableMacSource> source,
                       std::shared_ptr<ReachableMacMarkStore> marks, Clock now);

  private:
    asio::strand<asio::any_io_executor> strand_;
    const std::shared_ptr<ReachableMacSource> source_;
    const std::shared_ptr<ReachableMacMarkStore> marks_;
    const Clock now_;
    Rejections rejections_;
};

}  // namespace velmor::reach
