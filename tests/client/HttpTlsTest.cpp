// TLS of the transport against the loopback server, with the certificates
// that scripts/make-test-certs makes into the build directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../TestCerts.h"
#include "HttpTestSupport.h"
#include "service/SoapErrors.h"

namespace sorvik {
namespace {

using test::TTestServer;
using ::testing::HasSubstr;

// Runs the transport through TLS handshakes with a loopback server and checks either the answer or
// the error text that results. A test starts the server with a certificate, gives the transport
// its TLS options and address, then posts; the port is known only after the start, so the address
// comes later. The certificate files are shared by a suite, while server and transport are new for
// each test. Several failure tests also expect a request count of 0, which shows that the
// handshake failed before a request reached the handler.
const sorvik::testing::TTestCerts Cert("http");

// gtest treats the parameterised fixture derived from this one as a suite of its own, so Make and
// Remove run again for it, and Make has to work after an earlier Remove.
class HttpTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Cert.Make(); }
    static void TearDownTestSuite() { Cert.Remove(); }

    // Starts the server with the named certificate (and chain) and key.
    void StartServer(const std::string& aCert, const std::string& aKey, bool aDemandClientCert = false)
    {
        Server.Server.SetTlsCertificateFiles(Cert(aCert), Cert(aKey));
        if (aDemandClientCert)
            Server.Server.SetTlsClientCAFile(Cert("ca.crt"));
        Server.Start();
    }

    // The defaults fit the plain server certificate: its root sits at depth 1, within the limit of
    // 2. Tests with other needs change the returned options before they call SetTls.
    TTlsOptions Trusting(int aVerifyMode = 0, int aDepth = 2)
    {
        TTlsOptions tls;
        tls.Method = 2;
        tls.RootCertFile = Cert("ca.crt");
        tls.VerifyMode = aVerifyMode;
        tls.VerifyDepth = aDepth;
        return tls;
    }

    // Turns the outcome of one Post into text for a single expectation. A timeout gets a prefix
    // and a success becomes "no failure", so a wrong outcome can be read from the mismatch.
    std::string FailureOf(const std::string& aUrl)
    {
        Transport.SetURL(aUrl);
        try {
            Transport.Post("a", "<doc/>");
        } catch (const ETransportTimeout& E) {
            return std::string("unexpected timeout: ") + E.what();
        } catch (const ETransportError& E) {
            return E.what();
        }
        return "no failure";
    }

    TTestServer Server;
    THttpTransport Transport{"HTTP_PPGw"};
};

TEST_F(HttpTlsTest, EveryTlsMethodTalksToATrustedServer)
{
    StartServer("server.crt", "server.key");
    for (int method = 1; method <= 4; ++method) {
        TTlsOptions tls = Trusting();
        tls.Method = method;
        // A new transport for each method forces a new handshake; a kept connection would go on
        // with the protocol agreed for the previous method.
        THttpTransport transport("HTTP_PPGw");
        transport.SetTls(tls);
        transport.SetURL(Server.Url());
        EXPECT_EQ(transport.Post("a", "<doc/>"), "<ok/>") << "method " << method;
        EXPECT_THAT(Server.Last().TlsProtocol, ::testing::AnyOf("TLS1.2", "TLS1.3")) << "method " << method;
    }
    // The name form of the address is in the certificate as well.
    Transport.SetTls(Trusting(1));
    Transport.SetURL("https://localhost:" + std::to_string(Server.Server.Port()) + "/soap");
    EXPECT_EQ(Transport.Post("a", "<doc/>"), "<ok/>");
}

TEST_F(HttpTlsTest, RefusesProtocolsBelowTls12)
{
    // A GnuTLS priority string: it removes all protocol versions and then puts back only 1.1 and
    // 1.0. It is set before the start, which may fail where the library lacks them.
    Server.Server.SetTlsPriorities("NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0");
    try {
        StartServer("server.crt", "server.key");
    } catch (const Exception& E) {
        GTEST_SKIP() << "the TLS library here offers no TLS below 1.2: " << E.what();
    }
    Transport.SetTls(Trusting());
    EXPECT_THAT(FailureOf(Server.Url()), HasSubstr("unsupported protocol"));
    EXPECT_EQ(Server.Count(), 0);
}

TEST_F(HttpTlsTest, WorksWithAClientCertificateWhenOneIsDemanded)
{
    StartServer("server.crt", "server.key", true);
    TTlsOptions tls = Trusting(1);
    tls.CertFile = Cert("client.crt");
    tls.KeyFile = Cert("client.key");
    Transport.SetTls(tls);
    Transport.SetURL(Server.Url());
    EXPECT_EQ(Transport.Post("a", "<doc/>"), "<ok/>");
    EXPECT_TRUE(Server.Last().PeerCertificateVerified);
}

TEST_F(HttpTlsTest, FailsWithoutAClientCertificateWhenOneIsDemanded)
{
    // In TLS 1.3 the client can finish its side of the handshake before the server turns down the
    // missing certificate, so the refusal may show up only while the request is under way. The
    // handler must still not see it.
    StartServer("server.crt", "server.key", true);
    Transport.SetTls(Trusting(1));
    const std::string message = FailureOf(Server.Url());
    EXPECT_THAT(message, HasSubstr(SClientCertRequired)) << message;
    EXPECT_EQ(Server.Count(), 0);
}

TEST_F(HttpTlsTest, FailsWithAClientCertificateTheServerDoesNotTrust)
{
    StartServer("server.crt", "server.key", true);
    TTlsOptions tls = Trusting(1);
    // A certificate is presented here, but not one ca.crt vouches for, so the error must be the
    // text for a refused certificate and not the one for a missing certificate.
    tls.CertFile = Cert("unknown.crt");
    tls.KeyFile = Cert("unknown.key");
    Transport.SetTls(tls);
    const std::string message = FailureOf(Server.Url());
    EXPECT_THAT(message, HasSubstr(SClientCertRefused)) << message;
    EXPECT_EQ(Server.Count(), 0);
}

// One server certificate that the client must reject. Name becomes part of the test's name, so it
// must be unique and hold only letters, digits or underscores. Host is what the certificate is
// matched against and has to lead to loopback.
struct TBadPeerCase {
    const char* Name;
    const char* ServerCert;
    const char* ServerKey;
    const char* Host;
    int VerifyMode;
    const char* Message;
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TBadPeerCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

class HttpTlsBadPeerTest : public HttpTlsTest, public ::testing::WithParamInterface<TBadPeerCase> {};

TEST_P(HttpTlsBadPeerTest, FailsWithAMessageThatSaysWhy)
{
    const TBadPeerCase& c = GetParam();
    StartServer(c.ServerCert, c.ServerKey);
    Transport.SetTls(Trusting(c.VerifyMode));
    const std::string url = std::string("https://") + c.Host + ":" + std::to_string(Server.Server.Port()) + "/soap";
    const std::string message = FailureOf(url);
    EXPECT_THAT(message, HasSubstr(c.Message)) << message;
    EXPECT_EQ(Server.Count(), 0);
}

// An unknown CA and an expired certificate are tried with both verify modes, because mode 0 must
// reject them too. The wrong host is tried as an address and as a name. In the last case the root
// is at depth 3 while Trusting allows 2; it uses mode 1, as mode 0 ignores the depth.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTlsBadPeerTest,
    ::testing::Values(TBadPeerCase{"UnknownCa", "unknown.crt", "unknown.key", "127.0.0.1", 0,
                                   "unable to get local issuer certificate"},
                      TBadPeerCase{"UnknownCaVerifyPeer", "unknown.crt", "unknown.key", "127.0.0.1", 1,
                                   "unable to get local issuer certificate"},
                      TBadPeerCase{"Expired", "expired.crt", "expired.key", "127.0.0.1", 0, "certificate has expired"},
                      TBadPeerCase{"ExpiredVerifyPeer", "expired.crt", "expired.key", "127.0.0.1", 1,
                                   "certificate has expired"},
                      TBadPeerCase{"WrongHostAddress", "wronghost.crt", "wronghost.key", "127.0.0.1", 0,
                                   "no alternative certificate subject name matches target host name"},
                      TBadPeerCase{"WrongHostName", "wronghost.crt", "wronghost.key", "localhost", 1,
                                   "no alternative certificate subject name matches target host name"},
                      TBadPeerCase{"ChainDeeperThanTheLimit", "deep-chain.crt", "deep.key", "127.0.0.1", 1,
                                   "certificate chain too long"}),
    [](const ::testing::TestParamInfo<TBadPeerCase>& aInfo) { return aInfo.param.Name; });

TEST_F(HttpTlsTest, TheDepthLimitAppliesOnlyWithVerifyPeer)
{
    StartServer("deep-chain.crt", "deep.key");
    Transport.SetURL(Server.Url());
    Transport.SetTls(Trusting(1, 3));  // root at depth 3 is within the limit
    EXPECT_EQ(Transport.Post("a", "<doc/>"), "<ok/>");

    THttpTransport unlimited("HTTP_PPGw");
    // A limit of 0 would rule out this chain, whose root is at depth 3, if mode 0 looked at it.
    // The separate transport makes sure that a new handshake takes place.
    unlimited.SetTls(Trusting(0, 0));
    unlimited.SetURL(Server.Url());
    EXPECT_EQ(unlimited.Post("a", "<doc/>"), "<ok/>");
}

TEST_F(HttpTlsTest, WithoutARootFileTheSystemStoreDecides)
{
    // The test CA is in no system store, so its server is not trusted.
    StartServer("server.crt", "server.key");
    TTlsOptions tls;
    tls.Method = 2;
    Transport.SetTls(tls);
    EXPECT_THAT(FailureOf(Server.Url()), HasSubstr("unable to get local issuer certificate"));
}

TEST_F(HttpTlsTest, ThePeerCheckSeesEachCertificateAndCanRefuse)
{
    StartServer("server.crt", "server.key");
    std::vector<TPeerCertificate> seen;
    bool accept = true;
    Transport.OnVerifyPeer = [&](const TPeerCertificate& aCertificate) {
        seen.push_back(aCertificate);
        return accept;
    };
    Transport.SetTls(Trusting(1));
    Transport.SetURL(Server.Url());
    EXPECT_EQ(Transport.Post("a", "<doc/>"), "<ok/>");

    ASSERT_EQ(seen.size(), 2u);  // the root, then the server
    EXPECT_EQ(seen[0].Depth, 1);
    EXPECT_EQ(seen[1].Depth, 0);
    EXPECT_THAT(seen[1].Subject, HasSubstr("CN=127.0.0.1"));
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(seen[1].NotBefore, now);
    EXPECT_GT(seen[1].NotAfter, now);

    // The chain is the same good one as before, so only the hook's false can end this handshake. A
    // new transport is needed because the first may still hold an open, already verified
    // connection.
    THttpTransport refusing("HTTP_PPGw");
    refusing.OnVerifyPeer = [](const TPeerCertificate&) { return false; };
    refusing.SetTls(Trusting(1));
    refusing.SetURL(Server.Url());
    try {
        refusing.Post("a", "<doc/>");
        FAIL() << "accepted";
    } catch (const ETransportError& E) {
        EXPECT_THAT(E.what(), HasSubstr("application verification failure"));
    }
    EXPECT_EQ(Server.Count(), 1);
}

TEST_F(HttpTlsTest, PlainTransportRefusesAnHttpsAddress)
{
    // SetTls is not called, so the transport keeps its default options and has to turn the address
    // down itself.
    StartServer("server.crt", "server.key");
    EXPECT_THAT(FailureOf(Server.Url()), HasSubstr("https"));
}

TEST_F(HttpTlsTest, AMissingClientCertificateFileFailsTheCall)
{
    StartServer("server.crt", "server.key");
    TTlsOptions tls = Trusting();
    tls.CertFile = Cert("no-such.crt");
    tls.KeyFile = Cert("no-such.key");
    // SetTls stands outside the try block of FailureOf, so it has to take the missing paths
    // without throwing; the error is expected from Post.
    Transport.SetTls(tls);
    EXPECT_THAT(FailureOf(Server.Url()), HasSubstr("certificate"));
}

}  // namespace
}  // namespace sorvik
