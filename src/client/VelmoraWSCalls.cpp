// The client's gateway calls besides Ping: submissions, the manual receive,
// and the fetch and confirmation that the receivers build on.
#include <random>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/ConnectHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {

// What the history keeps of a failed submission: the gateway's code and
// description when it refused, else the error's text. A call broken while
// the request was out may have been taken: its outcome is unknown.
std::pair<std::string, std::string> RefusalOf(const std::exception& aError)
{
    if (dynamic_cast<const ETransportCancelled*>(&aError))
        return {{}, SOutcomeUnknown};
    // A refusal that carries no response falls through to the error's text, with an empty code.
    if (const auto* refusal = dynamic_cast<const EVelmoraWSError*>(&aError); refusal && refusal->GetResponse())
        return {refusal->GetResponse()->code, refusal->GetResponse()->description};
    return {{}, aError.what()};
}

// The sender number of a submission, wherever the message keeps it.
std::string* FromNumberOf(Request& aMsg)
{
    // The pointer leads into the message itself, so that SendOn can change the number in place and
    // put it back. Null means a kind without one, which is sent unprefixed.
    if (auto* sms = dynamic_cast<Sms*>(&aMsg))
        return &sms->fromNumber;
    if (auto* mms = dynamic_cast<Mms*>(&aMsg))
        return &mms->fromNumber;
    return nullptr;
}

}  // namespace

std::string TVelmoraWSClient::RandomSuffix(int aLength)
{
    // One generator a thread, so that concurrent callers need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 33);
    std::string result;
    // A negative length cast to size_t would be huge and make reserve throw; with 0 here the loop
    // adds nothing and the result is empty.
    result.reserve(static_cast<std::size_t>(aLength > 0 ? aLength : 0));
    for (int i = 0; i < aLength; ++i) {
        const int r = pick(generator);
        // Values 0 to 9 give digits and 10 to 33 give letters: 10 becomes 97, 'a', and 33 becomes
        // 120, 'x'.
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
    SendRecorded(aMsg, NewMessageID(), nullptr);
}

void TVelmoraWSClient::Send(Request& aMsg, const TSubmissionPart& aPart)
{
    // The id is made here because the first part has to name it as its own group before the
    // submission is recorded. It goes into a copy, so the caller's aPart stays as it was.
    const std::string msgID = NewMessageID();
    TSubmissionPart part = aPart;
    if (part.PartsOf.empty())
        part.PartsOf = msgID;
    SendRecorded(aMsg, msgID, &part);
}

std::uint8_t TVelmoraWSClient::NextConcatReference(const std::string& aAccount, const std::string& aTo)
{
    return FInbox->NextConcatReference(aAccount, aTo);
}

void TVelmoraWSClient::SendAs(Request& aMsg, const std::string& aMsgID)
{
    SendRecorded(aMsg, aMsgID, nullptr);
}

void TVelmoraWSClient::SendRecorded(Request& aMsg, const std::string& aMsgID, const TSubmissionPart* aPart)
{
    // Checked again in SendOn, since the state may change while this thread waits for the lock.
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = false;
    SendOn(CallTransport(TClientTransport::PPGw), aMsg, aMsgID, nullptr, aPart);
}

// Takes no lock itself: SendRecorded holds FCallLock around it. The message gets its account and
// id before the request is made, and the history is written on success and on a standard exception
// alike.
void TVelmoraWSClient::SendOn(THttpTransport& aTransport, Request& aMsg, const std::string& aMsgID,
                              TMessageStore* aHistory, const TSubmissionPart* aPart)
{
    CheckActive();
    ApplyCallTimeout(aTransport, false);
    TLentContainer container(aMsg);
    const std::string baID = ParamValue(PARAM_BA_ID);
    aMsg.baID = baID;
    aMsg.msgID = aMsgID;

    std::string* fromNumber = FromNumberOf(aMsg);
    const std::string savedFrom = fromNumber ? *fromNumber : std::string();
    // The gateway gets the account in front of the sender's suffix: account 100 and suffix 7 go
    // out as 1007. The history is written while the prefix is on; the suffix is then restored, or
    // sending the same object again would prefix it twice.
    if (fromNumber)
        *fromNumber = baID + savedFrom;
    try {
        auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &aTransport);
        std::unique_ptr<Response> answer = port->send(container.Get());
        CheckResponse("send", answer);
        FInbox->RecordSubmission(aMsg, true, {}, {}, aPart, aHistory);
    } catch (const std::exception& E) {
        const std::pair<std::string, std::string> refusal = RefusalOf(E);
        FInbox->RecordSubmission(aMsg, false, refusal.first, refusal.second, aPart, aHistory);
        if (fromNumber)
            *fromNumber = savedFrom;
        // Rethrown with its own type, which ends the loop in SendParts before this part is
        // counted.
        throw;
    }
    if (fromNumber)
        *fromNumber = savedFrom;
}

// The answer here is a plain string, not a Response, so acceptance is read from its prefix. A call
// that raised is recorded in the handler, an answered one after it.
std::string TVelmoraWSClient::SimpleSend(const std::string& aText, const std::string& aToNumber,
                                         const std::string& aFromSuffix, double aValidity, std::uint8_t aPriority,
                                         bool aIntruder)
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = false;
    THttpTransport& transport = CallTransport(TClientTransport::SimpleSmsGw);
    ApplyCallTimeout(transport, false);
    const std::string baID = ParamValue(PARAM_BA_ID);
    const std::string from = baID + aFromSuffix;
    std::string result;
    try {
        auto port = GetSimpleSmsGw(PortAddress(TGatewayPort::SimpleSmsGw), &transport);
        // The priority goes as text, one higher than given: 0 is sent as "1".
        result = port->sendSms(baID, aText, aToNumber, from, ValidityPeriodSeconds(aValidity),
                               std::to_string(aPriority + 1), aIntruder);
    } catch (const std::exception& E) {
        const bool unknown = dynamic_cast<const ETransportCancelled*>(&E) != nullptr;
        FInbox->RecordSimpleSubmission({}, baID, aToNumber, from, aText, false, {},
                                       unknown ? std::string(SOutcomeUnknown) : std::string(E.what()));
        throw;
    }
    // The gateway's answer is the message's id when it begins "ISUC_", and
    // the code of a refusal otherwise.
    const bool accepted = result.rfind("ISUC_", 0) == 0;
    // Recorded before the throw below, so that a refusal reaches the history too: its whole answer
    // is kept as the code, with no id.
    FInbox->RecordSimpleSubmission(accepted ? result : std::string(), baID, aToNumber, from, aText, accepted,
                                   accepted ? std::string() : result, {});
    if (!accepted)
        throw EVelmoraWSError("SendSimpleSms", result);
    return result;
}

std::unique_ptr<Message> TVelmoraWSClient::Receive(bool aConfirm)
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = true;
    THttpTransport& transport = CallTransport(TClientTransport::PPGw);
    ApplyCallTimeout(transport, true);
    std::unique_ptr<Message> msg = ReceiveMessage(transport);
    // Without aConfirm the message is handed over neither stored nor confirmed here.
    if (!msg || !aConfirm)
        return msg;
    // Stored (a report applied to its submission) before the gateway is
    // told; the caller shows it, and that is its handling.
    FInbox->AdmitShown(*msg);
    // Reached only once AdmitShown has returned: if it raises, nothing is confirmed. The
    // confirmation is an ordinary call on the same transport, so the receive flag and timeout are
    // taken back first.
    FIsReceiveCall = false;
    ApplyCallTimeout(transport, false);
    const auto ids = ConfirmIds(msg.get());
    ConfirmMessage(transport, ids.first, ids.second);
    return msg;
}

// Null stands for a quiet gateway, be it a timeout or an empty answer; other errors go on to the
// caller.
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
    // A status answer that holds no answer fails the call like any other
    // status answer that is not a success.
    if (container->selector == SelectorResponse && (!container->response || container->response->refMsgID.empty()))
        CheckResponse("receive", container->response);
    return TakeContainedMessage(*container);
}

void TVelmoraWSClient::ConfirmMessage(THttpTransport& aTransport, const std::string& aRefBaID,
                                      const std::string& aRefMsgID)
{
    // Without an id there is nothing to refer to, and no call is made; ConfirmIds gives such a
    // pair for null and for other kinds of message.
    if (aRefMsgID.empty())
        return;
    auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &aTransport);
    std::unique_ptr<Response> answer = port->confirm(ParamValue(PARAM_BA_ID), aRefBaID, aRefMsgID);
    CheckResponse("confirm", answer);
}

// A request is confirmed by its own id, a response by the id it refers to. The casts give null for
// a null aMsg, which ends in the empty pair.
std::pair<std::string, std::string> TVelmoraWSClient::ConfirmIds(const Message* aMsg)
{
    if (const auto* request = dynamic_cast<const Request*>(aMsg))
        return {request->baID, request->msgID};
    if (const auto* response = dynamic_cast<const Response*>(aMsg))
        return {response->baID, response->refMsgID};
    return {};
}

}  // namespace sorvik
