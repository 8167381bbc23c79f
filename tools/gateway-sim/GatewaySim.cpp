#include "GatewaySim.h"

#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "service/SoapCodec.h"
#include "service/SoapXml.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::sim {

namespace {

bool EndsWith(const std::string& aText, const std::string& aTail)
{
    // The size test must come first: with a text shorter than the tail the unsigned subtraction
    // would wrap and compare would throw out_of_range.
    return aText.size() >= aTail.size() && aText.compare(aText.size() - aTail.size(), aTail.size(), aTail) == 0;
}

THttpResponse XmlAnswer(int aStatus, std::string aBody, const char* aContentType = "text/xml; charset=utf-8")
{
    THttpResponse response;
    response.Status = aStatus;
    response.Headers.emplace_back("Content-Type", aContentType);
    response.Body = std::move(aBody);
    return response;
}

// Fills in a success answer stamped with the present UTC time. Callers that refuse must overwrite
// type_ afterwards, because the code alone does not change it.
std::unique_ptr<Response> MakeResponse(const std::string& aAccount, const char* aCode, const char* aDescription,
                                       const std::string& aRefMsgID = {})
{
    auto response = std::make_unique<Response>();
    response->baID = aAccount;
    response->code = aCode;
    response->description = aDescription;
    response->type_ = ResponseTypeSuccess;
    response->refBaID = aAccount;
    response->refMsgID = aRefMsgID;
    response->timestamp = std::make_unique<TXSDateTime>(TXSDateTime::NowUTC());
    return response;
}

}  // namespace

std::unique_ptr<MessageContainer> ContainerOf(const std::string& aAccount, const TQueuedItem& aItem)
{
    auto container = std::make_unique<MessageContainer>();
    auto fill = [&](Sms& aSms) {
        aSms.baID = aAccount;
        aSms.msgID = aItem.MsgID;
        aSms.fromNumber = aItem.FromNumber;
        aSms.toNumber = aItem.ToNumber;
        aSms.priority_ = "3";
        aSms.reportLevel_ = "none";
        aSms.protocolIdentifier = "0";
    };
    switch (aItem.Kind) {
    case TItemKind::Text: {
        auto sms = std::make_unique<TextSms>();
        fill(*sms);
        sms->dataCodingScheme = aItem.DataCodingScheme ? aItem.DataCodingScheme : 242;
        sms->text = aItem.Text;
        sms->header = StringToBytes(aItem.Header);
        sms->multiPart = aItem.MultiPart;
        container->selector = SelectorTextSms;
        container->textSms = std::move(sms);
        break;
    }
    case TItemKind::Binary: {
        auto sms = std::make_unique<BinarySms>();
        fill(*sms);
        sms->dataCodingScheme = aItem.DataCodingScheme ? aItem.DataCodingScheme : 245;
        sms->data = StringToBytes(aItem.Data);
        sms->header = StringToBytes(aItem.Header);
        container->selector = SelectorBinarySms;
        container->binarySms = std::move(sms);
        break;
    }
    case TItemKind::Report: {
        auto report = MakeResponse(aAccount, aItem.Code.c_str(), aItem.Description.c_str(), aItem.RefMsgID);
        report->msgID = aItem.MsgID;
        report->type_ = aItem.Type;
        container->selector = SelectorResponse;
        container->response = std::move(report);
        break;
    }
    }
    return container;
}

namespace {

// A missing argument or one of another type reads as an empty string, so a short call is still
// answered and logged instead of throwing.
std::string StringArg(const TSoapRequest& aRequest, std::size_t aIndex)
{
    if (aIndex >= aRequest.Arguments.size())
        return {};
    const auto* text = std::get_if<std::string>(&aRequest.Arguments[aIndex]);
    return text ? *text : std::string();
}

std::int64_t Int64Arg(const TSoapRequest& aRequest, std::size_t aIndex)
{
    if (aIndex >= aRequest.Arguments.size())
        return 0;
    const auto* value = std::get_if<std::int64_t>(&aRequest.Arguments[aIndex]);
    return value ? *value : 0;
}

bool BoolArg(const TSoapRequest& aRequest, std::size_t aIndex)
{
    if (aIndex >= aRequest.Arguments.size())
        return false;
    const auto* value = std::get_if<bool>(&aRequest.Arguments[aIndex]);
    return value && *value;
}

// The submitted message of a send, whatever member carries it.
const Request* SubmittedMessage(const MessageContainer& aContainer)
{
    if (aContainer.textSms)
        return aContainer.textSms.get();
    if (aContainer.binarySms)
        return aContainer.binarySms.get();
    // Null when the container carries no message at all, which callers must test. The pointer
    // belongs to the container and is valid only as long as that lives.
    return aContainer.mms.get();
}

}  // namespace

// FState is built from FOptions, not from aOptions, which has already been moved from. This relies
// on FOptions being declared before FState.
TGatewaySim::TGatewaySim(TOptions aOptions) : FOptions(std::move(aOptions)), FState(FOptions.Config)
{
    InitXmlParser();
    for (THttpServer* server : {&FGateway, &FControl}) {
        server->SetBindAddress(FOptions.BindAddress);
        // Benchmarks open a connection per call; keep idle ones short-lived.
        server->SetConnectionTimeoutSec(30);
        server->SetConnectionLimit(256);
        server->SetPerAddressLimit(256);
    }
    FGateway.SetPort(FOptions.Port);
    FControl.SetPort(FOptions.ControlPort);
    // TLS applies to the gateway port alone; the control port gets no certificate.
    if (!FOptions.CertFile.empty())
        FGateway.SetTlsCertificateFiles(FOptions.CertFile, FOptions.KeyFile);
    if (!FOptions.ClientCaFile.empty())
        FGateway.SetTlsClientCAFile(FOptions.ClientCaFile);
    FGateway.OnRequest = [this](const THttpRequest& aRequest) { return HandleGateway(aRequest); };
    FControl.OnRequest = [this](const THttpRequest& aRequest) { return HandleControl(aRequest); };
}

TGatewaySim::~TGatewaySim()
{
    Stop();
}

void TGatewaySim::Start()
{
    FGateway.Start();
    FControl.Start();
}

void TGatewaySim::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FPushLock);
        // The pushers go while FState is still running, since each may hand an undelivered item
        // back to it as its thread ends.
        FPushers.clear();  // each stops and joins its thread
    }
    FState.Shutdown();  // held receives answer at once
    FGateway.Stop();
    FControl.Stop();
}

std::string TGatewaySim::BaseURL() const
{
    // Asks the server for its port, as FOptions.Port may be 0 when the system chooses.
    return std::string(FGateway.IsTls() ? "https" : "http") + "://" + FOptions.BindAddress + ":" +
           std::to_string(FGateway.Port());
}

void TGatewaySim::SetRefusing(bool aRefusing)
{
    std::lock_guard<std::mutex> lock(FRefuseLock);
    // A repeated request returns here, so the listener is not stopped or started twice in a row.
    if (aRefusing == FRefusing)
        return;
    FRefusing = aRefusing;
    if (aRefusing) {
        // Read before Stop: if the system chose the port, starting again on 0 could land on
        // another one, and clients that hold BaseURL would miss it.
        const std::uint16_t port = FGateway.Port();
        FGateway.Stop();
        FGateway.SetPort(port);  // the same port again when accepting resumes
    } else {
        FGateway.Start();
    }
}

void TGatewaySim::SetPushTarget(const std::string& aAccount, const std::string& aUrl,
                                std::chrono::milliseconds aRetryDelay)
{
    std::lock_guard<std::mutex> lock(FPushLock);
    // Destroying the old pusher joins its thread and releases its unfinished item, so the new one
    // can pick that up. The lock is held throughout, so the call may wait for that thread.
    FPushers.erase(aAccount);  // the old pusher ends before the new one starts
    if (!aUrl.empty())
        FPushers[aAccount] = std::make_unique<TGatewayPusher>(FState, aAccount, aUrl, aRetryDelay);
}

THttpResponse TGatewaySim::HandleGateway(const THttpRequest& aRequest)
{
    const TPortTypeInfo* portType = nullptr;
    if (EndsWith(aRequest.Path, "/sorvik/services/PPGwPort"))
        portType = &PPGwInfo();
    else if (EndsWith(aRequest.Path, "/sorvik/services/SimpleSmsGwPort"))
        portType = &SimpleSmsGwInfo();
    if (!portType || aRequest.Method != "POST") {
        FState.CountBadRequest();
        return XmlAnswer(404, "no such port", "text/plain");
    }

    TSoapRequest call;
    try {
        call = ReadDocumentRequest(aRequest.Body, *portType);
    } catch (const std::exception& E) {
        FState.CountBadRequest();
        return XmlAnswer(500, WriteDocumentFault(ESoapFault(E.what(), "SOAP-ENV:Client")));
    }
    const std::string operation = call.Operation->Name;
    std::string account;
    std::unique_ptr<MessageContainer> submitted;
    if (operation == "send") {
        submitted = TakeObject<MessageContainer>(call.Arguments.at(0));
        const Request* msg = submitted ? SubmittedMessage(*submitted) : nullptr;
        account = msg ? msg->baID : std::string();
    } else {
        account = StringArg(call, 0);
    }
    FState.Count(operation);

    const TFaultRule fault = FState.FaultFor(account, operation);
    const std::uint32_t latency = FState.LatencyFor(account);
    auto finish = [&](THttpResponse aResponse) {
        aResponse.DelayMs += latency;
        if (fault.Kind == TFaultKind::Timeout)
            aResponse.DelayMs += fault.DelayMs;
        if (fault.Kind == TFaultKind::Reset)
            aResponse.ResetMidBody = true;
        if (FOptions.CloseConnections)
            aResponse.Headers.emplace_back("Connection", "close");
        return aResponse;
    };
    if (fault.Kind != TFaultKind::None)
        FState.CountFault();
    switch (fault.Kind) {
    case TFaultKind::Http500:
        return finish(XmlAnswer(500, WriteDocumentFault(ESoapFault("Simulated server fault", "SOAP-ENV:Server"))));
    case TFaultKind::Fault200:
        return finish(XmlAnswer(200, WriteDocumentFault(ESoapFault("Simulated server fault", "SOAP-ENV:Server"))));
    case TFaultKind::Empty: return finish(XmlAnswer(200, ""));
    case TFaultKind::Html: return finish(XmlAnswer(200, "<html><body>Service unavailable</body></html>", "text/html"));
    default: break;
    }
    const bool refuse = fault.Kind == TFaultKind::NotSuccess;

    std::string body;
    TLoggedRequest logged{operation, account, {}};
    if (operation == "ping") {
        auto answer =
            MakeResponse(account, refuse ? "EAPP_REFUSED" : "ISUC_PING", refuse ? "Simulated refusal" : "pong");
        if (refuse)
            answer->type_ = "APPL_ERROR";
        body = WriteDocumentResponse(*portType, operation, answer.get());
    } else if (operation == "send") {
        const Request* msg = submitted ? SubmittedMessage(*submitted) : nullptr;
        const std::string msgID = msg ? msg->msgID : std::string();
        if (const auto* text = dynamic_cast<const TextSms*>(msg))
            logged.Summary = "TextSms from=" + text->fromNumber + " to=" + text->toNumber + " text=" + text->text;
        else if (const auto* binary = dynamic_cast<const BinarySms*>(msg))
            logged.Summary = "BinarySms from=" + binary->fromNumber + " to=" + binary->toNumber +
                             " octets=" + std::to_string(binary->data.size());
        logged.Summary += " msgID=" + msgID;
        // A part of a long message carries its header; the part RefusePart
        // names is refused once, as a gateway refuses one part of several.
        const auto* sms = dynamic_cast<const Sms*>(msg);
        const bool part = sms && !sms->header.empty();
        const bool refusePart = part && FState.CountPartSend();
        if (part) {
            const auto* text = dynamic_cast<const TextSms*>(msg);
            logged.Summary += " header=" + StrToHex(BytesToString(sms->header)) +
                              " multiPart=" + (text && text->multiPart ? "true" : "false");
        }
        std::unique_ptr<Response> answer;
        if (refuse || refusePart || !msg) {
            answer = MakeResponse(account, "EAPP_REFUSED",
                                  !msg         ? "No message in the container"
                                  : refusePart ? "Simulated refusal of a part"
                                               : "Simulated refusal");
            answer->type_ = "APPL_ERROR";
        } else {
            answer = MakeResponse(account, "ISUC_SEND", "accepted", msgID);
            if (FState.Config().QueueReports) {
                TQueuedItem report;
                report.Kind = TItemKind::Report;
                report.RefMsgID = msgID;
                FState.Enqueue(account, std::move(report));
            }
        }
        body = WriteDocumentResponse(*portType, operation, answer.get());
    } else if (operation == "sendSms") {
        logged.Summary = "to=" + StringArg(call, 2) + " from=" + StringArg(call, 3) + " text=" + StringArg(call, 1) +
                         " validity=" + std::to_string(Int64Arg(call, 4)) + " priority=" + StringArg(call, 5) +
                         " intruder=" + (BoolArg(call, 6) ? "true" : "false");
        const std::string result = refuse ? "EAPP_REFUSED" : "ISUC_" + FState.NewId("S");
        body = WriteDocumentResponse(*portType, operation, std::string_view(result));
    } else if (operation == "receive") {
        std::unique_ptr<MessageContainer> container;
        if (refuse) {
            container = std::make_unique<MessageContainer>();
            container->selector = SelectorResponse;
            container->response = MakeResponse(account, "EAPP_REFUSED", "Simulated refusal");
            container->response->type_ = "APPL_ERROR";
        } else if (auto item = FState.TakeForDelivery(account)) {
            logged.Summary = "handed out " + item->MsgID;
            container = ContainerOf(account, *item);
        } else {
            container = std::make_unique<MessageContainer>();  // nothing for the account: empty selector
        }
        body = WriteDocumentResponse(*portType, operation, container.get());
    } else if (operation == "confirm") {
        const std::string refMsgID = StringArg(call, 2);
        logged.Summary = "refMsgID=" + refMsgID;
        std::unique_ptr<Response> answer;
        if (!refuse && FState.Confirm(account, refMsgID)) {
            answer = MakeResponse(account, "ISUC_CONFIRM", "confirmed", refMsgID);
        } else {
            answer = MakeResponse(account, "EAPP_UNKNOWN", refuse ? "Simulated refusal" : "Unknown message", refMsgID);
            answer->type_ = "APPL_ERROR";
        }
        body = WriteDocumentResponse(*portType, operation, answer.get());
    } else {
        FState.CountBadRequest();
        return XmlAnswer(500, WriteDocumentFault(ESoapFault("Operation not served: " + operation, "SOAP-ENV:Client")));
    }
    FState.LogRequest(std::move(logged));
    return finish(XmlAnswer(200, std::move(body)));
}

}  // namespace sorvik::sim
