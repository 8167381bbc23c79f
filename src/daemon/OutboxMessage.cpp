/*
 * Checks an outbox row, counts the SMS it goes as and builds its requests. OutboxRowFault stops at
 * the first fault and returns it as text, its later checks building on the earlier ones. Requests
 * are to be built from a row that passed, while the count has to cope with one that was not
 * checked yet.
 */
#include "daemon/OutboxMessage.h"

#include <utility>

#include "client/PartsSender.h"
#include "client/Submission.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
#include "service/SmsParts.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {

std::string OutboxRowFault(const TOutboxMessage& aRow, int aMaxParts)
{
    // A flag that did not read as 0 or 1 reads as false: the row is not what
    // its writer meant, so it is not sent as it reads.
    if (!aRow.Unreadable.empty())
        return "the column " + aRow.Unreadable + " does not hold a whole number of its range";
    if (std::string fault = SmsNumberFault(aRow.To); !fault.empty())
        return fault;
    if (std::string fault = SmsSuffixFault(aRow.From); !fault.empty())
        return fault;
    if (aRow.Validity < 0 || static_cast<std::size_t>(aRow.Validity) >= ValidityPeriods.size())
        return "validity is not an index from 0 to " + std::to_string(ValidityPeriods.size() - 1);
    if (aRow.Priority < 0 || static_cast<std::size_t>(aRow.Priority) >= PriorityNames.size())
        return "priority is not 0, 1 or 2";
    if (aRow.Report < 0 || static_cast<std::size_t>(aRow.Report) >= ReportLevelNames.size())
        return "report is not from 0 to 3";
    if (aRow.PID < 0 || aRow.PID > 255)
        return "pid is not from 0 to 255";
    if (!aRow.Binary) {
        if (aRow.WithUDH)
            return "a user data header goes with a binary message";
        if (std::string fault = SmsTextFault(aRow.Body); !fault.empty())
            return "the text: " + fault;
        return TooManyPartsFault(CountSmsText(aRow.Body).Parts, aMaxParts);
    }
    // Two digits make one octet, so "ABC" is refused here with a reason of its own, before the
    // decoding.
    if (aRow.Body.size() % 2 != 0)
        return "an odd number of hexadecimal digits";
    std::string octets;
    try {
        octets = HexToStr(aRow.Body);
    } catch (const EConvertError&) {
        return "the body is not hexadecimal";
    }
    // The first octet gives the header's length without itself: a 5 there needs at least 6 octets.
    // Emptiness is tested first because octets[0] is read next.
    if (aRow.WithUDH &&
        (octets.empty() || octets.size() < static_cast<std::size_t>(static_cast<unsigned char>(octets[0])) + 1))
        return "the octets are shorter than their header length says";
    try {
        return TooManyPartsFault(SubmissionParts(aRow), aMaxParts);
    } catch (const std::exception& E) {
        return E.what();  // a user header that leaves no room to split the data
    }
}

std::size_t OutboxRowParts(const TOutboxMessage& aRow)
{
    try {
        return SubmissionParts(aRow);
    } catch (const std::exception&) {
        // The sender's claim counts parts with this before OutboxRowFault sees the row, so a bad
        // row has to yield a number and not an exception.
        return 1;  // OutboxRowFault says why it is not sent
    }
}

std::vector<std::unique_ptr<Request>> OutboxRequests(const TOutboxMessage& aRow)
{
    std::vector<std::unique_ptr<Request>> requests;
    // The order is kept because the sender pairs request i with part i of the row, its id and its
    // accepted mark.
    for (std::unique_ptr<Sms>& part : MakeSubmissions(aRow, aRow.Reference))
        requests.push_back(std::move(part));
    return requests;
}

}  // namespace sorvik::daemon
