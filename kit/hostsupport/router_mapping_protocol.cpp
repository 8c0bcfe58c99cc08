/*
 * Asks the home router to forward a UDP port to this machine, over NAT-PMP or UPnP, and withdraws
 * such mappings. In both protocols the public calls only post a task to the object's own thread,
 * where the blocking library calls run one at a time. A mapping attempt gathers its result in a
 * single reply, whose other fields mean something only when the error is 0. No router session is
 * kept: each task opens its own or searches for the gateway again.
 */
#include "kit/hostsupport/router_mapping_protocol.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <sys/select.h>

#include <asio/post.hpp>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include "kit/support/log.hpp"
#include "kit/support/loop_thread.hpp"

namespace velmor::hostsupport {

namespace {
const support::Logger& portMappingLog = *new support::Logger("com.dalvon.velmor.host", "portmapping");

// Waits for a NAT-PMP reply, resending on libnatpmp's schedule until it answers or gives up.
int awaitNatPmp(natpmp_t& natpmp, natpmpresp_t& response) {
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(natpmp.s, &fds);
        timeval timeout{};
        // Gives the time left until the next resend, so it has to be asked for again on every
        // pass.
        if (getnatpmprequesttimeout(&natpmp, &timeout) < 0) return NATPMP_ERR_GETTIMEOFDAYERR;
        ::select(natpmp.s + 1, &fds, nullptr, nullptr, &timeout);
        // The result of select is not needed, because this call covers both cases: it reads a
        // reply that has arrived, or resends once the time is up and reports NATPMP_TRYAGAIN.
        const int result = readnatpmpresponseorretry(&natpmp, &response);
        if (result != NATPMP_TRYAGAIN) return result;
    }
}

class NatPmpProtocol final : public RouterMappingProtocol {
  public:
    std::string_view name() const override { return "NAT-PMP"; }

    void request(std::uint16_t internalPort, std::uint32_t ttlSeconds, Deliver deliver) override {
        // The task holds copies and calls a static function, so it does not touch this object,
        // which may already be going away when a queued task runs.
        asio::post(thread_.executor(), [internalPort, ttlSeconds, deliver = std::move(deliver)] {
            deliver(mapOnce(internalPort, internalPort, ttlSeconds));
        });
    }

    void withdraw(std::uint16_t internalPort, std::uint16_t externalPort) override {
        // A lifetime of 0 withdraws the mapping.
        asio::post(thread_.executor(), [internalPort, externalPort] {
            const auto reply = mapOnce(internalPort, externalPort, 0);
            // A failed withdrawal reaches no caller; it is only logged.
            if (reply.error != 0)
                portMappingLog.notice("NAT-PMP: withdrawing the port mapping failed ({})", reply.error);
        });
    }

  private:
    // Each step runs only while r is not negative, so the first failure skips the rest and ends up
    // as the reply's error, with the other fields zeroed. For a withdrawal the address is left at
    // 0.
    static RouterReply mapOnce(std::uint16_t internalPort, std::uint16_t externalPort, std::uint32_t lifetime) {
        natpmp_t natpmp{};
        natpmpresp_t response{};
        RouterReply reply;
        if (int r = initnatpmp(&natpmp, 0, 0); r < 0) return {r, 0, 0, 0};
        int r = sendpublicaddressrequest(&natpmp);
        if (r >= 0) r = awaitNatPmp(natpmp, response);
        // Has to be read before the next request, because the replies share a union and the
        // mapping reply overwrites the address.
        if (r >= 0 && lifetime != 0) reply.address = response.pnu.publicaddress.addr.s_addr;
        if (r >= 0) r = sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, internalPort, externalPort, lifetime);
        if (r >= 0) r = awaitNatPmp(natpmp, response);
        if (r >= 0) {
            // The requested external port is only a wish. A router asked for 5000 may grant 5001,
            // so the caller has to use the port and lifetime from the reply.
            reply.externalPort = response.pnu.newportmapping.mappedpublicport;
            reply.lifetimeSeconds = response.pnu.newportmapping.lifetime;
        } else {
            reply = {r, 0, 0, 0};
        }
        closenatpmp(&natpmp);
        return reply;
    }

    // The one thread its blocking calls run on; a withdrawal posted before the protocol goes still runs.
    support::LoopThread thread_{"velmor-mapping", support::LoopThread::Queued::run};
};

class UpnpProtocol final : public RouterMappingProtocol {
  public:
    explicit UpnpProtocol(int discoverMillis) : discoverMillis_(discoverMillis) {}
    std::string_view name() const override { return "UPnP"; }

    void request(std::uint16_t internalPort, std::uint32_t ttlSeconds, Deliver deliver) override {
        asio::post(thread_.executor(),
                   [discover = discoverMillis_, internalPort, ttlSeconds, deliver = std::move(deliver)] {
                       deliver(mapOnce(discover, internalPort, ttlSeconds));
                   });
    }

    // The internal port is not needed, since UPnP identifies a mapping by its external port and
    // protocol.
    void withdraw(std::uint16_t, std::uint16_t externalPort) override {
        asio::post(thread_.executor(), [discover = discoverMillis_, externalPort] {
            withGateway(discover, [&](const UPNPUrls& urls, const IGDdatas& data, const char*) {
                const auto port = std::to_string(externalPort);
                const int r = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, port.c_str(), "UDP",
                                                     nullptr);
                if (r != UPNPCOMMAND_SUCCESS) portMappingLog.notice("UPnP: withdrawing the port mapping failed ({})", r);
                return r;
            });
        });
    }

  private:
    // Finds a valid connected gateway and runs `work` with it; -1 when there is none.
    template <typename Work>
    static int withGateway(int discoverMillis, Work work) {
        int error = 0;
        UPNPDev* devices = upnpDiscover(discoverMillis, nullptr, nullptr, 0, 0, 2, &error);
        if (devices == nullptr) return -1;
        UPNPUrls urls{};
        IGDdatas data{};
        char lanAddress[64] = {};
        const int found = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress);
        // The list can go now, because urls and data hold their own copies of what the commands
        // need.
        freeUPNPDevlist(devices);
        int result = -1;
        // 1 is a connected gateway and 2 one the library takes for unconnected. Other results,
        // such as a device that is not a gateway, leave the result at -1.
        if (found == 1 || (found == 2 && saysConnected(urls, data))) result = work(urls, data, lanAddress);
        // The library fills the URLs for every result but 0, so they are freed even when the
        // gateway was not used.
        if (found != 0) FreeUPNPUrls(&urls);
        return result;
    }

    // miniupnpc also calls a gateway unconnected when its public address lies in a reserved range (a router
    // behind another NAT); such a gateway still forwards, so its own connection status decides.
    static bool saysConnected(const UPNPUrls& urls, const IGDdatas& data) {
        // The library may write up to 64 bytes into each of these two buffers, so they must not be
        // made smaller.
        char status[64] = {};
        char lastError[64] = {};
        unsigned int uptime = 0;
        return UPNP_GetStatusInfo(urls.controlURL, data.first.servicetype, status, &uptime, lastError) ==
                   UPNPCOMMAND_SUCCESS &&
               std::strcmp(status, "Connected") == 0;
    }

    static RouterReply mapOnce(int discoverMillis, std::uint16_t internalPort, std::uint32_t ttlSeconds) {
        // Starts as a failure, so the caller still gets an error when no gateway is found and the
        // work below never runs.
        RouterReply reply{-1, 0, 0, 0};
        withGateway(discoverMillis, [&](const UPNPUrls& urls, const IGDdatas& data, const char* lanAddress) {
            char external[40] = {};
            int r = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
            in_addr address{};
            // The public address is settled before a port is mapped, so no mapping is left behind
            // that could not be reported. A call that succeeds but yields no readable IPv4 address
            // counts as error -1.
            if (r != UPNPCOMMAND_SUCCESS || ::inet_pton(AF_INET, external, &address) != 1) {
                reply.error = r != UPNPCOMMAND_SUCCESS ? r : -1;
                return reply.error;
            }
            const auto port = std::to_string(internalPort);
            const auto lease = std::to_string(ttlSeconds);
            // The same port is used on both sides, and lanAddress, this machine's address as found
            // during the gateway search, is where the router forwards to.
            r = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(), lanAddress,
                                    "Velmor", "UDP", nullptr, lease.c_str());
            // A router that takes only permanent leases (725) is refused too: such a mapping would
            // outlive this program.
            if (r != UPNPCOMMAND_SUCCESS) {
                reply.error = r;
                return r;
            }
            // The UPnP call returns neither port nor lease, so the requested values are reported
            // as granted: port 4000 for 3600 s gives {0, address, 4000, 3600}.
            reply = {0, address.s_addr, internalPort, ttlSeconds};
            return 0;
        });
        return reply;
    }

    // Copied into each task when it is posted, so a task that runs late does not read it from the
    // object.
    int discoverMillis_;
    // The one thread its blocking calls run on; a withdrawal posted before the protocol goes still runs.
    support::LoopThread thread_{"velmor-mapping", support::LoopThread::Queued::run};
};
}  // namespace

std::shared_ptr<RouterMappingProtocol> makeNatPmpProtocol() { return std::make_shared<NatPmpProtocol>(); }

std::shared_ptr<RouterMappingProtocol> makeUpnpProtocol(int discoverMillis) {
    return std::make_shared<UpnpProtocol>(discoverMillis);
}

}  // namespace velmor::hostsupport
