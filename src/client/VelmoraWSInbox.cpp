#include "client/VelmoraWSInbox.h"

#include <chrono>

#include "connect/ConnectHelpers.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {

// The stored form names the operation whose answer it imitates.
constexpr const char* StoredOperation = "receive";

// A report's time as it says, or now when it names none that is valid.
TStoreTime ReportTime(const Response& aReport)
{
    if (!aReport.timestamp)
        return std::chrono::system_clock::now();
    const TXSDateTime& t = *aReport.timestamp;
    const std::chrono::year_month_day day{std::chrono::year(t.Year), std::chrono::month(static_cast<unsigned>(t.Month)),
                                          std::chrono::day(static_cast<unsigned>(t.Day))};
    if (!day.ok())
        return std::chrono::system_clock::now();
    const auto time = std::chrono::sys_days(day) + std::chrono::hours(t.Hour) + std::chrono::minutes(t.Minute) +
                      std::chrono::seconds(t.Second) + std::chrono::milliseconds(t.Millisecond) -
                      std::chrono::minutes(t.ZoneMinutes.value_or(0));
    return std::chrono::time_point_cast<TStoreTime::duration>(time);
}

TInboxItem InboxItemOf(const Message& aMsg, const std::string& aAccount)
{
    TInboxItem item;
    item.Account = aMsg.baID.empty() ? aAccount : aMsg.baID;
    if (const auto* report = dynamic_cast<const Response*>(&aMsg)) {
        item.Kind = TInboxKind::ikReport;
        item.MsgID = report->refMsgID;
        item.Code = report->code;
        item.Body = report->description;
    } else {
        item.MsgID = aMsg.msgID;
        if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
            item.From = sms->fromNumber;
            item.To = sms->toNumber;
            item.Body = sms->GetPayload();
        } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
            item.From = mms->fromNumber;
            item.To = mms->toNumber;
            item.Body = mms->subject;
        }
    }
    item.Serialized = TVelmoraWSInbox::Serialize(aMsg);
    return item;
}

}  // namespace

TVelmoraWSInbox::TVelmoraWSInbox(const TStoreSettings& aSettings) : FSettings(aSettings)
{
    FStore.Open(aSettings.FileName, aSettings.Sync);
    FStore.Purge(aSettings.KeepDays);
}

TVelmoraWSInbox::TAdmission TVelmoraWSInbox::Admit(const Message& aMsg, const std::string& aAccount)
{
    const TInboxItem item = InboxItemOf(aMsg, aAccount);
    // Under the pending lock from the store's answer to the pending set's
    // change: a hand-out of the same item on another receiver must see one
    // or the other.
    std::lock_guard<std::mutex> lock(FPendingLock);
    const TPutResult put = FStore.Put(item);
    TAdmission admission;
    admission.Id = put.Id;
    if (put.Status == TPutStatus::psDuplicate && (put.Processed || FPending.count(put.Id) != 0)) {
        admission.Process = false;
        return admission;
    }
    if (put.Status == TPutStatus::psNew) {
        if (const auto* report = dynamic_cast<const Response*>(&aMsg); report && !report->refMsgID.empty())
            FStore.ApplyReport(report->refBaID.empty() ? item.Account : report->refBaID, report->refMsgID,
                               report->type_, report->code, report->description, ReportTime(*report));
    }
    FPending.insert(put.Id);
    return admission;
}

void TVelmoraWSInbox::Done(std::int64_t aId)
{
    FStore.MarkProcessed(aId);
    std::lock_guard<std::mutex> lock(FPendingLock);
    FPending.erase(aId);
}

void TVelmoraWSInbox::Abandon(std::int64_t aId)
{
    std::lock_guard<std::mutex> lock(FPendingLock);
    FPending.erase(aId);
}

std::vector<std::pair<std::int64_t, std::unique_ptr<Message>>> TVelmoraWSInbox::TakeUnprocessed()
{
    std::vector<std::pair<std::int64_t, std::unique_ptr<Message>>> result;
    std::lock_guard<std::mutex> lock(FPendingLock);
    for (TInboxItem& item : FStore.Unprocessed()) {
        if (FPending.count(item.Id) != 0)
            continue;
        std::unique_ptr<Message> msg = Deserialize(item.Serialized);
        if (!msg)
            continue;  // kept in the store, where it can still be read
        FPending.insert(item.Id);
        result.emplace_back(item.Id, std::move(msg));
    }
    return result;
}

void TVelmoraWSInbox::RecordSubmission(const Request& aMsg, bool aAccepted, const std::string& aCode,
                                       const std::string& aDescription)
{
    TSubmission submission;
    submission.MsgID = aMsg.msgID;
    submission.Account = aMsg.baID;
    submission.SubmittedAt = std::chrono::system_clock::now();
    submission.Accepted = aAccepted;
    submission.Code = aCode;
    submission.Description = aDescription;
    if (const auto* binary = dynamic_cast<const BinarySms*>(&aMsg)) {
        submission.Kind = TSubmitKind::skBinary;
        submission.Body = StrToHex(GetSmsHeader(*binary) + binary->GetPayload());
    } else if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        submission.Body = sms->GetPayload();
    }
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        submission.To = sms->toNumber;
        submission.From = sms->fromNumber;
    } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
        submission.To = mms->toNumber;
        submission.From = mms->fromNumber;
        submission.Body = mms->subject;
    }
    FStore.RecordSubmission(submission);
}

void TVelmoraWSInbox::RecordSimpleSubmission(const std::string& aMsgID, const std::string& aAccount,
                                             const std::string& aTo, const std::string& aFrom,
                                             const std::string& aText, bool aAccepted, const std::string& aCode,
                                             const std::string& aDescription)
{
    TSubmission submission;
    submission.MsgID = aMsgID;
    submission.Account = aAccount;
    submission.To = aTo;
    submission.From = aFrom;
    submission.Kind = TSubmitKind::skSimple;
    submission.Body = aText;
    submission.SubmittedAt = std::chrono::system_clock::now();
    submission.Accepted = aAccepted;
    submission.Code = aCode;
    submission.Description = aDescription;
    FStore.RecordSubmission(submission);
}

std::string TVelmoraWSInbox::Serialize(const Message& aMsg)
{
    // The container borrows the message only for the writing, which reads it.
    TLentContainer container(const_cast<Message&>(aMsg));
    const TRemotable* object = &container.Get();
    return WriteDocumentResponse(PPGwInfo(), StoredOperation, TSoapArg(object));
}

std::unique_ptr<Message> TVelmoraWSInbox::Deserialize(const std::string& aText)
{
    try {
        TSoapValue value = ReadResponse(aText, PPGwInfo(), StoredOperation);
        std::unique_ptr<MessageContainer> container = TakeObject<MessageContainer>(value);
        return container ? TakeContainedMessage(*container) : nullptr;
    } catch (const ESoapError&) {
        return nullptr;
    }
}

}  // namespace sorvik
