// The gateway's web service as the rest of the system sees it: the message
// classes, the four port types, their registration with the SOAP codec, the
// factories that bind a port to a transport, and the small functions and
// tables that fill and read SMS objects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Remotable.h"
#include "service/SoapRegistry.h"
#include "service/SoapTransport.h"
#include "service/XSDateTime.h"

namespace sorvik {

// The operator's service namespace: every class, port type and action of the
// service is registered under it.
inline constexpr const char* ServiceNamespace = "http://sorvik.velmora.example";
// The operator's gateway (scheme, host and port); the client's GATEWAY_URL
// parameter replaces it, the port paths stay.
inline constexpr const char* DefaultGatewayAddress = "https://gateway.velmora.example:443";
inline constexpr const char* SimpleSmsGwPath = "/sorvik/services/SimpleSmsGwPort";
inline constexpr const char* PPGwPath = "/sorvik/services/PPGwPort";
inline constexpr const char* ServiceName = "MessagingGateway";

// ---------------------------------------------------------------- messages

class Message : public TRemotable {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string baID;
    std::string msgID;
};

class Response : public Message {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string code;
    std::string description;
    std::string refBaID;
    std::string refMsgID;
    std::unique_ptr<TXSDateTime> timestamp;
    std::string type_;  // XML "type"
};

// The type_ of a Response that reports success; see also ResponseTypeNames.
inline constexpr const char* ResponseTypeSuccess = "SUCCESS";

class Request : public Message {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string priority_;  // XML "priority"
};

class PremiumInfo : public TRemotable {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string billingCode;
    std::string orderID;
    std::string orderingChannel;
};

class Sms : public Request {
public:
    static const TClassInfo& StaticClassInfo();

    // The body as a byte string, and setting it.
    virtual std::string GetPayload() const = 0;
    virtual void SetPayload(const std::string& aBody) = 0;

    std::int32_t dataCodingScheme = 0;
    std::string fromNumber;
    TByteDynArray header;
    std::unique_ptr<PremiumInfo> premiumInfo;
    std::string protocolIdentifier;
    std::string reportLevel_;  // XML "reportLevel"
    std::string toNumber;
    std::int64_t validityPeriod = 0;

    // Never on the wire: a long message joined from the parts it was
    // received in says how many it had (0: it came whole) and which of them
    // did not arrive in time (their indexes from 1, in order).
    int joinedParts = 0;
    std::vector<int> missingParts;
};

class TextSms : public Sms {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    // The text as 8-bit text of the local code page; ours is UTF-8, the
    // form the text already has, so the bytes pass unchanged.
    std::string GetPayload() const override { return text; }
    void SetPayload(const std::string& aBody) override { text = aBody; }

    bool intruder = false;
    bool multiPart = false;
    std::string text;
};

class BinarySms : public Sms {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string GetPayload() const override;
    void SetPayload(const std::string& aBody) override;

    TByteDynArray data;
};

class MmsPart : public TRemotable {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    TByteDynArray content;
    std::string contentEncoding;
    std::string contentType;
    std::string id;
};

class Mms : public Request {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::string fromNumber;
    std::string messageClass;
    std::unique_ptr<MmsPart> parts;
    std::unique_ptr<PremiumInfo> premiumInfo;
    std::string presentation;
    std::string reportLevel_;  // XML "reportLevel"
    std::string subject;
    std::string toNumber;
    std::int64_t validityPeriod = 0;
};

class MessageContainer : public TRemotable {
public:
    static const TClassInfo& StaticClassInfo();
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::unique_ptr<BinarySms> binarySms;
    std::unique_ptr<Mms> mms;
    std::unique_ptr<Response> response;
    std::string selector;  // one of the Selector... names below: which member holds the message
    std::unique_ptr<TextSms> textSms;
};

// The values of MessageContainer::selector.
inline constexpr const char* SelectorTextSms = "TextSms";
inline constexpr const char* SelectorBinarySms = "BinarySms";
inline constexpr const char* SelectorMms = "Mms";
inline constexpr const char* SelectorResponse = "Response";

// Takes the message its selector names out of a container; null when the
// selector names none.
std::unique_ptr<Message> TakeContainedMessage(MessageContainer& aContainer);

// Lends the caller's message to a container for one call and takes it back
// whatever happens, so the container never destroys what it does not own.
// A message of no container's kind leaves the selector empty.
class TLentContainer {
public:
    explicit TLentContainer(Message& aMsg);
    ~TLentContainer();
    TLentContainer(const TLentContainer&) = delete;
    TLentContainer& operator=(const TLentContainer&) = delete;
    MessageContainer& Get() { return FContainer; }

private:
    MessageContainer FContainer;
};

// ---------------------------------------------------------------- port types

class SimpleSmsGw {
public:
    virtual ~SimpleSmsGw() = default;
    virtual std::string sendSms(const std::string& baID, const std::string& text, const std::string& toNumber,
                                const std::string& fromNumber, std::int64_t validityPeriod, const std::string& priority,
                                bool intruder) = 0;
};

class PPGw {
public:
    virtual ~PPGw() = default;
    virtual std::unique_ptr<Response> confirm(const std::string& baID, const std::string& refBaID,
                                              const std::string& refMsgID) = 0;
    virtual std::unique_ptr<Response> ping(const std::string& baID) = 0;
    virtual std::unique_ptr<MessageContainer> receive(const std::string& baID) = 0;
    // The container stays the caller's.
    virtual std::unique_ptr<Response> send(MessageContainer& mc) = 0;
};

class GatewayManager {
public:
    virtual ~GatewayManager() = default;
    virtual bool activateBA(const std::string& baID) = 0;
    virtual bool deactivateBA(const std::string& baID, bool deleteOutstandingMessages) = 0;
};

// Implemented by the push receiver.
class PushPPGw {
public:
    virtual ~PushPPGw() = default;
    virtual std::unique_ptr<Response> send(MessageContainer& mc) = 0;
};

// The registered descriptions of the four port types (registration happens
// on first use of any of these, once).
const TPortTypeInfo& SimpleSmsGwInfo();
const TPortTypeInfo& PPGwInfo();
const TPortTypeInfo& GatewayManagerInfo();
const TPortTypeInfo& PushPPGwInfo();

// Records every class, member name, port type and the bool names in
// SoapRegistry(); idempotent and thread-safe. Called before any thread of
// the client starts, and by every accessor above.
void RegisterVelmoraWS();

// ---------------------------------------------------------------- factories

enum class TGatewayPort : std::uint8_t { SimpleSmsGw, PPGw };

// The port's endpoint on aGatewayAddress (scheme, host and port, e.g.
// "http://127.0.0.1:8080"; a trailing "/" is ignored), or on the operator's
// gateway when aGatewayAddress is empty.
std::string DefaultEndpoint(TGatewayPort aPort, const std::string& aGatewayAddress = {});

// What a factory uses when it is given no transport. The client sets it at
// start-up to make its HTTP transport; the service layer knows no HTTP library.
using TSoapTransportFactory = std::function<std::unique_ptr<ISoapTransport>()>;
void SetDefaultSoapTransportFactory(TSoapTransportFactory aFactory);

// Bind a port to aTransport (not owned; it must outlive the port) or, when it
// is null, to a new transport from the default factory that the port owns.
// The transport's URL becomes aAddress, or the port's default endpoint when
// aAddress is empty.
std::unique_ptr<SimpleSmsGw> GetSimpleSmsGw(const std::string& aAddress = {}, ISoapTransport* aTransport = nullptr);
std::unique_ptr<PPGw> GetPPGw(const std::string& aAddress = {}, ISoapTransport* aTransport = nullptr);
// Declared for completeness; nothing in the system calls it.
std::unique_ptr<GatewayManager> GetGatewayManager(const std::string& aAddress, ISoapTransport* aTransport = nullptr);

// ---------------------------------------------------------------- tables

struct TVelmoraWSValidityPeriodEnumItem {
    double Value;  // days
    const char* Name;
};

extern const std::array<TVelmoraWSValidityPeriodEnumItem, 12> ValidityPeriods;
extern const std::array<const char*, 3> PriorityNames;
extern const std::array<const char*, 4> ReportLevelNames;

enum TResponseStatus : std::uint8_t {
    rsUnknown = 0,
    rsApplError = 1,
    rsAuthorizationError = 2,
    rsFormatError = 3,
    rsInternalError = 4,
    rsSuccess = 5,
};

extern const std::array<const char*, 6> ResponseTypeNames;
extern const std::array<const char*, 6> ResponseCodePrefixes;

// ---------------------------------------------------------------- functions

std::string BytesToString(const TByteDynArray& aBytes);
TByteDynArray StringToBytes(const std::string& aText);

TResponseStatus GetResponseStatus(const Response& aResponse);

int GetSmsPID(const Sms& aSms);
void SetSmsPID(Sms& aSms, std::uint8_t aPID);
std::string GetSmsHeader(const Sms& aSms);
void SetSmsHeader(Sms& aSms, const std::string& aHeader);
// With aWithUDH the first octet of aBody is the header's length; raises
// Exception("Bad UDH format") and changes nothing when aBody is too short.
void SetSmsPayload(Sms& aSms, const std::string& aBody, bool aWithUDH);
void SetSmsReportLevel(Sms& aSms, std::uint8_t aIndex);
void SetSmsPriority(Sms& aSms, std::uint8_t aIndex);
void SetSmsValidityPeriod(Sms& aSms, double aDays);
// The period in seconds for aDays, as SetSmsValidityPeriod sets it.
std::int64_t ValidityPeriodSeconds(double aDays);

}  // namespace sorvik
