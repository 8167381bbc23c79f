// Where callbacks given through the HTTP interface may go (CallbackAllow):
// host names and networks, separated by commas, semicolons or blanks, the
// networks written as PUSH_ALLOW has them ("203.0.113.0/24, 2001:db8::/32",
// "*" for every address), a name as it is ("hooks.example.com") or with
// "*." in front for every name under it. A URL is followed when its host
// is a name on the list, or an address in a listed network, or a name that
// resolves only into listed networks. The last is checked again before
// every post, and the address of each connection as it is made, so that a
// name made to resolve elsewhere later is not followed there. Empty: no
// callback is followed.
#pragma once

#include <string>
#include <vector>

#include "client/VelmoraWSPush.h"

namespace sorvik::daemon {

// The parts of a callback URL the list looks at.
struct TCallbackUrl {
    bool Https = false;
    std::string Host;  // a name in lower case, or an address without brackets
    std::string Port;  // as written; empty: the scheme's
};

// Nothing when aUrl is no http:// or https:// URL with a host (user names
// and passwords in it are refused too); aWhy then says why.
bool ParseCallbackUrl(const std::string& aUrl, TCallbackUrl& aParts, std::string& aWhy);

class TCallbackAllow {
public:
    // Raises EDaemonSettingsError naming CallbackAllow and the first entry
    // that is neither a network nor a host name.
    static TCallbackAllow Parse(const std::string& aText);

    bool Empty() const { return FNames.empty() && FNetText.empty(); }

    // Empty when aUrl may be followed now, else why not (its host resolved
    // again unless the list names it).
    std::string Refusal(const std::string& aUrl) const;

    // Empty when a connection for a URL of host aHost may go to the numeric
    // aAddress: the list names the host, or aAddress lies in its networks.
    // What the resolver said before the post cannot move the connection.
    std::string AddressRefusal(const std::string& aHost, const std::string& aAddress) const;

    // The addresses aHost resolves to, numeric; for tests a hook may stand
    // in for the resolver.
    std::vector<std::string> (*Resolve)(const std::string& aHost) = nullptr;

private:
    bool NameListed(const std::string& aHost) const;

    std::vector<std::string> FNames;  // lower case; "*.x" for the names under x
    std::string FNetText;
    TPushAllowList FNets;
};

}  // namespace sorvik::daemon
