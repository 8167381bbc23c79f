// A bare-socket HTTP peer for the listener's tests: it sends exactly the
// bytes it is given (a hostile peer does not use a well-behaved client
// library), optionally from a chosen loopback source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sorvik::test {

class TRawConnection {
public:
    // Connects to aAddress:aPort (IPv4 or IPv6, numeric), from aSource when
    // given. Connected() is false when the connection was refused.
    TRawConnection(const std::string& aAddress, std::uint16_t aPort, const std::string& aSource = {})
    {
        sockaddr_storage to{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        if (inet_pton(AF_INET, aAddress.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(aPort);
            length = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, aAddress.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(aPort);
            length = sizeof(sockaddr_in6);
        } else {
            throw std::runtime_error("bad address " + aAddress);
        }
        FSocket = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FSocket < 0)
            throw std::runtime_error("socket failed");
        if (!aSource.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, aSource.c_str(), &from.sin_addr);
            if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
                throw std::runtime_error("cannot bind the source address " + aSource);
        }
        SetReadTimeout(std::chrono::seconds(20));
        FConnected = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&to), length) == 0;
        FConnectError = FConnected ? 0 : errno;
    }
    ~TRawConnection()
    {
        if (FSocket >= 0)
            ::close(FSocket);
    }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return FConnected; }
    int ConnectError() const { return FConnectError; }

    void SetReadTimeout(std::chrono::milliseconds aTimeout)
    {
        timeval tv{};
        tv.tv_sec = static_cast<long>(aTimeout.count() / 1000);
        tv.tv_usec = static_cast<long>((aTimeout.count() % 1000) * 1000);
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // False when the peer has closed or reset the connection.
    bool Send(const std::string& aBytes)
    {
        std::size_t sent = 0;
        while (sent < aBytes.size()) {
            const ssize_t n = ::send(FSocket, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one answer: its header, then as many body bytes as its
    // Content-Length says. Empty when the connection was closed (or the
    // read timed out) before a whole header came.
    std::string ReadAnswer()
    {
        for (;;) {
            const std::size_t headerEnd = FBuffer.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = FindNoCase(FBuffer.substr(0, headerEnd), "\r\ncontent-length:");
                if (at != std::string::npos)
                    length = std::strtoul(FBuffer.c_str() + at + 17, nullptr, 10);
                if (FBuffer.size() >= headerEnd + 4 + length) {
                    std::string answer = FBuffer.substr(0, headerEnd + 4 + length);
                    FBuffer.erase(0, answer.size());
                    return answer;
                }
            }
            if (!ReadSome())
                return {};
        }
    }

    // Waits until the peer closes the connection; false when it stays open
    // beyond the read timeout.
    bool WaitClosed()
    {
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return true;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
        }
    }

    static std::string Status(const std::string& aAnswer)
    {
        const std::size_t space = aAnswer.find(' ');
        return space == std::string::npos ? std::string() : aAnswer.substr(space + 1, 3);
    }
    static std::string Body(const std::string& aAnswer)
    {
        const std::size_t end = aAnswer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : aAnswer.substr(end + 4);
    }
    static std::string HeaderOf(const std::string& aAnswer, const std::string& aName)
    {
        const std::size_t end = aAnswer.find("\r\n\r\n");
        const std::string head = aAnswer.substr(0, end);
        const std::size_t at = FindNoCase(head, "\r\n" + aName + ":");
        if (at == std::string::npos)
            return {};
        std::size_t from = at + aName.size() + 3;
        while (from < head.size() && head[from] == ' ')
            ++from;
        return head.substr(from, head.find("\r\n", from) - from);
    }

private:
    static std::size_t FindNoCase(const std::string& aText, const std::string& aWhat)
    {
        auto lower = [](std::string s) {
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        return lower(aText).find(lower(aWhat));
    }
    bool ReadSome()
    {
        char buffer[8192];
        const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        FBuffer.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int FSocket = -1;
    bool FConnected = false;
    int FConnectError = 0;
    std::string FBuffer;
};

// One request on a connection of its own; the answer, or empty.
inline std::string RawExchange(const std::string& aAddress, std::uint16_t aPort, const std::string& aRequest,
                               const std::string& aSource = {})
{
    TRawConnection connection(aAddress, aPort, aSource);
    if (!connection.Connected() || !connection.Send(aRequest))
        return {};
    return connection.ReadAnswer();
}

// A request with a body and a Content-Length.
inline std::string HttpRequest(const std::string& aMethod, const std::string& aPath, const std::string& aBody = {},
                               const std::string& aExtraHeaders = {})
{
    std::string request = aMethod + " " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + aExtraHeaders;
    if (!aBody.empty() || aMethod == "POST" || aMethod == "PUT")
        request += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n";
    return request + "\r\n" + aBody;
}

}  // namespace sorvik::test
