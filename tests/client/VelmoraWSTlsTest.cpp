// The client's TLS parameters reach its transports: a ping over HTTPS to the
// gateway simulator, trusted or not, with and without a client certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../TestCerts.h"
#include "../../tools/gateway-sim/GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "service/SoapErrors.h"

using namespace sorvik;

namespace {

// The files behind these paths exist only between SetUpTestSuite and TearDownTestSuite, so
// Cert(...) is of use only inside a test of this suite.
const sorvik::testing::TTestCerts Cert("client");

class ClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Cert.Make(); }
    static void TearDownTestSuite() { Cert.Remove(); }

    // May be called again within one test: the new simulator is constructed before the assignment
    // destroys the previous one, and later pings go to the new BaseURL.
    void Start(const std::string& aServer, bool aDemandClientCert)
    {
        sim::TGatewaySim::TOptions options;
        // "deep" presents a chain file, so it maps to deep-chain.crt with deep.key, while
        // "expired" maps to expired.crt with expired.key.
        options.CertFile = Cert(aServer + (aServer == "deep" ? "-chain.crt" : ".crt"));
        options.KeyFile = Cert(aServer + ".key");
        if (aDemandClientCert)
            options.ClientCaFile = Cert("ca.crt");
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
    }
    // The error of a ping with these extra parameters, or "" when it worked.
    std::string Ping(std::vector<std::string> aExtra)
    {
        // Start must have run first, because Sim is dereferenced here for the URL.
        std::vector<std::string> params{"BA_ID=T", "GATEWAY_URL=" + Sim->BaseURL(), "PULL_SSL_METHOD=1",
                                        "PULL_SSL_ROOT_CRT=" + Cert("ca.crt"), "PULL_REQUEST_TIMEOUT=10"};
        params.insert(params.end(), aExtra.begin(), aExtra.end());
        // A fresh client for each ping keeps parameters of an earlier call, such as a client
        // certificate, from leaking into the next one.
        TVelmoraWSClient client;
        client.SetParams(params);
        // Only ETransportError becomes a returned text; an exception of another type leaves Ping
        // and fails the test.
        try {
            client.Open();
            client.Ping();
        } catch (const ETransportError& E) {
            return E.what();
        }
        return "";
    }

    std::unique_ptr<sim::TGatewaySim> Sim;
};

}  // namespace

TEST_F(ClientTls, TrustedGatewayWithAndWithoutAClientCertificateDemanded)
{
    Start("server", false);
    EXPECT_EQ(Ping({}), "");
    EXPECT_EQ(Ping({"PULL_SSL_VERIFY_MODE=1"}), "");

    Start("server", true);
    EXPECT_NE(Ping({}), "");  // none configured
    EXPECT_EQ(Ping({"PULL_SSL_CRT=" + Cert("client.crt"), "PULL_SSL_KEY=" + Cert("client.key")}), "");
}

TEST_F(ClientTls, UntrustedGatewaysFailWithAClearMessage)
{
    struct Case {
        const char* server;
        std::vector<std::string> extra;
        const char* reason;
    };
    const Case cases[] = {
        {"unknown", {}, "unable to get local issuer certificate"},
        {"expired", {}, "certificate has expired"},
        {"wronghost", {}, "no alternative certificate subject name matches"},
        {"deep", {"PULL_SSL_VERIFY_MODE=1", "PULL_SSL_VERIFY_DEPTH=1"}, "certificate chain too long"},
    };
    for (const Case& c : cases) {
        Start(c.server, false);
        const std::string error = Ping(c.extra);
        // A substring match lets the transport put its own words around the reason.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.server << ": " << error;
    }
}
