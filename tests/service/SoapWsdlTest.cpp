// The published description: its bindings as written, and a client made
// from it by another toolkit (gSOAP's wsdl2h and soapcpp2, when installed)
// whose messages our codec reads as the calls they are meant to be.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../TempDir.h"
#include "service/SoapCodec.h"
#include "service/SoapWsdl.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {
namespace {

// Only the push port is passed in, and it is the only one given a service entry with an address.
// The types, messages and bindings of the document-style ports are expected in the text all the
// same.
const std::string Wsdl = WriteWsdl("urn:sorvik-push", "http://127.0.0.1:8090", {&PushPPGwInfo()});

// Input and output are alike for the document-style ports. Neither body names a namespace or an
// encodingStyle, unlike the push port's.
const std::string DocumentBody =
    "<input><soap:body use=\"literal\"/></input><output><soap:body use=\"literal\"/></output>";

// Written without any white space between the elements, since the result is searched for as a
// plain substring.
std::string DocumentOperation(const std::string& aName, const std::string& aAction)
{
    return "<operation name=\"" + aName + "\"><soap:operation soapAction=\"" + aAction + "\" style=\"document\"/>" +
           DocumentBody + "</operation>";
}

// One fragment of the description per port, exactly as it must read: the
// document-style ports are document/literal wrapped (parts name elements,
// the wrappers are the codec's, no namespace on soap:body), the push port
// stays RPC with SOAP encoding.
TEST(SoapWsdl, BindingsAndMessagesOfEachPort)
{
    const std::string ns = ServiceNamespace;
    const std::string binding = "<soap:binding style=\"document\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>";
    // Each fragment is one unbroken stretch of the description, so the order of elements,
    // attributes and operations within it counts, such as confirm, ping, receive, send for PPGw.
    // The order of the fragments among themselves doesn't. Null objects are described in two ways:
    // a parameter such as mc is nillable and therefore present, whereas a result such as
    // pingReturn may be left out.
    const struct {
        const char* port;
        std::vector<std::string> fragments;
    } cases[] = {
        {"SimpleSmsGw",
         {"<binding name=\"SimpleSmsGwbinding\" type=\"tns:SimpleSmsGw\">" + binding +
              DocumentOperation("sendSms", ns + "/SimpleSmsGw/sendSms") + "</binding>",
          "<message name=\"SimpleSmsGw_sendSmsRequest\"><part name=\"parameters\" element=\"ns1:sendSms\"/></message>"
          "<message name=\"SimpleSmsGw_sendSmsResponse\"><part name=\"parameters\" "
          "element=\"ns1:sendSmsResponse\"/></message>",
          "<xs:element name=\"sendSms\"><xs:complexType><xs:sequence>"
          "<xs:element name=\"baID\" type=\"xs:string\" form=\"qualified\"/>"
          "<xs:element name=\"text\" type=\"xs:string\" form=\"qualified\"/>"
          "<xs:element name=\"toNumber\" type=\"xs:string\" form=\"qualified\"/>"
          "<xs:element name=\"fromNumber\" type=\"xs:string\" form=\"qualified\"/>"
          "<xs:element name=\"validityPeriod\" type=\"xs:long\" form=\"qualified\"/>"
          "<xs:element name=\"priority\" type=\"xs:string\" form=\"qualified\"/>"
          "<xs:element name=\"intruder\" type=\"xs:boolean\" form=\"qualified\"/>"
          "</xs:sequence></xs:complexType></xs:element>"
          "<xs:element name=\"sendSmsResponse\"><xs:complexType><xs:sequence>"
          "<xs:element name=\"sendSmsReturn\" type=\"xs:string\" form=\"qualified\"/>"
          "</xs:sequence></xs:complexType></xs:element>"}},
        {"PPGw",
         {"<binding name=\"PPGwbinding\" type=\"tns:PPGw\">" + binding +
              DocumentOperation("confirm", ns + "/PPGw/confirm") + DocumentOperation("ping", ns + "/PPGw/ping") +
              DocumentOperation("receive", ns + "/PPGw/receive") + DocumentOperation("send", ns + "/PPGw/send") +
              "</binding>",
          "<message name=\"PPGw_pingRequest\"><part name=\"parameters\" element=\"ns1:ping\"/></message>"
          "<message name=\"PPGw_pingResponse\"><part name=\"parameters\" element=\"ns1:pingResponse\"/></message>",
          "<xs:element name=\"ping\"><xs:complexType><xs:sequence>"
          "<xs:element name=\"baID\" type=\"xs:string\" form=\"qualified\"/>"
          "</xs:sequence></xs:complexType></xs:element>"
          "<xs:element name=\"pingResponse\"><xs:complexType><xs:sequence>"
          "<xs:element name=\"pingReturn\" type=\"ns1:Response\" form=\"qualified\" minOccurs=\"0\"/>"
          "</xs:sequence></xs:complexType></xs:element>",
          "<xs:element name=\"send\"><xs:complexType><xs:sequence>"
          "<xs:element name=\"mc\" type=\"ns1:MessageContainer\" form=\"qualified\" nillable=\"true\"/>"
          "</xs:sequence></xs:complexType></xs:element>"}},
        {"GatewayManager",
         {"<binding name=\"GatewayManagerbinding\" type=\"tns:GatewayManager\">" + binding +
              DocumentOperation("activateBA", ns + "/GatewayManager/activateBA") +
              DocumentOperation("deactivateBA", ns + "/GatewayManager/deactivateBA") + "</binding>",
          "<message name=\"GatewayManager_deactivateBARequest\"><part name=\"parameters\" "
          "element=\"ns1:deactivateBA\"/></message>"}},
        {"PushPPGw",
         {"<binding name=\"PushPPGwbinding\" type=\"tns:PushPPGw\"><soap:binding style=\"rpc\" "
          "transport=\"http://schemas.xmlsoap.org/soap/http\"/><operation name=\"send\"><soap:operation "
          "soapAction=\"" +
              ns + "/PushPPGw/send\" style=\"rpc\"/><input><soap:body use=\"encoded\" encodingStyle=\"" +
              SoapEncodingNamespace + "\" namespace=\"" + ns + "/PushPPGw\"/></input><output><soap:body " +
              "use=\"encoded\" encodingStyle=\"" + SoapEncodingNamespace + "\" namespace=\"" + ns +
              "/PushPPGw\"/></output></operation></binding>",
          "<message name=\"PushPPGw_sendRequest\"><part name=\"mc\" type=\"ns1:MessageContainer\"/></message>"
          "<message name=\"PushPPGw_sendResponse\"><part name=\"return\" type=\"ns1:Response\"/></message>",
          "<service name=\"MessagingGatewayservice\"><port name=\"PushPPGwPort\" binding=\"tns:PushPPGwbinding\">"
          "<soap:address location=\"http://127.0.0.1:8090/soap/PushPPGw\"/></port></service>"}},
    };
    for (const auto& c : cases)
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(Wsdl.find(fragment), std::string::npos) << c.port << ": " << fragment;
    // The closing bracket in the searched text makes this the last attribute of its element.
    EXPECT_NE(Wsdl.find(" targetNamespace=\"urn:sorvik-push\">"), std::string::npos);
    // Each wrapper is declared once, though two ports have a "send".
    EXPECT_EQ(Wsdl.find("<xs:element name=\"send\">"), Wsdl.rfind("<xs:element name=\"send\">"));
}

// ---- a client made from the description by gSOAP

std::string FindProgram(const std::string& aName)
{
    // Without a PATH the stream is empty, the loop doesn't run and the result is the empty string,
    // which stands for a program that wasn't found.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry, as between the colons of "/bin::/usr/bin", means the current directory.
        // The first match wins, as in a shell.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / aName;
        std::error_code ec;
        // The overload with an error code gives false for a directory that is missing or can't be
        // read, where the other one could throw and end the test. A plain file isn't enough: this
        // process must also be allowed to execute it.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// The sample messages soapcpp2 writes for the operations, by file name
// ("<binding>.<operation>.req.xml" and ".res.xml").
struct TSample {
    // The bare file name without its directory; the binding and the operation are recognised by
    // it.
    std::string File;
    std::string Text;
};

// Collects the files of a directory whose names end in aEnding, each with its whole text. The
// directory is listed in no particular order, so callers pick samples by name and not by position.
std::vector<TSample> Samples(const std::filesystem::path& aDir, const std::string& aEnding)
{
    std::vector<TSample> samples;
    for (const auto& entry : std::filesystem::directory_iterator(aDir)) {
        const std::string name = entry.path().filename().string();
        // The size is tested first because the subtraction is unsigned and would wrap around for a
        // shorter name. For "PPGwbinding.send.req.xml" with its 24 characters and the ending
        // ".req.xml" with 8, the comparison starts at 16. A name that is nothing but the ending is
        // left out.
        if (name.size() > aEnding.size() && name.compare(name.size() - aEnding.size(), aEnding.size(), aEnding) == 0)
            samples.push_back({name, test::ReadFile(entry.path().string())});
    }
    return samples;
}

TEST(SoapWsdl, AClientGeneratedByGsoapSendsWhatTheCodecReads)
{
    const std::string wsdl2h = FindProgram("wsdl2h"), soapcpp2 = FindProgram("soapcpp2");
    // Both tools are needed, the first to make a header from the description and the second to
    // make the client from that header. Skipping leaves the test here, so a machine without them
    // reports neither success nor failure.
    if (wsdl2h.empty() || soapcpp2.empty())
        GTEST_SKIP() << "gSOAP's wsdl2h and soapcpp2 are not installed (Debian package gsoap)";
    test::TTempDir dir;
    test::WriteFile(dir / "push.wsdl", Wsdl);
    // The tools are given relative file names and write into the current directory, hence the cd.
    // The paths stand in single quotes so that blanks in them do no harm. Joined by &&, the
    // commands stop at the first that fails, and the shell's status is then not 0.
    const std::string command = "cd '" + dir.Path().string() + "' && '" + wsdl2h +
                                "' -o push.h push.wsdl >gsoap.log 2>&1 && '" + soapcpp2 +
                                "' -C push.h >>gsoap.log 2>&1";
    // The tools' output went into the log, so the log is the only place that tells why they
    // failed.
    ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFile(dir / "gsoap.log");

    const std::vector<TSample> requests = Samples(dir.Path(), ".req.xml");
    const std::vector<TSample> responses = Samples(dir.Path(), ".res.xml");
    // Gives "PushPPGwbinding.", the start of the push port's sample names. Those messages are RPC
    // with SOAP encoding, so the document reader must not get them.
    const std::string pushPrefix = PushPPGwInfo().Name + "binding.";
    for (const TPortTypeInfo* port : {&SimpleSmsGwInfo(), &PPGwInfo(), &GatewayManagerInfo()}) {
        for (const TOperationInfo& op : port->Operations) {
            const std::string what = port->Name + "." + op.Name;
            // The dot in front matters: "deactivateBA.req.xml" also ends in "activateBA.req.xml",
            // and only the dot keeps the two operations of GatewayManager apart.
            const std::string ending = "." + op.Name + ".req.xml";
            // The request is the operation's wrapper holding every parameter.
            int read = 0;
            for (const TSample& s : requests) {
                // Samples are chosen by operation and not by port. PPGw and the push port both
                // have a "send", so without the prefix test two files would match. The same holds
                // for the answers further down.
                if (s.File.rfind(pushPrefix, 0) == 0 || !s.File.ends_with(ending))
                    continue;
                // Caught for each sample, so one unreadable message is reported with its text and
                // the remaining operations are still tried.
                try {
                    TSoapRequest call = ReadDocumentRequest(s.Text, *port);
                    EXPECT_EQ(call.Operation->Name, op.Name) << what;
                    ++read;
                } catch (const ESoapError& E) {
                    ADD_FAILURE() << what << " (" << s.File << "): " << E.what() << "\n" << s.Text;
                }
            }
            // Exactly one, which also catches an operation for which no sample was generated: the
            // loop alone would pass over it in silence.
            EXPECT_EQ(read, 1) << what;
            // The answer the generated client expects is the one our
            // simulator writes and our client reads.
            const std::string resEnding = "." + op.Name + ".res.xml";
            int answers = 0;
            for (const TSample& s : responses) {
                if (s.File.rfind(pushPrefix, 0) == 0 || !s.File.ends_with(resEnding))
                    continue;
                // Counted before reading, unlike the requests, so this number says that the sample
                // exists, whether or not it can be read.
                ++answers;
                try {
                    TSoapValue result = ReadResponse(s.Text, *port, op.Name);
                    // An object result has to be there and not merely be readable, since a null
                    // would also come back without an error. For other kinds of result it is
                    // enough that the reader accepts the answer.
                    if (op.ResultKind == TValueKind::Object) {
                        EXPECT_TRUE(std::get<std::unique_ptr<TRemotable>>(result)) << what << "\n" << s.Text;
                    }
                } catch (const ESoapError& E) {
                    ADD_FAILURE() << what << " (" << s.File << "): " << E.what() << "\n" << s.Text;
                }
            }
            EXPECT_EQ(answers, 1) << what;
        }
    }

    // The push port's call still reads as a container, as it did before.
    int pushes = 0;
    for (const TSample& s : requests) {
        // The reverse of the filter above: now only the push port's samples are let through, and
        // they go to the RPC reader.
        if (s.File.rfind(pushPrefix, 0) != 0)
            continue;
        TSoapRequest call = ReadRequest(s.Text, PushPPGwInfo().ActionFor("send"), "/soap/PushPPGw");
        EXPECT_EQ(call.Operation->Name, "send");
        EXPECT_TRUE(TakeObject<MessageContainer>(call.Arguments.at(0)));
        ++pushes;
    }
    // The push port has the single operation "send", so one request is expected. Without this
    // count an empty list would pass.
    EXPECT_EQ(pushes, 1);
}

}  // namespace
}  // namespace sorvik
