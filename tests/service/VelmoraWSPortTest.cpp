/*
 * Checks the helpers around the service classes: conversions between message fields and plain
 * values, the status drawn from a response, the registry contents, the default endpoints and the
 * port factories. Most tests are tables of inputs with the exact value expected. The factory test
 * uses a recording transport that notes its URL and counts destructions, which makes ownership
 * visible. It also sets the process-wide default transport factory and has to clear it before it
 * ends.
 */
#include <gtest/gtest.h>

#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {
namespace {

TEST(SmsFunctions, ValidityPeriodRoundsDaysToSeconds)
{
    TextSms sms;
    // A day is 86400 seconds, so 5/1440 of a day gives 300. Negative input is not scaled: -0.001
    // days would be -86.4 seconds, but gives -1 just as -1 does.
    struct {
        double days;
        std::int64_t seconds;
    } cases[] = {{5.0 / 1440, 300},
                 {0, 0},
                 {-1, -1},
                 {-0.001, -1},
                 {1.0 / 24, 3600},
                 {7, 604800},
                 // halves to even
                 {0.5 / 86400, 0}};
    for (const auto& c : cases) {
        SetSmsValidityPeriod(sms, c.days);
        EXPECT_EQ(sms.validityPeriod, c.seconds) << c.days;
    }
    // Entries match ValidityPeriods by position. The loop runs to the size of that list, so an
    // entry added there needs its seconds added here at the same place.
    const std::int64_t table[] = {0, -1, 300, 900, 1800, 3600, 21600, 43200, 86400, 172800, 345600, 604800};
    for (std::size_t i = 0; i < ValidityPeriods.size(); ++i)
        EXPECT_EQ(ValidityPeriodSeconds(ValidityPeriods[i].Value), table[i]) << ValidityPeriods[i].Name;
}

TEST(SmsFunctions, PayloadWithAndWithoutUserDataHeader)
{
    // With a header, the first byte gives the header's length and is itself not stored: \x05 takes
    // the next five bytes as header and leaves "AB" as payload. A length of 0 gives an empty
    // header, and a header may use up the whole body. Without the flag, the same leading \x05 is
    // ordinary payload. Explicit lengths keep the zero bytes in the strings.
    struct {
        std::string body;
        bool withUDH;
        std::string header;
        std::string payload;
    } cases[] = {
        {std::string("\x05\x00\x03\x01\x02\x01\x41\x42", 8), true, std::string("\x00\x03\x01\x02\x01", 5), "AB"},
        {std::string("\x00\x41", 2), true, "", "A"},
        {std::string("\x02\x01\x02", 3), true, "\x01\x02", ""},
        {std::string("\x05\x00\x03", 3), false, "", std::string("\x05\x00\x03", 3)},
    };
    for (const auto& c : cases) {
        BinarySms sms;
        // An old header is set first, so the cases that expect an empty one prove that it is
        // cleared and not just left alone.
        sms.header = {9, 9};
        SetSmsPayload(sms, c.body, c.withUDH);
        EXPECT_EQ(GetSmsHeader(sms), c.header);
        EXPECT_EQ(sms.GetPayload(), c.payload);
    }
}

TEST(SmsFunctions, BadUserDataHeaderChangesNothing)
{
    // The first body promises five header bytes but has two; the second lacks even the length
    // byte. Both must be refused before the message is touched, so the values set below have to
    // survive.
    for (const std::string& body : {std::string("\x05\x00\x03", 3), std::string()}) {
        BinarySms sms;
        sms.header = {7};
        sms.data = {1, 2};
        try {
            SetSmsPayload(sms, body, true);
            FAIL() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Bad UDH format");
        }
        EXPECT_EQ(sms.header, TByteDynArray{7});
        EXPECT_EQ(sms.data, (TByteDynArray{1, 2}));
    }
}

TEST(SmsFunctions, PidPriorityReportLevelAndBytes)
{
    TextSms sms;
    SetSmsPID(sms, 127);
    EXPECT_EQ(sms.protocolIdentifier, "127");
    EXPECT_EQ(GetSmsPID(sms), 127);
    // The whole text must be a decimal number in range. Leading or trailing letters, a hex prefix,
    // an empty text and an overflowing number all read as 0, without an exception.
    for (const char* bad : {"", "x1", "1x", "0x10", "99999999999"}) {
        sms.protocolIdentifier = bad;
        EXPECT_EQ(GetSmsPID(sms), 0) << bad;
    }
    // Priority 0 is written as "1", so the number passed in is not the text that is sent.
    SetSmsPriority(sms, 0);
    EXPECT_EQ(sms.priority_, "1");
    SetSmsReportLevel(sms, 3);
    EXPECT_EQ(sms.reportLevel_, "all");

    // Holds a zero byte and two bytes above 127. A conversion that stopped at the zero or changed
    // the high bytes would fail the size check or the round trip.
    std::string raw("\x00\xff\x80z", 4);
    EXPECT_EQ(StringToBytes(raw).size(), 4u);
    EXPECT_EQ(BytesToString(StringToBytes(raw)), raw);
    SetSmsHeader(sms, raw);
    EXPECT_EQ(GetSmsHeader(sms), raw);
    SetSmsHeader(sms, "");
    EXPECT_TRUE(sms.header.empty());
}

TEST(ResponseStatus, TypeDecidesAndCodeIsConsultedOnlyWhenTypeIsUnknown)
{
    // The type is matched without regard to case and, once known, wins over the code: SUCCESS with
    // EAPP_001 is still a success. Otherwise the part of the code before the underscore decides,
    // and here case counts. EAUT has no underscore, _x has nothing before it and a leading blank
    // spoils the match, so all three stay unknown.
    struct {
        const char* type;
        const char* code;
        TResponseStatus status;
    } cases[] = {
        {"success", "", rsSuccess},
        {"SUCCESS", "EAPP_001", rsSuccess},
        {"", "ISUC_000", rsSuccess},
        {"", "isuc_000", rsUnknown},
        {"WHATEVER", "EINT_5", rsInternalError},
        {"", "", rsUnknown},
        {"", "EFMT_1", rsFormatError},
        {"Authorization_Error", "", rsAuthorizationError},
        {"", "_x", rsUnknown},
        {"", "EAUT", rsUnknown},
        {"", " EAPP_1", rsUnknown},
    };
    for (const auto& c : cases) {
        Response r;
        r.type_ = c.type;
        r.code = c.code;
        EXPECT_EQ(GetResponseStatus(r), c.status) << c.type << "/" << c.code;
    }
}

TEST(Registry, ClassesMembersAndPortTypes)
{
    RegisterVelmoraWS();
    RegisterVelmoraWS();  // a second time changes nothing
    const TSoapRegistry& reg = SoapRegistry();
    for (const char* name : {"Message", "Response", "MmsPart", "PremiumInfo", "Request", "Mms", "Sms", "TextSms",
                             "BinarySms", "MessageContainer"})
        EXPECT_NE(reg.FindClass(ServiceNamespace, name), nullptr) << name;

    std::vector<std::string> names;
    for (const auto& m : TextSms::StaticClassInfo().Members)
        names.push_back(m.XmlName);
    // The order is part of the check: inherited members come first, and the class's own text
    // member is last.
    EXPECT_EQ(names, (std::vector<std::string>{"baID", "msgID", "priority", "dataCodingScheme", "fromNumber", "header",
                                               "premiumInfo", "protocolIdentifier", "reportLevel", "toNumber",
                                               "validityPeriod", "intruder", "multiPart", "text"}));
    EXPECT_STREQ(Mms::StaticClassInfo().Members[8].XmlName, "reportLevel");
    // The XML name differs from the C++ member, which is called type_.
    EXPECT_STREQ(Response::StaticClassInfo().Members.back().XmlName, "type");

    const std::string ns = ServiceNamespace;
    EXPECT_EQ(PPGwInfo().ActionFor("ping"), ns + "/PPGw/ping");
    EXPECT_EQ(SimpleSmsGwInfo().ActionFor("sendSms"), ns + "/SimpleSmsGw/sendSms");
    EXPECT_EQ(GatewayManagerInfo().ActionFor("activateBA"), ns + "/GatewayManager/activateBA");
    EXPECT_EQ(PushPPGwInfo().Namespace, ns + "/PushPPGw");
    EXPECT_EQ(PushPPGwInfo().ActionFor("send"), ns + "/PushPPGw/send");
    EXPECT_EQ(PPGwInfo().Style, TSoapStyle::Document);
    EXPECT_EQ(PushPPGwInfo().Style, TSoapStyle::Rpc);
    EXPECT_EQ(reg.FindPortType("pushppgw", true), &PushPPGwInfo());
    // The result has three values: 1, 0 and -1 for text that is no boolean. It must not be used
    // directly as a condition, since -1 would count as true.
    EXPECT_EQ(reg.ParseBool("1"), 1);
    EXPECT_EQ(reg.ParseBool("FaLsE"), 0);
    EXPECT_EQ(reg.ParseBool("yes"), -1);
}

TEST(Endpoints, DefaultAndOverriddenGatewayAddress)
{
    // An override replaces the base address alone, and the service path is still appended. Its
    // trailing slash must not lead to a double slash in the result.
    EXPECT_EQ(DefaultEndpoint(TGatewayPort::PPGw), std::string(DefaultGatewayAddress) + "/sorvik/services/PPGwPort");
    EXPECT_EQ(DefaultEndpoint(TGatewayPort::SimpleSmsGw, "http://127.0.0.1:8080/"),
              "http://127.0.0.1:8080/sorvik/services/SimpleSmsGwPort");
    EXPECT_EQ(std::string(DefaultGatewayAddress).rfind("https://", 0), 0u);
}

// Performs no network traffic: it remembers the URL it was bound to and answers a Post with an
// empty text.
class TRecordingTransport : public ISoapTransport {
public:
    explicit TRecordingTransport(int* aDestroyed = nullptr) : FDestroyed(aDestroyed) {}
    // The count is kept outside the object, because the test looks at it after the transport is
    // gone.
    ~TRecordingTransport() override
    {
        if (FDestroyed)
            ++*FDestroyed;
    }
    void SetURL(const std::string& aURL) override
    {
        // Throws before the URL is stored, like a transport that can't be set up.
        if (FailSetURL)
            throw ETransportError("cannot bind");
        Url = aURL;
    }
    std::string URL() const override { return Url; }
    std::string Post(const std::string&, const std::string&) override { return {}; }

    bool FailSetURL = false;
    std::string Url;

private:
    // Belongs to the test and may be null, in which case nothing is counted.
    int* FDestroyed;
};

TEST(Factories, BindGivenTransportOrOwnOneFromTheDefaultFactory)
{
    // This transport lives on the stack, so the ports may use it but must not delete it. It is
    // declared before them and so outlives them. An empty URL selects the default endpoint, and a
    // given one is used as it stands.
    TRecordingTransport given;
    auto port = GetPPGw("", &given);
    EXPECT_EQ(given.URL(), DefaultEndpoint(TGatewayPort::PPGw));
    auto simple = GetSimpleSmsGw("http://h:1/x", &given);
    EXPECT_EQ(given.URL(), "http://h:1/x");

    // With no factory and no transport passed in, there is nothing to send with, and the call must
    // fail at once.
    SetDefaultSoapTransportFactory(nullptr);
    EXPECT_THROW(GetPPGw(), ESoapError);

    int destroyed = 0;
    bool failBinding = false;
    // The lambda holds references to the two locals, so changing failBinding later affects the
    // next transport it creates.
    SetDefaultSoapTransportFactory([&] {
        auto t = std::make_unique<TRecordingTransport>(&destroyed);
        t->FailSetURL = failBinding;
        return t;
    });
    {
        auto owned = GetSimpleSmsGw();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);  // the port owned it
    failBinding = true;
    EXPECT_THROW(GetPPGw(), ETransportError);
    EXPECT_EQ(destroyed, 2);  // destroyed again when binding failed
    // The factory refers to locals of this test, so it must be removed before they go out of
    // scope.
    SetDefaultSoapTransportFactory(nullptr);
}

}  // namespace
}  // namespace sorvik
