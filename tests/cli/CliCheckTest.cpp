// sorvik-cli check: each step against the gateway simulator over HTTP and
// HTTPS with throw-away certificates, the hostile files and addresses a
// settings file may name, and the exit code of the first failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "../TestCerts.h"
#include "CliArgs.h"
#include "CliCheck.h"
#include "CliFixture.h"

using namespace sorvik;
using namespace sorvik::cli;

namespace {

// One set of certificates shared by the whole suite. Calling it with a file name gives the path of
// that file, which exists only between Make and Remove, so tests outside the CliCheck fixture must
// not rely on it.
const sorvik::testing::TTestCerts Cert("cli");

// Adds to CliRun a gateway that can be restarted with another certificate, and a short form of the
// printed step states for comparison.
class CliCheck : public CliRun {
protected:
    // GoogleTest calls this once before the first test of the suite, so the keys and certificates
    // are not made again for each test.
    static void SetUpTestSuite() { Cert.Make(); }
    static void TearDownTestSuite() { Cert.Remove(); }

    // The fixture's gateway again, over HTTPS with aServer's certificate
    // when given.
    void Restart(const std::string& aServer, bool aDemandClientCert)
    {
        // The old gateway is destroyed before the new one is built, so two never run side by side.
        // Callers must read the port and address from Sim after the restart.
        Sim.reset();
        sim::TGatewaySim::TOptions options;
        if (!aServer.empty()) {
            // "deep" takes deep-chain.crt, so that the gateway sends its intermediates along with
            // its own certificate; "server" takes server.crt. The key's file follows the plain
            // name in both cases.
            options.CertFile = Cert(aServer + (aServer == "deep" ? "-chain.crt" : ".crt"));
            options.KeyFile = Cert(aServer + ".key");
        }
        // With a CA file set, the gateway demands a client certificate. The rows without one then
        // fail in the handshake.
        if (aDemandClientCert)
            options.ClientCaFile = Cert("ca.crt");
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
    }

    // Each step's state as a letter, in order: o ok, w warning, F failed,
    // s skipped; from the lines of standard output.
    std::string States() const
    {
        static const std::map<std::string, char> letters{
            {"ok", 'o'}, {"warning", 'w'}, {"FAILED", 'F'}, {"skipped", 's'}};
        // One letter per step, so a whole run compares as a string of eight, such as "oossooso"
        // for plain HTTP.
        std::string states;
        for (const std::string& line : Lines(Out.str())) {
            if (line.empty() || line[0] == ' ')
                continue;  // the lines of the chain
            // The step's name fills a column of 20 characters and the state follows up to the next
            // blank: "TCP connection" has 14 characters and 6 blanks after it, so "ok" starts at
            // index 20. A change of the column's width has to be made here too; substr throws on a
            // line shorter than 20.
            const std::string word = line.substr(20, line.find(' ', 20) - 20);
            // A word not in the table becomes '?', which shows up in the compared string, whereas
            // at() alone would throw and end the test.
            states += letters.count(word) ? letters.at(word) : '?';
        }
        return states;
    }
};

}  // namespace

// For each row the gateway is restarted, the check is run with the row's parameters, and the exit
// code, the states and some of the printed texts are compared. The letters stand for settings,
// address, client certificate, client key, name resolution, TCP connection, TLS and ping, in that
// order.
TEST_F(CliCheck, StepsAgainstTheGateway)
{
    struct Case {
        const char* name;
        const char* server;  // "": plain HTTP; else the certificate the gateway shows
        bool demandClientCert;
        std::vector<std::string>
            params;  // over the settings; GATEWAY_URL defaults to the gateway's; {port} is its port
        // The exit code belongs to the first failed step, not the last: "oooFooFF" ends with the
        // code of the client key although TLS and ping fail as well.
        int code;
        const char* states;
        std::vector<std::string> shown;  // texts standard output must hold
    };
    // The https rows need this along with the address. Scheme and PULL_SSL_METHOD have to agree,
    // and a mismatch in either direction already fails the address step.
    const std::string tls = "PULL_SSL_METHOD=1";
    const std::string roots = "PULL_SSL_ROOT_CRT=" + Cert("ca.crt");
    const std::string clientCert = "PULL_SSL_CRT=" + Cert("client.crt");
    const std::string clientKey = "PULL_SSL_KEY=" + Cert("client.key");
    // Nothing listens on this port, so the connection is refused at once and the row gets its
    // "Connection refused".
    const std::string closedPort = "GATEWAY_URL=http://127.0.0.1:" + std::to_string(FreePort());
    // How far a failure reaches depends on the step. A bad client certificate or key does not stop
    // name resolution and connection, so "ooFoooFF" still shows both as ok before the handshake
    // fails. A bad address leaves nothing to try, and the six steps after it are skipped. An
    // unknown host or a closed port skips the steps behind it, while a failed handshake makes the
    // ping fail too instead of skipping it.
    const Case cases[] = {
        {"plain HTTP",
         "",
         false,
         {},
         ecSuccess,
         "oossooso",
         {"gateway address     ok       http://127.0.0.1:", "name resolution     ok       127.0.0.1 (an address",
          "TCP connection      ok       127.0.0.1 port "}},
        {"a host name",
         "",
         false,
         {"GATEWAY_URL=http://localhost:{port}"},
         ecSuccess,
         "oossooso",
         {"name resolution     ok       localhost resolved in ", "; tried ", "127.0.0.1:"}},
        {"HTTPS with a client certificate",
         "server",
         true,
         {tls, roots, clientCert, clientKey},
         ecSuccess,
         "oooooooo",
         {"client certificate  ok       \"CN=sorvik-client,O=Sorvik Test\", valid until 20",
          "EC key of 256 bits, matches the certificate", "), the chain is trusted and names 127.0.0.1",
          "the client certificate was taken", "certificate 0: subject \"CN=127.0.0.1,O=Sorvik Test\", notAfter 20"}},
        {"a chain of three",
         "deep",
         false,
         {tls, roots},
         ecSuccess,
         "oossoooo",
         {"certificate 1: subject \"CN=Sorvik Deep Intermediate 2,O=Sorvik Test\", notAfter ",
          "certificate 2: subject \"CN=Sorvik Deep Intermediate 1,O=Sorvik Test\", notAfter "}},
        {"a chain deeper than allowed",
         "deep",
         false,
         {tls, roots, "PULL_SSL_VERIFY_MODE=1", "PULL_SSL_VERIFY_DEPTH=1"},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"raise"}},
        {"a key of another certificate",
         "server",
         true,
         {tls, roots, clientCert, "PULL_SSL_KEY=" + Cert("server.key")},
         CheckExitCode(TCheckStep::ClientKey),
         "oooFooFF",
         // The transfer refuses the pair as a call would, before the handshake.
         {"does not belong to the certificate PULL_SSL_CRT=" + Cert("client.crt"),
          "the handshake failed: unable to set private key file",
          "PULL_SSL_CRT and PULL_SSL_KEY must name a certificate and its key"}},
        {"an expired client certificate",
         "server",
         true,
         {tls, roots, "PULL_SSL_CRT=" + Cert("expired.crt"), "PULL_SSL_KEY=" + Cert("expired.key")},
         CheckExitCode(TCheckStep::ClientCertificate),
         "ooFoooFF",
         {"expired on 2020-02-01 00:00:00 UTC: ask the gateway's operator for a new certificate"}},
        {"no client certificate where one is demanded",
         "server",
         true,
         {tls, roots},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"the gateway asked for a client certificate: set PULL_SSL_CRT and PULL_SSL_KEY"}},
        {"an unknown CA",
         "unknown",
         false,
         {tls, roots},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"the CA \"CN=Sorvik Unknown Root,O=Sorvik Test\" is not among the roots of PULL_SSL_ROOT_CRT=",
          "certificate 0: subject \"CN=127.0.0.1,O=Sorvik Test\""}},
        {"another host's certificate",
         "wronghost",
         false,
         {tls, roots},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"is not for 127.0.0.1 (it is for DNS:wrong-host.invalid)"}},
        {"an expired gateway certificate",
         "expired",
         false,
         {tls, roots},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"certificate has expired", "notAfter 2020-02-01 00:00:00 UTC"}},
        {"a roots file without a certificate",
         "server",
         false,
         {tls, "PULL_SSL_ROOT_CRT=" + WriteFile("roots.pem", std::string("\0\x1b[2J junk\n", 12))},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"roots.pem holds no usable certificate"}},
        {"https without TLS",
         "server",
         false,
         {},
         CheckExitCode(TCheckStep::Address),
         "oFssssss",
         {"is https, and PULL_SSL_METHOD is 0: set it to 1"}},
        {"http with TLS",
         "",
         false,
         {tls},
         CheckExitCode(TCheckStep::Address),
         "oFssssss",
         {"is http, and PULL_SSL_METHOD is 1"}},
        {"https to a port of plain HTTP",
         "",
         false,
         {tls, "GATEWAY_URL=https://127.0.0.1:{port}"},
         CheckExitCode(TCheckStep::Tls),
         "oossooFF",
         {"the port does not speak TLS"}},
        {"a host nobody knows",
         "",
         false,
         {"GATEWAY_URL=http://nonexistent.invalid:80"},
         CheckExitCode(TCheckStep::Resolve),
         "oossFsss",
         {"Could not resolve host: nonexistent.invalid: check the host name in GATEWAY_URL"}},
        {"a closed port",
         "",
         false,
         {closedPort},
         CheckExitCode(TCheckStep::Connect),
         "oossoFss",
         {"(Connection refused): nothing listens there", "* connect to 127.0.0.1 port "}},
        {"a malformed address",
         "",
         false,
         {"GATEWAY_URL=http://127.0.0.1:99999"},
         CheckExitCode(TCheckStep::Address),
         "oFssssss",
         {"GATEWAY_URL=http://127.0.0.1:99999: the port is not 1 to 65535"}},
        // The calls take an address without a scheme as http, so the check does.
        {"an address without a scheme",
         "",
         false,
         {"GATEWAY_URL=127.0.0.1:{port}"},
         ecSuccess,
         "oossooso",
         {"(no scheme: read as http://127.0.0.1:", "the gateway answered the ping"}},
    };
    for (const Case& c : cases) {
        Restart(c.server, c.demandClientCert);
        std::vector<std::string> args;
        // Taken by value, because the table is const and the port is known only after the restart.
        for (std::string param : c.params) {
            if (const std::size_t at = param.find("{port}"); at != std::string::npos)
                param.replace(at, 6, std::to_string(Sim->Port()));
            args.insert(args.end(), {"--param", param});
        }
        // The default address comes after the row's own parameters. Rows that set GATEWAY_URL
        // themselves, such as the malformed one, rely on the first value given for a name being
        // the one that counts.
        args.insert(args.end(), {"--param", "GATEWAY_URL=" + Sim->BaseURL(), "check"});
        EXPECT_EQ(Run(args), c.code) << c.name << "\n" << Out.str() << Err.str();
        EXPECT_EQ(States(), c.states) << c.name << "\n" << Out.str();
        for (const std::string& text : c.shown)
            EXPECT_NE(Out.str().find(text), std::string::npos) << c.name << ": " << text << "\n" << Out.str();
        // Without --quiet, failed steps are reported on standard output with the others, so
        // standard error stays empty even in the rows that fail.
        EXPECT_EQ(Err.str(), "") << c.name;
    }
}

// Covers the two ends of the sequence, the settings file and the ping. RunBare is used where the
// test names its own settings file, Run where the fixture's settings apply.
TEST_F(CliCheck, SettingsFileAndPingFailures)
{
    // A missing file with --param values is a warning: they may be all
    // there is, and the other steps say whether they are enough.
    const std::string url = "GATEWAY_URL=" + Sim->BaseURL();
    EXPECT_EQ(RunBare({"--settings", (Dir / "none.ini").string(), "--param", "BA_ID=CLI", "--param", url, "check"}),
              ecSuccess);
    // A warning does not touch the exit code: the first letter is 'w', yet the run above ended
    // with ecSuccess.
    EXPECT_EQ(States(), "wossooso") << Out.str();
    EXPECT_NE(Out.str().find("none.ini does not exist"), std::string::npos) << Out.str();
    // Without any parameter it is a failure.
    TCheckSettings bare;
    // The settings step is called directly here, with a file that does not exist and no parameter
    // set, so there is nothing left to work with.
    bare.SettingsFile = (Dir / "none.ini").string();
    const TCheckResult missing = TGatewayCheck(bare).Settings();
    EXPECT_EQ(missing.State, TCheckState::Failed) << missing.Detail;
    EXPECT_NE(missing.Detail.find("none is given"), std::string::npos) << missing.Detail;

    // A store setting that cannot be used is the file's failure; the
    // steps that need no store go on.
    for (const char* line : {"StoreSync=fast", "StoreKeepDays=-1"}) {
        // The VM_WS section is complete, so the store line is the only thing wrong and the steps
        // after the settings behave as in a good run. A negative StoreKeepDays is reported by the
        // check, although ReadStoreSettings by itself reads such a value as 0.
        const std::string file =
            WriteFile("store.ini", std::string("[VM_WS-Client]\n") + line + "\n\n[VM_WS]\nBA_ID=CLI\n" + url + "\n");
        EXPECT_EQ(RunBare({"--settings", file, "check"}), CheckExitCode(TCheckStep::Settings)) << line << Err.str();
        EXPECT_EQ(States(), "Fossooso") << Out.str();
        EXPECT_NE(Out.str().find(std::string("store.ini: ") + line), std::string::npos) << Out.str();
        EXPECT_EQ(Err.str(), "") << line;
    }

    // One that cannot be read: nothing else can be known.
    EXPECT_EQ(RunBare({"--settings", Dir.string(), "check"}), CheckExitCode(TCheckStep::Settings));
    // A folder given as the settings file exists but cannot be read, so unlike the missing file it
    // is a failure and not a warning, and the other seven steps are skipped.
    EXPECT_EQ(States(), "Fsssssss") << Out.str();

    sim::TAccountSettings refuse;
    // The fault is tied to the ping, so the connection still succeeds and only the last step
    // fails. It is set for account "CLI", which must be the BA_ID in the fixture's settings for
    // the refusal to take effect.
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "ping", 0, 0});
    Sim->State().SetAccountSettings("CLI", refuse);
    EXPECT_EQ(Run({"check"}), CheckExitCode(TCheckStep::Ping));
    EXPECT_EQ(States(), "oossoosF") << Out.str();
    EXPECT_NE(Out.str().find("the gateway refused: Simulated refusal: check BA_ID \"CLI\""), std::string::npos);

    // Quiet: the failures alone, on standard error.
    EXPECT_EQ(Run({"--quiet", "check"}), CheckExitCode(TCheckStep::Ping));
    EXPECT_EQ(Out.str(), "");
    EXPECT_EQ(Err.str().rfind("sorvik-cli: ping: the gateway refused: Simulated refusal", 0), 0u) << Err.str();
    // The steps that passed or were skipped print nothing in quiet mode, so the single failure
    // gives exactly one line.
    EXPECT_EQ(Lines(Err.str()).size(), 1u) << Err.str();
}

// The time is passed in as an argument, so validity can be tested without touching the system
// clock. Against 825 days, the offset of 815 leaves about ten and gives a warning, 830 is past the
// end, and two days back lies before the start.
TEST_F(CliCheck, ClientCertificateValidityAgainstTheClock)
{
    // The test certificates are valid for 825 days from their making.
    using namespace std::chrono;
    // Read once, so that all rows count from the same moment. The offsets stay days away from both
    // ends of the validity, so the short time since the certificates were made does not matter.
    const auto now = system_clock::now();
    const struct {
        system_clock::time_point at;
        TCheckState state;
        const char* detail;
    } cases[] = {
        {now, TCheckState::Ok, ", valid until "},
        {now + days(825 - 10), TCheckState::Warning, "days left): ask for a new one in time"},
        {now + days(830), TCheckState::Failed, " expired on "},
        {now - days(2), TCheckState::Failed, " is valid only from "},
    };
    for (const auto& c : cases) {
        TCheckSettings settings;
        settings.SslMethod = 1;
        settings.CertFile = Cert("client.crt");
        // No gateway address is set, because this step looks only at the certificate's file and
        // the time given.
        TGatewayCheck check(settings);
        const TCheckResult result = check.ClientCertificate(c.at);
        EXPECT_EQ(result.State, c.state) << result.Detail;
        EXPECT_NE(result.Detail.find(c.detail), std::string::npos) << result.Detail;
    }
}

// Runs the two file steps directly, without a gateway. A certificate that cannot be used leaves
// the key's step skipped, since there is nothing to match a key against; a usable certificate lets
// the key fail on its own account.
TEST_F(CliCheck, HostileCertificateAndKeyFiles)
{
    std::ifstream certIn(Cert("client.crt")), keyIn(Cert("client.key"));
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration; the empty braces stand for the end-of-stream iterator.
    const std::string cert((std::istreambuf_iterator<char>(certIn)), {});
    const std::string key((std::istreambuf_iterator<char>(keyIn)), {});
    const std::string large = (Dir / "large.pem").string();
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(large).close();
    // 2 MiB is twice the limit of 1024 KiB, so the file must be refused for its size and not for
    // its content.
    std::filesystem::resize_file(large, 2 * 1024 * 1024);
    const struct {
        std::string certFile;
        // With no key file set, the key is looked for in the certificate's file: both.pem passes
        // that way, while client.crt alone fails and asks for PULL_SSL_KEY.
        std::string keyFile;  // empty: none set
        TCheckState certState, keyState;
        const char* detail;  // in the first failed step's detail
    } cases[] = {
        {WriteFile("empty.pem", ""), "", TCheckState::Failed, TCheckState::Skipped, "holds no certificate in PEM"},
        {WriteFile("garbage.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), "",
         TCheckState::Failed, TCheckState::Skipped, "holds no certificate in PEM"},
        {WriteFile("nul.pem", std::string(300, '\0')), "", TCheckState::Failed, TCheckState::Skipped,
         "holds no certificate in PEM"},
        {(Dir / "missing.pem").string(), "", TCheckState::Failed, TCheckState::Skipped, "No such file or directory"},
        {Dir.string(), "", TCheckState::Failed, TCheckState::Skipped, "not a regular file"},
        {large, "", TCheckState::Failed, TCheckState::Skipped, "larger than 1024 KiB"},
        // The key from the certificate's file, as the transports take it.
        {WriteFile("both.pem", cert + key), "", TCheckState::Ok, TCheckState::Ok, nullptr},
        {Cert("client.crt"), "", TCheckState::Ok, TCheckState::Failed, ": set PULL_SSL_KEY to the key's file"},
        {Cert("client.crt"), WriteFile("cut.key", key.substr(0, key.size() / 2)), TCheckState::Ok, TCheckState::Failed,
         "holds no private key in PEM that opens without a passphrase"},
        {Cert("client.crt"), WriteFile("nul.key", std::string("\0\0\0", 3)), TCheckState::Ok, TCheckState::Failed,
         "holds no private key in PEM"},
    };
    for (const auto& c : cases) {
        TCheckSettings settings;
        settings.SslMethod = 1;
        settings.CertFile = c.certFile;
        settings.KeyFile = c.keyFile;
        TGatewayCheck check(settings);
        const TCheckResult certificate = check.ClientCertificate(std::chrono::system_clock::now());
        // Called after the certificate's step on the same object, in the order in which the
        // command reports the two.
        const TCheckResult matched = check.ClientKey();
        EXPECT_EQ(certificate.State, c.certState) << c.certFile << ": " << certificate.Detail;
        EXPECT_EQ(matched.State, c.keyState) << c.certFile << ": " << matched.Detail;
        // A failed certificate comes first and its key is then only skipped, so the key's detail
        // is of interest only when the certificate passed.
        const std::string& detail = certificate.State == TCheckState::Failed ? certificate.Detail : matched.Detail;
        // Null marks the row in which both steps pass; std::string::find must not be given a null
        // pointer.
        if (c.detail) {
            EXPECT_NE(detail.find(c.detail), std::string::npos) << c.certFile << ": " << detail;
        }
    }
}

// Checks how an address is taken apart without any network. The port defaults to 80 or 443 by
// scheme, an empty path becomes "/", the brackets of an IPv6 address are removed, and a user name
// and password do not end up in the host.
TEST(CliCheckEndpoint, UrlsFromTheSettings)
{
    struct Case {
        const char* url;
        // Rows with an error leave the remaining members at their defaults, which are not compared
        // once the parser has thrown.
        const char* error;  // null: parsed as below
        bool tls = false;
        const char* host = "";
        std::uint16_t port = 0;
        const char* path = "";
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/sorvik/services/PPGwPort", nullptr, false, "127.0.0.1", 8080,
         "/sorvik/services/PPGwPort"},
        {"HTTPS://gateway.example/x", nullptr, true, "gateway.example", 443, "/x"},
        {"http://h", nullptr, false, "h", 80, "/"},
        {"https://[::1]:8443/p", nullptr, true, "::1", 8443, "/p"},
        {"http://user:secret@h:81/", nullptr, false, "h", 81, "/"},
        {"http://h?x", nullptr, false, "h", 80, "/?x"},
        // Without a scheme, as libcurl guesses it for the calls.
        {"h:80", nullptr, false, "h", 80, "/"},
        {"127.0.0.1:8080/p", nullptr, false, "127.0.0.1", 8080, "/p"},
        {"http://h:/", nullptr, false, "h", 80, "/"},
        {"ftp://h/", "the scheme is not http:// or https://"},
        {"ftp.example:21", "the scheme is not http:// or https://"},
        {"", "no host name"},
        {"http://", "no host name"},
        {"http://:80/", "no host name"},
        {"http://h:0/", "the port is not 1 to 65535"},
        {"http://h:65536/", "the port is not 1 to 65535"},
        {"http://h:-1/", "the port is not 1 to 65535"},
        {"http://h:99999999999999999999/", "the port is not 1 to 65535"},
        {"http://[::1]x/", "the port is not 1 to 65535"},
        {"http://[::1/", "not a usable IPv6 address in [ ]"},
        {"http://h\x1b[2J:80/", "not a usable host name"},
        {"http://a b/", "not a usable host name"},
    };
    for (const Case& c : cases) {
        try {
            const TGatewayEndpoint endpoint = ParseGatewayEndpoint(c.url);
            // Reached only if the parser accepted the address, so a row that expects an error
            // fails here.
            EXPECT_EQ(c.error, nullptr) << c.url;
            EXPECT_EQ(endpoint.Tls, c.tls) << c.url;
            EXPECT_EQ(endpoint.Host, c.host) << c.url;
            EXPECT_EQ(endpoint.Port, c.port) << c.url;
            EXPECT_EQ(endpoint.Path, c.path) << c.url;
        } catch (const std::exception& E) {
            // EXPECT_STREQ accepts a null pointer, so an address that should have parsed but threw
            // is reported as a mismatch and does not crash the test.
            EXPECT_STREQ(E.what(), c.error) << c.url;
        }
    }
}

// The help must list each step with its exit code. The rows are built from CheckSteps,
// CheckExitCode and CheckStepName, so a step added there without a line in the help fails here.
TEST(CliCheckHelp, NamesEveryStepWithItsExitCode)
{
    const std::string help = CliHelp(TCommand::Check);
    for (TCheckStep step : CheckSteps) {
        // The blank after the name keeps a longer name that begins the same way from passing for
        // this one.
        const std::string row = "  " + std::to_string(CheckExitCode(step)) + "  " + CheckStepName(step) + " ";
        EXPECT_NE(help.find(row), std::string::npos) << row << "\n" << help;
    }
}
