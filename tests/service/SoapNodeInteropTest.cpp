// Interoperation with an independent toolkit: node-soap serves the
// gateway's published description (when node and its soap module are
// installed) and reads what our encoder sends, a part of a long text
// among it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include <string>

#include "../TempDir.h"
#include "SoapTestSupport.h"
#include "service/SmsParts.h"
#include "service/SoapCodec.h"
#include "service/SoapWsdl.h"

namespace sorvik {
namespace {

std::string SendDocument(std::unique_ptr<TextSms> aSms)
{
    MessageContainer mc;
    mc.selector = SelectorTextSms;
    mc.textSms = std::move(aSms);
    TSoapArg args[] = {static_cast<const TRemotable*>(&mc)};
    return WriteRequest(PPGwInfo(), "send", args);
}

TEST(SoapNodeInterop, TheGatewayAcceptsAPartWithHeaderAndMultiPart)
{
    // scripts/setup installs the module there; NODE_PATH set by the caller wins.
    const std::string node = "NODE_PATH=\"${NODE_PATH:-/opt/sorvik-test/node/node_modules}\" node";
    if (std::system((node + " -e \"require('soap')\" >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "node or its soap module is not installed (npm install soap; NODE_PATH may name where)";
    test::TTempDir dir;
    test::WriteFile(dir / "gateway.wsdl", WriteWsdl(ServiceNamespace, "http://127.0.0.1:1", {&PPGwInfo()}));
    auto part = test::SampleTextSms();
    part->header = StringToBytes(ConcatPartHeader(42, 3, 1));
    part->multiPart = true;
    test::WriteFile(dir / "part.xml", SendDocument(std::move(part)));
    test::WriteFile(dir / "single.xml", SendDocument(test::SampleTextSms()));

    const std::string command = "cd '" + dir.Path().string() +
                                "' && " + node + " '" SORVIK_NODE_GATEWAY
                                "' gateway.wsdl part.xml single.xml >out.json 2>node.log";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFile(dir / "node.log");
    std::istringstream lines(test::ReadFile(dir / "out.json"));
    std::vector<nlohmann::json> answers;
    for (std::string line; std::getline(lines, line);)
        answers.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(answers.size(), 2u) << test::ReadFile(dir / "out.json");

    for (std::size_t i = 0; i < answers.size(); ++i) {
        const nlohmann::json& a = answers[i];
        SCOPED_TRACE(i == 0 ? "part" : "single");
        EXPECT_EQ(a["status"], 200) << a["body"];
        TSoapValue value = ReadResponse(a["body"].get<std::string>(), PPGwInfo(), "send");
        auto response = TakeObject<Response>(value);
        ASSERT_TRUE(response) << a["body"];
        EXPECT_EQ(response->code, "ISUC_SEND");
        ASSERT_TRUE(a["args"].is_object()) << a;
        const nlohmann::json& sms = a["args"]["mc"]["textSms"];
        EXPECT_EQ(sms["text"], test::SampleTextSms()->text) << a["args"];
        // The toolkit gives base64Binary as its text and xsd:boolean as a
        // boolean or its text, as it reads the schema.
        const nlohmann::json multiPart = sms["multiPart"];
        const bool isPart = multiPart == true || multiPart == "true";
        EXPECT_EQ(isPart, i == 0) << a["args"];
        if (i == 0) {
            EXPECT_EQ(sms["header"], "AAMqAwE=") << a["args"];  // 00 03 2A 03 01
        }
    }
}

}  // namespace
}  // namespace sorvik
