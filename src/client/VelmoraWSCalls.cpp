// The client's gateway calls besides Ping: submissions, the manual receive,
// and the fetch and confirmation that the receivers build on.
#include <random>

#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {

// Lends the caller's message to a container for one call and takes it back
// whatever happens, so the container never destroys what it does not own.
class TLentContainer {
public:
    explicit TLentContainer(Request& aMsg)
    {
        if (auto* text = dynamic_cast<TextSms*>(&aMsg)) {
            FContainer.selector = SelectorTextSms;
            FContainer.textSms.reset(text);
        } else if (auto* binary = dynamic_cast<BinarySms*>(&aMsg)) {
            FContainer.selector = SelectorBinarySms;
            FContainer.binarySms.reset(binary);
        } else if (auto* mms = dynamic_cast<Mms*>(&aMsg)) {
            FContainer.selector = SelectorMms;
            FContainer.mms.reset(mms);
        }
    }
    ~TLentContainer()
    {
        (void)FContainer.textSms.release();
        (void)FContainer.binarySms.release();
        (void)FContainer.mms.release();
    }
    TLentContainer(const TLentContainer&) = delete;
    TLentContainer& operator=(const TLentContainer&) = delete;
    MessageContainer& Get() { return FContainer; }

private:
    MessageContainer FContainer;
};

// The sender number of a submission, wherever the message keeps it.
std::string* FromNumberOf(Request& aMsg)
{
    if (auto* sms = dynamic_cast<Sms*>(&aMsg))
        return &sms->fromNumber;
    if (auto* mms = dynamic_cast<Mms*>(&aMsg))
        return &mms->fromNumber;
    return nullptr;
}

}  // namespace

std::string TVelmoraWSClient::RandomSuffix(int aLength)
{
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 33);
    std::string result;
    result.reserve(static_cast<std::size_t>(aLength > 0 ? aLength : 0));
    for (int i = 0; i < aLength; ++i) {
        const int r = pick(generator);
        result.push_back(static_cast<char>(r < 10 ? '0' + r : 87 + r));
    }
    return result;
}

std::string TVelmoraWSClient::NewMessageID()
{
    return FormatLogStamp(std::chrono::system_clock::now()) + ":" + RandomSuffix(18);
}

void TVelmoraWSClient::Send(Request& aMsg)
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = false;
    THttpTransport& transport = CallTransport(TClientTransport::PPGw);
    ApplyCallTimeout(transport, false);
    TLentContainer container(aMsg);
    const std::string baID = ParamValue(PARAM_BA_ID);
    aMsg.baID = baID;
    aMsg.msgID = NewMessageID();

    std::string* fromNumber = FromNumberOf(aMsg);
    const std::string savedFrom = fromNumber ? *fromNumber : std::string();
    if (fromNumber)
        *fromNumber = baID + savedFrom;
    try {
        auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &transport);
        std::unique_ptr<Response> answer = port->send(container.Get());
        CheckResponse("send", answer);
    } catch (...) {
        if (fromNumber)
            *fromNumber = savedFrom;
        throw;
    }
    if (fromNumber)
        *fromNumber = savedFrom;
}

void TVelmoraWSClient::SimpleSend(const std::string& aText, const std::string& aToNumber,
                                  const std::string& aFromSuffix, double aValidity, std::uint8_t aPriority,
                                  bool aIntruder)
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = false;
    THttpTransport& transport = CallTransport(TClientTransport::SimpleSmsGw);
    ApplyCallTimeout(transport, false);
    const std::string baID = ParamValue(PARAM_BA_ID);
    auto port = GetSimpleSmsGw(PortAddress(TGatewayPort::SimpleSmsGw), &transport);
    const std::string result =
        port->sendSms(baID, aText, aToNumber, baID + aFromSuffix, ValidityPeriodSeconds(aValidity),
                      std::to_string(aPriority + 1), aIntruder);
    if (result.rfind("ISUC_", 0) != 0)
        throw EVelmoraWSError("SendSimpleSms", result);
}

std::unique_ptr<Message> TVelmoraWSClient::Receive()
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = true;
    THttpTransport& transport = CallTransport(TClientTransport::PPGw);
    ApplyCallTimeout(transport, true);
    return ReceiveMessage(transport);
}

std::unique_ptr<Message> TVelmoraWSClient::ReceiveMessage(THttpTransport& aTransport)
{
    std::unique_ptr<MessageContainer> container;
    try {
        auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &aTransport);
        container = port->receive(ParamValue(PARAM_BA_ID));
    } catch (const ETransportTimeout&) {
        return nullptr;  // nothing arrived within the read timeout
    }
    if (!container)
        return nullptr;
    const std::string& selector = container->selector;
    if (selector == SelectorTextSms)
        return std::move(container->textSms);
    if (selector == SelectorBinarySms)
        return std::move(container->binarySms);
    if (selector == SelectorMms)
        return std::move(container->mms);
    if (selector == SelectorResponse) {
        // A status answer that holds no answer fails the call like any
        // other status answer that is not a success.
        if (!container->response || container->response->refMsgID.empty())
            CheckResponse("receive", container->response);
        return std::move(container->response);
    }
    return nullptr;
}

void TVelmoraWSClient::ConfirmMessage(THttpTransport& aTransport, const std::string& aRefBaID,
                                      const std::string& aRefMsgID)
{
    if (aRefMsgID.empty())
        return;
    auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &aTransport);
    std::unique_ptr<Response> answer = port->confirm(ParamValue(PARAM_BA_ID), aRefBaID, aRefMsgID);
    CheckResponse("confirm", answer);
}

std::pair<std::string, std::string> TVelmoraWSClient::ConfirmIds(const Message* aMsg)
{
    if (const auto* request = dynamic_cast<const Request*>(aMsg))
        return {request->baID, request->msgID};
    if (const auto* response = dynamic_cast<const Response*>(aMsg))
        return {response->baID, response->refMsgID};
    return {};
}

}  // namespace sorvik
