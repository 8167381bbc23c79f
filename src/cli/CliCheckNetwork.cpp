// The network steps of the check before TLS: name resolution and the TCP
// connection.
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

constexpr int kMaxAddressesShown = 4;

std::string AddressText(const sockaddr* aAddress, socklen_t aLength)
{
    char host[NI_MAXHOST];
    if (getnameinfo(aAddress, aLength, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// What to change after a failed connection, by its errno.
std::string ConnectHint(int aError)
{
    switch (aError) {
    case ECONNREFUSED: return "nothing listens there: is the gateway running, and is the port in GATEWAY_URL right?";
    case ETIMEDOUT: return "a firewall may drop the packets, or the host is down";
    case ENETUNREACH:
    case EHOSTUNREACH: return "no route to it: check this machine's network";
    default: return "check the host and port in GATEWAY_URL, and this machine's network";
    }
}

// Keeps SIGPIPE off this thread while OpenSSL writes to a socket the gateway
// may have closed (having refused the handshake): a program that does not

}  // namespace

TCheckResult TGatewayCheck::Resolve()
{
    const TCheckStep step = TCheckStep::Resolve;
    if (!FState->Endpoint)
        return Skipped(step, "needs a usable gateway address");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string& host = FState->Endpoint->Host;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(FState->Endpoint->Port).c_str(), &hints, &list);
        if (rc != 0)
            throw ECheckFailed("cannot resolve " + host + ": " +
                               (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc)) +
                               ": check the host name in GATEWAY_URL, and this machine's name service");
        std::unique_ptr<addrinfo, TFree<addrinfo, freeaddrinfo>> owned(list);
        std::string shown;
        int count = 0;
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            TAddress address;
            std::memcpy(&address.Address, ai->ai_addr, ai->ai_addrlen);
            address.Length = ai->ai_addrlen;
            address.Text = AddressText(ai->ai_addr, ai->ai_addrlen);
            if (++count <= kMaxAddressesShown)
                shown += (shown.empty() ? "" : ", ") + address.Text;
            FState->Addresses.push_back(std::move(address));
        }
        if (FState->Addresses.empty())
            throw ECheckFailed(host + " has no address for a TCP connection");
        if (count > kMaxAddressesShown)
            shown += " and " + std::to_string(count - kMaxAddressesShown) + " more";
        aResult.Detail = IsIpAddress(host) ? host + " (an address: nothing to resolve)" : host + " is " + shown;
    });
}

TCheckResult TGatewayCheck::Connect()
{
    const TCheckStep step = TCheckStep::Connect;
    if (FState->Addresses.empty())
        return Skipped(step, "needs name resolution");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string port = std::to_string(FState->Endpoint->Port);
        std::string failures;
        int lastError = 0;
        for (const TAddress& address : FState->Addresses) {
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + FSettings.Timeout;
            TSocket socket(::socket(address.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            int error = 0;
            if (!socket.Valid()) {
                error = errno;
            } else if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address.Address), address.Length) !=
                       0) {
                error = errno;
                while (error == EINPROGRESS) {
                    if (FInterrupted && FInterrupted->load()) {
                        error = EINTR;
                        break;
                    }
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        error = ETIMEDOUT;
                        break;
                    }
                    pollfd waiting{socket.Fd(), POLLOUT, 0};
                    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, kPollSlice).count()));
                    if (ready < 0 && errno != EINTR) {
                        error = errno;
                    } else if (ready > 0) {
                        socklen_t length = sizeof error;
                        if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                            error = errno;
                    }
                }
            }
            if (error == 0) {
                // Left non-blocking: the handshake waits against a deadline of
                // its own, which no trickle of bytes pushes back.
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                aResult.Detail = address.Text + " port " + port + ", in " + std::to_string(took.count()) + " ms";
                FState->Socket = std::move(socket);
                return;
            }
            lastError = error;
            const std::string reason =
                error == ETIMEDOUT ? "no answer within " + std::to_string(FSettings.Timeout.count() / 1000) + " s"
                                   : std::string(std::strerror(error));
            failures += (failures.empty() ? "" : "; ") + address.Text + ": " + reason;
        }
        throw ECheckFailed("port " + port + " of " + failures + ": " + ConnectHint(lastError));
    });
}

void TGatewayCheck::CloseConnection()
{
    FState->Socket = TSocket();
}

}  // namespace sorvik::cli
