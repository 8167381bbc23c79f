#include "daemon/CallbackAllow.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>

#include "client/VelmoraWSError.h"
#include "daemon/DaemonSettings.h"

namespace sorvik::daemon {

namespace {

constexpr std::size_t kMaxHostName = 253;

std::string Lower(std::string aText)
{
    for (char& c : aText)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return aText;
}

bool HostName(const std::string& aName)
{
    if (aName.empty() || aName.size() > kMaxHostName || aName.front() == '.' || aName.front() == '-')
        return false;
    for (const char c : aName)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

bool Numeric(const std::string& aHost)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, aHost.c_str(), buffer) == 1 || inet_pton(AF_INET6, aHost.c_str(), buffer) == 1;
}

std::vector<std::string> ResolveHost(const std::string& aHost)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(aHost.c_str(), nullptr, &hints, &found) != 0)
        return addresses;
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        addresses.emplace_back(text);
    }
    return addresses;
}

}  // namespace

bool ParseCallbackUrl(const std::string& aUrl, TCallbackUrl& aParts, std::string& aWhy)
{
    std::string rest;
    if (aUrl.rfind("http://", 0) == 0)
        rest = aUrl.substr(7);
    else if (aUrl.rfind("https://", 0) == 0) {
        rest = aUrl.substr(8);
        aParts.Https = true;
    } else {
        aWhy = "not an http:// or https:// URL";
        return false;
    }
    for (const char c : aUrl)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            aWhy = "a blank or a control character in the URL";
            return false;
        }
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) {
        aWhy = "a user name or password in the URL";
        return false;
    }
    std::string host, port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
            aWhy = "a bad address in brackets";
            return false;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size())
            port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        aWhy = "no host in the URL";
        return false;
    }
    if (authority.find(':') != std::string::npos &&
        (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
         std::stoul(port) > 65535)) {
        aWhy = "a bad port in the URL";
        return false;
    }
    if (!Numeric(host) && !HostName(host)) {
        aWhy = "a bad host name in the URL";
        return false;
    }
    aParts.Host = Lower(host);
    aParts.Port = port;
    return true;
}

TCallbackAllow TCallbackAllow::Parse(const std::string& aText)
{
    TCallbackAllow list;
    std::size_t start = 0;
    while (start < aText.size()) {
        std::size_t end = aText.find_first_of(",; \t", start);
        if (end == std::string::npos)
            end = aText.size();
        const std::string entry = aText.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        try {
            TPushAllowList::Parse(entry);
            list.FNetText += (list.FNetText.empty() ? "" : ",") + entry;
            continue;
        } catch (const EVelmoraWSSettingsError&) {
            // Not a network: a host name then.
        }
        const std::string name = Lower(entry);
        if (!HostName(name.rfind("*.", 0) == 0 ? name.substr(2) : name))
            throw EDaemonSettingsError(std::string(keys::CallbackAllow) + ": \"" + entry +
                                       "\" is not a host name, an address or a network");
        list.FNames.push_back(name);
    }
    if (!list.FNetText.empty())
        list.FNets = TPushAllowList::Parse(list.FNetText);
    return list;
}

bool TCallbackAllow::NameListed(const std::string& aHost) const
{
    for (const std::string& name : FNames) {
        if (name == aHost)
            return true;
        if (name.rfind("*.", 0) == 0 && aHost.size() > name.size() - 1 &&
            aHost.compare(aHost.size() - (name.size() - 1), name.size() - 1, name, 1) == 0)
            return true;
    }
    return false;
}

std::string TCallbackAllow::Refusal(const std::string& aUrl) const
{
    TCallbackUrl url;
    std::string why;
    if (!ParseCallbackUrl(aUrl, url, why))
        return why;
    if (Empty())
        return std::string(keys::CallbackAllow) + " is empty: this service follows no callback";
    if (FNets.Everyone() || NameListed(url.Host))
        return {};
    if (Numeric(url.Host))
        return FNets.Allows(url.Host) ? std::string() : "the host " + url.Host + " is not in " + keys::CallbackAllow;
    const std::vector<std::string> addresses = (Resolve ? Resolve : ResolveHost)(url.Host);
    if (addresses.empty())
        return "the host " + url.Host + " does not resolve";
    for (const std::string& address : addresses)
        if (!FNets.Allows(address))
            return "the host " + url.Host + " resolves to " + address + ", outside " + keys::CallbackAllow;
    return {};
}

std::string TCallbackAllow::AddressRefusal(const std::string& aHost, const std::string& aAddress) const
{
    if (FNets.Everyone() || NameListed(aHost) || FNets.Allows(aAddress))
        return {};
    return "connected to " + aAddress + ", outside " + keys::CallbackAllow;
}

}  // namespace sorvik::daemon
