/*
 * Describes the gateway's message classes and port types to the SOAP registry and builds client
 * ports on top of those descriptions. A port method passes its arguments to a shared call routine,
 * which writes a request document, posts it through the port's transport and reads the answer back
 * into a string, a flag or an owned object. Registration runs once behind a function-local static,
 * and the accessors for the port type descriptions go through it. A transport comes from the
 * caller or from a default factory that is kept under a lock. The remaining functions choose,
 * wrap, classify and fill messages, with tables whose positions serve as status or index values.
 */
#include "service/VelmoraWSPort.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "connect/TextHelpers.h"
#include "service/SoapCodec.h"
#include "service/SoapErrors.h"
#include "service/SoapTexts.h"
#include "service/SoapXml.h"

namespace sorvik {

// ---------------------------------------------------------------- class descriptions

const TClassInfo& Message::StaticClassInfo()
{
    // A function-local static is built on the first call, under the language's own lock, so a
    // description can be requested during static initialisation without depending on the order of
    // globals. Its address stays the same for the rest of the process, which lets other
    // descriptions and the registry refer to it by pointer.
    static const TClassInfo info = MakeClassInfo<Message>(
        "Message", ServiceNamespace, nullptr, {Member<&Message::baID>("baID"), Member<&Message::msgID>("msgID")});
    return info;
}

const TClassInfo& Response::StaticClassInfo()
{
    // Asking for the base's description here builds that one first, so the pointer to it is valid
    // whatever the order in which callers reach the classes. The last member is given two names
    // because the C++ member carries a trailing underscore and the second name does not.
    static const TClassInfo info =
        MakeClassInfo<Response>("Response", ServiceNamespace, &Message::StaticClassInfo(),
                                {Member<&Response::code>("code"), Member<&Response::description>("description"),
                                 Member<&Response::refBaID>("refBaID"), Member<&Response::refMsgID>("refMsgID"),
                                 Member<&Response::timestamp>("timestamp"), Member<&Response::type_>("type_", "type")});
    return info;
}

const TClassInfo& Request::StaticClassInfo()
{
    static const TClassInfo info = MakeClassInfo<Request>("Request", ServiceNamespace, &Message::StaticClassInfo(),
                                                          {Member<&Request::priority_>("priority_", "priority")});
    return info;
}

const TClassInfo& PremiumInfo::StaticClassInfo()
{
    static const TClassInfo info = MakeClassInfo<PremiumInfo>(
        "PremiumInfo", ServiceNamespace, nullptr,
        {Member<&PremiumInfo::billingCode>("billingCode"), Member<&PremiumInfo::orderID>("orderID"),
         Member<&PremiumInfo::orderingChannel>("orderingChannel")});
    return info;
}

const TClassInfo& Sms::StaticClassInfo()
{
    static const TClassInfo info =
        MakeClassInfo<Sms>("Sms", ServiceNamespace, &Request::StaticClassInfo(),
                           {Member<&Sms::dataCodingScheme>("dataCodingScheme"), Member<&Sms::fromNumber>("fromNumber"),
                            Member<&Sms::header>("header"), Member<&Sms::premiumInfo>("premiumInfo"),
                            Member<&Sms::protocolIdentifier>("protocolIdentifier"),
                            Member<&Sms::reportLevel_>("reportLevel_", "reportLevel"),
                            Member<&Sms::toNumber>("toNumber"), Member<&Sms::validityPeriod>("validityPeriod")});
    return info;
}

const TClassInfo& TextSms::StaticClassInfo()
{
    // The chain runs TextSms, Sms, Request, Message. A description lists just the members its own
    // class adds, so a member moved to another class in the chain must move between these lists as
    // well.
    static const TClassInfo info =
        MakeClassInfo<TextSms>("TextSms", ServiceNamespace, &Sms::StaticClassInfo(),
                               {Member<&TextSms::intruder>("intruder"), Member<&TextSms::multiPart>("multiPart"),
                                Member<&TextSms::text>("text")});
    return info;
}

const TClassInfo& BinarySms::StaticClassInfo()
{
    static const TClassInfo info = MakeClassInfo<BinarySms>("BinarySms", ServiceNamespace, &Sms::StaticClassInfo(),
                                                            {Member<&BinarySms::data>("data")});
    return info;
}

std::string BinarySms::GetPayload() const
{
    return BytesToString(data);
}

void BinarySms::SetPayload(const std::string& aBody)
{
    data = StringToBytes(aBody);
}

const TClassInfo& MmsPart::StaticClassInfo()
{
    static const TClassInfo info = MakeClassInfo<MmsPart>(
        "MmsPart", ServiceNamespace, nullptr,
        {Member<&MmsPart::content>("content"), Member<&MmsPart::contentEncoding>("contentEncoding"),
         Member<&MmsPart::contentType>("contentType"), Member<&MmsPart::id>("id")});
    return info;
}

const TClassInfo& Mms::StaticClassInfo()
{
    static const TClassInfo info =
        MakeClassInfo<Mms>("Mms", ServiceNamespace, &Request::StaticClassInfo(),
                           {Member<&Mms::fromNumber>("fromNumber"), Member<&Mms::messageClass>("messageClass"),
                            Member<&Mms::parts>("parts"), Member<&Mms::premiumInfo>("premiumInfo"),
                            Member<&Mms::presentation>("presentation"),
                            Member<&Mms::reportLevel_>("reportLevel_", "reportLevel"), Member<&Mms::subject>("subject"),
                            Member<&Mms::toNumber>("toNumber"), Member<&Mms::validityPeriod>("validityPeriod")});
    return info;
}

const TClassInfo& MessageContainer::StaticClassInfo()
{
    static const TClassInfo info = MakeClassInfo<MessageContainer>(
        "MessageContainer", ServiceNamespace, nullptr,
        {Member<&MessageContainer::binarySms>("binarySms"), Member<&MessageContainer::mms>("mms"),
         Member<&MessageContainer::response>("response"), Member<&MessageContainer::selector>("selector"),
         Member<&MessageContainer::textSms>("textSms")});
    return info;
}

// ---------------------------------------------------------------- registration

namespace {

// Holds the addresses of the registry's own entries, taken while further port types are still
// being registered. The registry must therefore keep an entry at the same address when it grows.
struct TServicePortTypes {
    const TPortTypeInfo* SimpleSmsGw = nullptr;
    const TPortTypeInfo* PPGw = nullptr;
    const TPortTypeInfo* GatewayManager = nullptr;
    const TPortTypeInfo* PushPPGw = nullptr;
};

TSoapParam StringParam(const char* aName)
{
    return {aName, TValueKind::String, nullptr};
}

// aResultClass goes with a result of kind Object and stays null for plain results such as String
// or Bool. The parameter list is taken by value and moved on, so the braced lists below are not
// copied a second time.
TOperationInfo Operation(const char* aName, std::vector<TSoapParam> aParams, TValueKind aResult,
                         const TClassInfo* aResultClass = nullptr)
{
    return {aName, std::move(aParams), aResult, aResultClass};
}

// Runs once, from the initialiser in PortTypes. It must not call PortTypes or one of the Info
// functions itself, since entering a static's initialisation again from within it is undefined
// behaviour.
TServicePortTypes Register()
{
    InitXmlParser();
    TSoapRegistry& registry = SoapRegistry();
    const std::string ns = ServiceNamespace;
    TServicePortTypes ports;

    // This port type has one operation, so its action text is spelled out. PPGw and GatewayManager
    // have several and carry %operationName% in the action instead; the ports ask ActionFor for
    // the action of the operation being called.
    TPortTypeInfo simple{"SimpleSmsGw",
                         "{5B170A13-DD90-8557-48FC-C5BBBA02090B}",
                         ns,
                         "UTF-8",
                         ns + "/SimpleSmsGw/sendSms",
                         TSoapStyle::Document,
                         {}};
    // The order of the parameters matters: a port passes its arguments without names, so the list
    // in sendSms must follow this one. The result kind matters too, because sendSms takes a
    // std::string out of the answer.
    simple.Operations.push_back(Operation("sendSms",
                                          {StringParam("baID"),
                                           StringParam("text"),
                                           StringParam("toNumber"),
                                           StringParam("fromNumber"),
                                           {"validityPeriod", TValueKind::Int64, nullptr},
                                           StringParam("priority"),
                                           {"intruder", TValueKind::Bool, nullptr}},
                                          TValueKind::String));
    ports.SimpleSmsGw = &registry.RegisterPortType(std::move(simple));

    // Both pointers refer to function-local statics, so they stay valid after this function
    // returns and can be kept in the registered operations.
    const TClassInfo* response = &Response::StaticClassInfo();
    const TClassInfo* container = &MessageContainer::StaticClassInfo();
    TPortTypeInfo pp{"PPGw",
                     "{8EC559B5-44FD-C302-CF8C-7FF7B7C3D549}",
                     ns,
                     "UTF-8",
                     ns + "/PPGw/%operationName%",
                     TSoapStyle::Document,
                     {}};
    pp.Operations.push_back(Operation("confirm", {StringParam("baID"), StringParam("refBaID"), StringParam("refMsgID")},
                                      TValueKind::Object, response));
    pp.Operations.push_back(Operation("ping", {StringParam("baID")}, TValueKind::Object, response));
    pp.Operations.push_back(Operation("receive", {StringParam("baID")}, TValueKind::Object, container));
    pp.Operations.push_back(Operation("send", {{"mc", TValueKind::Object, container}}, TValueKind::Object, response));
    ports.PPGw = &registry.RegisterPortType(std::move(pp));

    TPortTypeInfo manager{"GatewayManager",
                          "{F643620A-1A79-4F8D-0F05-059A86B213EB}",
                          ns,
                          "UTF-8",
                          ns + "/GatewayManager/%operationName%",
                          TSoapStyle::Document,
                          {}};
    manager.Operations.push_back(Operation("activateBA", {StringParam("baID")}, TValueKind::Bool));
    manager.Operations.push_back(
        Operation("deactivateBA", {StringParam("baID"), {"deleteOutstandingMessages", TValueKind::Bool, nullptr}},
                  TValueKind::Bool));
    ports.GatewayManager = &registry.RegisterPortType(std::move(manager));

    // Lists the ten classes described above, with bases ahead of the classes derived from them. A
    // class added above needs an entry here too, because its description alone does not put it in
    // the registry.
    for (const TClassInfo* c : {&Message::StaticClassInfo(), &Response::StaticClassInfo(), &MmsPart::StaticClassInfo(),
                                &PremiumInfo::StaticClassInfo(), &Request::StaticClassInfo(), &Mms::StaticClassInfo(),
                                &Sms::StaticClassInfo(), &TextSms::StaticClassInfo(), &BinarySms::StaticClassInfo(),
                                &MessageContainer::StaticClassInfo()})
        registry.RegisterClass(*c);
    registry.RegisterBoolNames("0", "1");

    // Has the same send signature as PPGw, but uses the Rpc style and a namespace of its own, so
    // the two descriptions are not interchangeable when a message is written or read.
    TPortTypeInfo push{"PushPPGw",
                       "{B4982F33-9720-34E6-1075-51D0099D1461}",
                       ns + "/PushPPGw",
                       "utf-8",
                       ns + "/PushPPGw/send",
                       TSoapStyle::Rpc,
                       {}};
    push.Operations.push_back(Operation("send", {{"mc", TValueKind::Object, container}}, TValueKind::Object, response));
    ports.PushPPGw = &registry.RegisterPortType(std::move(push));
    return ports;
}

const TServicePortTypes& PortTypes()
{
    // Threads that arrive together wait until one of them has finished Register. If Register
    // throws, the static counts as not initialised and the next call tries again.
    static const TServicePortTypes ports = Register();
    return ports;
}

// Registration when the unit starts, as well as on first use.
const bool registeredAtStart = (PortTypes(), true);

}  // namespace

void RegisterVelmoraWS()
{
    PortTypes();
}

const TPortTypeInfo& SimpleSmsGwInfo()
{
    // The pointer is not null here: Register sets all four from references before PortTypes can
    // return.
    return *PortTypes().SimpleSmsGw;
}

const TPortTypeInfo& PPGwInfo()
{
    return *PortTypes().PPGw;
}

const TPortTypeInfo& GatewayManagerInfo()
{
    return *PortTypes().GatewayManager;
}

const TPortTypeInfo& PushPPGwInfo()
{
    return *PortTypes().PushPPGw;
}

// ---------------------------------------------------------------- ports and factories

namespace {

// FDefaultFactoryLock guards FDefaultFactory.
std::mutex FDefaultFactoryLock;
// While this is empty, a port can be bound only with a transport supplied by the caller; otherwise
// TransportFor raises SNoTransport.
TSoapTransportFactory FDefaultFactory;

// A port bound to a transport: one document out, one answer back per call.
class TSoapPort {
protected:
    // aTransport must not be null. When aOwned holds a transport, aTransport must point to that
    // same object; moving the unique_ptr does not move the object, so the raw pointer stays valid.
    TSoapPort(const TPortTypeInfo& aPortType, ISoapTransport* aTransport, std::unique_ptr<ISoapTransport> aOwned)
        : FPortType(aPortType), FTransport(aTransport), FOwnedTransport(std::move(aOwned))
    {
    }

    // The arguments view the caller's strings and containers and live until the full call
    // expression ends, which covers both writing and posting. They are matched to the registered
    // parameters by position. An exception from writing, posting or reading passes through to the
    // caller of the port method.
    TSoapValue Call(std::string_view aOperation, std::initializer_list<TSoapArg> aArguments)
    {
        std::string request = WriteRequest(FPortType, aOperation, std::span<const TSoapArg>(aArguments));
        std::string answer = FTransport->Post(FPortType.ActionFor(aOperation), request);
        return ReadResponse(answer, FPortType, aOperation);
    }

private:
    // Refers to the registry's entry, not to a copy, so the entry must outlive the port.
    const TPortTypeInfo& FPortType;
    ISoapTransport* FTransport;  // not owned unless it is FOwnedTransport
    std::unique_ptr<ISoapTransport> FOwnedTransport;
};

class TSimpleSmsGwPort : public SimpleSmsGw, private TSoapPort {
public:
    TSimpleSmsGwPort(ISoapTransport* aTransport, std::unique_ptr<ISoapTransport> aOwned)
        : TSoapPort(SimpleSmsGwInfo(), aTransport, std::move(aOwned))
    {
    }

    std::string sendSms(const std::string& baID, const std::string& text, const std::string& toNumber,
                        const std::string& fromNumber, std::int64_t validityPeriod, const std::string& priority,
                        bool intruder) override
    {
        TSoapValue v =
            Call("sendSms", {std::string_view(baID), std::string_view(text), std::string_view(toNumber),
                             std::string_view(fromNumber), validityPeriod, std::string_view(priority), intruder});
        // The string is a part of the local v and not a local itself, so without std::move it
        // would be copied.
        return std::move(std::get<std::string>(v));
    }
};

// The operations return objects as unique_ptr, so the caller owns the answer independently of the
// port and its transport.
class TPPGwPort : public PPGw, private TSoapPort {
public:
    TPPGwPort(ISoapTransport* aTransport, std::unique_ptr<ISoapTransport> aOwned)
        : TSoapPort(PPGwInfo(), aTransport, std::move(aOwned))
    {
    }

    std::unique_ptr<Response> confirm(const std::string& baID, const std::string& refBaID,
                                      const std::string& refMsgID) override
    {
        TSoapValue v = Call("confirm", {std::string_view(baID), std::string_view(refBaID), std::string_view(refMsgID)});
        return TakeObject<Response>(v);
    }

    std::unique_ptr<Response> ping(const std::string& baID) override
    {
        TSoapValue v = Call("ping", {std::string_view(baID)});
        return TakeObject<Response>(v);
    }

    std::unique_ptr<MessageContainer> receive(const std::string& baID) override
    {
        TSoapValue v = Call("receive", {std::string_view(baID)});
        return TakeObject<MessageContainer>(v);
    }

    std::unique_ptr<Response> send(MessageContainer& mc) override
    {
        // The container is lent for the duration of the call and stays the caller's. The cast
        // names the base pointer type explicitly, so that the argument is stored as an object and
        // not as some other kind of value.
        TSoapValue v = Call("send", {static_cast<const TRemotable*>(&mc)});
        return TakeObject<Response>(v);
    }
};

class TGatewayManagerPort : public GatewayManager, private TSoapPort {
public:
    TGatewayManagerPort(ISoapTransport* aTransport, std::unique_ptr<ISoapTransport> aOwned)
        : TSoapPort(GatewayManagerInfo(), aTransport, std::move(aOwned))
    {
    }

    bool activateBA(const std::string& baID) override
    {
        // std::get throws if the answer holds another kind of value, so the result kind registered
        // for both operations of this port must stay Bool.
        return std::get<bool>(Call("activateBA", {std::string_view(baID)}));
    }

    bool deactivateBA(const std::string& baID, bool deleteOutstandingMessages) override
    {
        return std::get<bool>(Call("deactivateBA", {std::string_view(baID), deleteOutstandingMessages}));
    }
};

// The transport to bind: the one given, or a new one from the default factory.
std::unique_ptr<ISoapTransport> TransportFor(ISoapTransport*& aTransport)
{
    // A null result means that the caller keeps ownership of its transport, which must then
    // outlive the port.
    if (aTransport)
        return nullptr;
    std::unique_ptr<ISoapTransport> owned;
    {
        // The factory runs with the lock held, so it cannot be replaced halfway through. It must
        // not set the default factory or bind a port without a transport itself: the mutex is not
        // recursive.
        std::lock_guard lock(FDefaultFactoryLock);
        if (FDefaultFactory)
            owned = FDefaultFactory();
    }
    // Covers both cases, no factory set and a factory that returned nothing.
    if (!owned)
        throw ESoapError(SNoTransport);
    // aTransport is a reference to the caller's pointer, so BindPort can use the new transport at
    // once, while the returned unique_ptr carries the ownership.
    aTransport = owned.get();
    return owned;
}

template <class TPort>
auto BindPort(const std::string& aAddress, const std::string& aDefault, ISoapTransport* aTransport)
{
    RegisterVelmoraWS();
    // A transport created here is destroyed again if binding fails.
    std::unique_ptr<ISoapTransport> owned = TransportFor(aTransport);
    // Must come after TransportFor, which may have only just filled aTransport. The address is
    // also set on a transport the caller passed in, replacing the one it had; a transport shared
    // by two ports ends up with the address bound last.
    aTransport->SetURL(aAddress.empty() ? aDefault : aAddress);
    return std::make_unique<TPort>(aTransport, std::move(owned));
}

}  // namespace

std::string DefaultEndpoint(TGatewayPort aPort, const std::string& aGatewayAddress)
{
    std::string base = aGatewayAddress.empty() ? std::string(DefaultGatewayAddress) : aGatewayAddress;
    // Removes any number of trailing slashes, so "gw", "gw/" and "gw//" lead to the same endpoint.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // SimpleSmsGw has its own path; any other value of aPort gets the PPGw path.
    return base + (aPort == TGatewayPort::SimpleSmsGw ? SimpleSmsGwPath : PPGwPath);
}

void SetDefaultSoapTransportFactory(TSoapTransportFactory aFactory)
{
    // Affects ports bound from now on without a transport of their own. Ports that already exist
    // keep the transport they were given.
    std::lock_guard lock(FDefaultFactoryLock);
    FDefaultFactory = std::move(aFactory);
}

std::unique_ptr<SimpleSmsGw> GetSimpleSmsGw(const std::string& aAddress, ISoapTransport* aTransport)
{
    return BindPort<TSimpleSmsGwPort>(aAddress, DefaultEndpoint(TGatewayPort::SimpleSmsGw), aTransport);
}

std::unique_ptr<PPGw> GetPPGw(const std::string& aAddress, ISoapTransport* aTransport)
{
    return BindPort<TPPGwPort>(aAddress, DefaultEndpoint(TGatewayPort::PPGw), aTransport);
}

std::unique_ptr<GatewayManager> GetGatewayManager(const std::string& aAddress, ISoapTransport* aTransport)
{
    // This port has no default endpoint: the address stands in for the default too, so an empty
    // one is handed to SetURL as it is.
    return BindPort<TGatewayManagerPort>(aAddress, aAddress, aTransport);
}

// ---------------------------------------------------------------- tables

const std::array<TVelmoraWSValidityPeriodEnumItem, 12> ValidityPeriods = {{
    {0, "default"},
    {-1, "immediate"},
    {5.0 / 1440, "5min"},
    {15.0 / 1440, "15min"},
    {30.0 / 1440, "30min"},
    {1.0 / 24, "1hour"},
    {0.25, "6hours"},
    {0.5, "12hours"},
    {1, "1day"},
    {2, "2days"},
    {4, "4days"},
    {7, "7days"},
}};

const std::array<const char*, 3> PriorityNames = {"VIP", "high", "normal"};
// SetSmsReportLevel uses the position in this table as its index, so reordering the entries
// changes what callers' numbers mean.
const std::array<const char*, 4> ReportLevelNames = {"none", "failures", "init", "all"};
// The position of a name is its TResponseStatus value. This table, ResponseCodePrefixes and the
// enumeration must keep the same order: "AUTHORIZATION_ERROR" and "EAUT" both stand at 2.
const std::array<const char*, 6> ResponseTypeNames = {
    "", "APPL_ERROR", "AUTHORIZATION_ERROR", "FORMAT_ERROR", "INTERNAL_ERROR", ResponseTypeSuccess};
const std::array<const char*, 6> ResponseCodePrefixes = {"", "EAPP", "EAUT", "EFMT", "EINT", "ISUC"};

// ---------------------------------------------------------------- functions

std::unique_ptr<Message> TakeContainedMessage(MessageContainer& aContainer)
{
    // The selector alone decides which member is taken; others that happen to be filled stay in
    // the container. The result is null for an unknown selector or an empty member, and also on a
    // second call, because the first one moved the message out.
    const std::string& selector = aContainer.selector;
    if (selector == SelectorTextSms)
        return std::move(aContainer.textSms);
    if (selector == SelectorBinarySms)
        return std::move(aContainer.binarySms);
    if (selector == SelectorMms)
        return std::move(aContainer.mms);
    if (selector == SelectorResponse)
        return std::move(aContainer.response);
    return nullptr;
}

// Puts a message the caller owns into a container without taking it over. The unique_ptr members
// hold a borrowed pointer until the destructor releases it, so aMsg must outlive this object and
// nothing may take the message out of the container. A message of none of the four kinds leaves
// all four members empty.
TLentContainer::TLentContainer(Message& aMsg)
{
    if (auto* text = dynamic_cast<TextSms*>(&aMsg)) {
        // The selector is set before the pointer because assigning a string can throw. If that
        // happens here, this class's destructor does not run but the container's does, and it
        // would delete the caller's message if the pointer were already in place.
        FContainer.selector = SelectorTextSms;
        FContainer.textSms.reset(text);
    } else if (auto* binary = dynamic_cast<BinarySms*>(&aMsg)) {
        FContainer.selector = SelectorBinarySms;
        FContainer.binarySms.reset(binary);
    } else if (auto* mms = dynamic_cast<Mms*>(&aMsg)) {
        FContainer.selector = SelectorMms;
        FContainer.mms.reset(mms);
    } else if (auto* response = dynamic_cast<Response*>(&aMsg)) {
        FContainer.selector = SelectorResponse;
        FContainer.response.reset(response);
    }
}

// Runs before FContainer is destroyed, so its unique_ptrs are empty by then and do not delete the
// borrowed message. If the constructor starts to fill another member, that one must be released
// here too.
TLentContainer::~TLentContainer()
{
    (void)FContainer.textSms.release();
    (void)FContainer.binarySms.release();
    (void)FContainer.mms.release();
    (void)FContainer.response.release();
}

std::string BytesToString(const TByteDynArray& aBytes)
{
    // Copies by range and not as a C string, so zero bytes inside the data are kept.
    return std::string(aBytes.begin(), aBytes.end());
}

TByteDynArray StringToBytes(const std::string& aText)
{
    return TByteDynArray(aText.begin(), aText.end());
}

TResponseStatus GetResponseStatus(const Response& aResponse)
{
    // The type name takes precedence over the code. A match at the position of rsUnknown tells
    // nothing about the outcome, so the search ends there and the code's prefix decides, just as
    // it does when no name matches.
    for (std::size_t i = 0; i < ResponseTypeNames.size(); ++i)
        if (SameText(aResponse.type_, ResponseTypeNames[i])) {
            if (i != rsUnknown)
                return static_cast<TResponseStatus>(i);
            break;
        }
    for (std::size_t j = 0; j < ResponseCodePrefixes.size(); ++j) {
        // The underscore is part of the match: with an unrecognised type, "EAUT_12" gives position
        // 2, while "EAUT12" does not match "EAUT_". A code shorter than the prefix simply compares
        // unequal.
        std::string prefix = std::string(ResponseCodePrefixes[j]) + "_";
        if (aResponse.code.compare(0, prefix.size(), prefix) == 0)
            return static_cast<TResponseStatus>(j);
    }
    return rsUnknown;
}

int GetSmsPID(const Sms& aSms)
{
    const std::string& t = aSms.protocolIdentifier;
    const char* first = t.data();
    const char* last = first + t.size();
    // std::from_chars does not accept a leading plus sign, so one is skipped here.
    if (first != last && *first == '+')
        ++first;
    int value = 0;
    auto r = std::from_chars(first, last, value);
    // The whole text must be a number that fits an int. "+17" gives 17, while "17x", a lone "+"
    // and a number too large for an int give 0, which callers cannot tell from a stored 0.
    if (r.ec != std::errc() || r.ptr != last || first == last)
        return 0;
    return value;
}

void SetSmsPID(Sms& aSms, std::uint8_t aPID)
{
    aSms.protocolIdentifier = std::to_string(aPID);
}

std::string GetSmsHeader(const Sms& aSms)
{
    return BytesToString(aSms.header);
}

void SetSmsHeader(Sms& aSms, const std::string& aHeader)
{
    aSms.header = StringToBytes(aHeader);
}

// With aWithUDH, the body starts with a length byte, followed by that many header bytes and then
// the payload. Both checks come before the first change, so a malformed body leaves the message as
// it was.
void SetSmsPayload(Sms& aSms, const std::string& aBody, bool aWithUDH)
{
    if (!aWithUDH) {
        aSms.SetPayload(aBody);
        // Clears a header left from an earlier call, which would otherwise go out with the new
        // payload.
        aSms.header.clear();
        return;
    }
    if (aBody.empty())
        throw Exception(SBadUDHFormat);
    // The cast keeps the length within 0 to 255; where char is signed, a byte of 0x80 would
    // otherwise turn negative and become a huge size.
    std::size_t length = static_cast<std::uint8_t>(aBody[0]);
    if (aBody.size() < length + 1)
        throw Exception(SBadUDHFormat);
    // For a body of 8 bytes with a first byte of 5, the header gets bytes 1 to 5 and the payload
    // bytes 6 and 7. The length byte itself is stored in neither. A body of exactly length + 1
    // bytes gives an empty payload.
    aSms.SetPayload(aBody.substr(length + 1));
    aSms.header.assign(aBody.begin() + 1, aBody.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

void SetSmsReportLevel(Sms& aSms, std::uint8_t aIndex)
{
    // at() throws std::out_of_range for an index above 3, and the message then keeps its old
    // level.
    aSms.reportLevel_ = ReportLevelNames.at(aIndex);
}

void SetSmsPriority(Sms& aSms, std::uint8_t aIndex)
{
    // Written as a number counted from one, so index 0 becomes "1". The sum is an int, so 255
    // gives "256" and does not wrap to 0. The index is not checked against PriorityNames.
    aSms.priority_ = std::to_string(aIndex + 1);
}

// Any negative period, such as the -1 of "immediate", becomes -1 and not a number of seconds.
// Other values are rounded because a fraction like 5.0 / 1440 has no exact binary form: the
// product may fall just below 300, and plain truncation would then give 299.
std::int64_t ValidityPeriodSeconds(double aDays)
{
    if (aDays < 0)
        return -1;
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<std::int64_t>(std::nearbyint(aDays * 24 * 60 * 60));
}

void SetSmsValidityPeriod(Sms& aSms, double aDays)
{
    aSms.validityPeriod = ValidityPeriodSeconds(aDays);
}

}  // namespace sorvik
