#include "daemon/Api.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "service/SmsInput.h"
#include "service/VelmoraWSPort.h"
#include "store/MessageStore.h"

namespace sorvik::daemon {

namespace {

using json = nlohmann::json;

constexpr const char* SApiFailed = "the request failed on this side; the service's log has the reason";

// A submission's fault: answered 400 with its text.
class EBadSubmission : public Exception {
public:
    using Exception::Exception;
};

THttpResponse Answer(int aStatus, const json& aBody)
{
    THttpResponse r;
    r.Status = aStatus;
    r.Headers.emplace_back("Content-Type", "application/json");
    r.Headers.emplace_back("Cache-Control", "no-store");
    r.Body = aBody.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return r;
}

THttpResponse Error(int aStatus, const std::string& aText)
{
    return Answer(aStatus, json{{"error", aText}});
}

std::string FormDecode(const std::string& aText)
{
    std::string out;
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const char c = aText[i];
        if (c == '+')
            out += ' ';
        else if (c == '%') {
            const int hi = i + 2 < aText.size() ? HexDigitValue(aText[i + 1]) : -1;
            const int lo = i + 2 < aText.size() ? HexDigitValue(aText[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw EBadSubmission("a bad %-escape in the form");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else
            out += c;
    }
    return out;
}

// The fields of a form body, as text; a name given twice is refused.
json ParseForm(const std::string& aBody)
{
    json fields = json::object();
    std::size_t start = 0;
    while (start <= aBody.size()) {
        std::size_t end = aBody.find('&', start);
        if (end == std::string::npos)
            end = aBody.size();
        const std::string pair = aBody.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::string name = FormDecode(pair.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1));
        if (fields.contains(name))
            throw EBadSubmission("the field \"" + name + "\" is given twice");
        fields[name] = value;
    }
    return fields;
}

// A JSON body as an object; a key given twice in one object is refused, as
// a form's name is, rather than the last one winning.
json ParseJson(const std::string& aBody)
{
    std::vector<std::set<std::string>> keys;  // of each object open
    std::string twice;
    const json::parser_callback_t seen = [&keys, &twice](int, json::parse_event_t aEvent, json& aParsed) {
        if (aEvent == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (aEvent == json::parse_event_t::object_end && !keys.empty())
            keys.pop_back();
        else if (aEvent == json::parse_event_t::key && !keys.empty()) {
            // A set: a body of many keys costs no more than reading it.
            if (!keys.back().insert(aParsed.get<std::string>()).second && twice.empty())
                twice = aParsed.get<std::string>();
        }
        return true;
    };
    json fields = json::parse(aBody, seen, false);
    if (fields.is_discarded() || !fields.is_object())
        throw EBadSubmission("the body is not a JSON object");
    if (!twice.empty())
        throw EBadSubmission("the field \"" + twice.substr(0, 64) + "\" is given twice");
    return fields;
}

std::string Text(const json& aFields, const char* aName, bool aRequired = false)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null()) {
        if (aRequired)
            throw EBadSubmission(std::string("\"") + aName + "\" is missing");
        return {};
    }
    if (!it->is_string())
        throw EBadSubmission(std::string("\"") + aName + "\" is not a string");
    return it->get<std::string>();
}

bool Flag(const json& aFields, const char* aName)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string()) {
        const std::string v = it->get<std::string>();
        if (v == "1" || v == "true" || v == "yes" || v == "on")
            return true;
        if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off")
            return false;
    }
    throw EBadSubmission(std::string("\"") + aName + "\" is not true or false");
}

template <class Table>
int Choice(const json& aFields, const char* aName, const Table& aTable, int aDefault)
{
    const std::string v = Text(aFields, aName);
    if (v.empty())
        return aDefault;
    for (std::size_t i = 0; i < aTable.size(); ++i) {
        const char* name = nullptr;
        if constexpr (std::is_same_v<typename Table::value_type, const char*>)
            name = aTable[i];
        else
            name = aTable[i].Name;
        if (v == name)
            return static_cast<int>(i);
    }
    throw EBadSubmission(std::string("\"") + aName + "\" has an unknown value");
}

int Number(const json& aFields, const char* aName, int aMin, int aMax, int aDefault)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null())
        return aDefault;
    long long v = 0;
    if (it->is_number_integer())
        v = it->get<long long>();
    else if (it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() < 10 &&
             it->get<std::string>().find_first_not_of("0123456789") == std::string::npos)
        v = std::stoll(it->get<std::string>());
    else
        throw EBadSubmission(std::string("\"") + aName + "\" is not a whole number");
    if (v < aMin || v > aMax)
        throw EBadSubmission(std::string("\"") + aName + "\" is outside " + std::to_string(aMin) + " to " +
                             std::to_string(aMax));
    return static_cast<int>(v);
}

TOutboxMessage RowOf(const json& aFields)
{
    static const char* const known[] = {"to",       "text",     "hex",    "udh", "from",
                                        "validity", "priority", "report", "pid", "immediate"};
    for (const auto& field : aFields.items()) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || field.key() == k;
        if (!ok)
            throw EBadSubmission("unknown field \"" + field.key().substr(0, 64) + "\"");
    }
    TOutboxMessage row;
    row.To = Text(aFields, "to", true);
    if (const std::string fault = SmsNumberFault(row.To); !fault.empty())
        throw EBadSubmission("\"to\": " + fault);
    row.From = Text(aFields, "from");
    if (const std::string fault = SmsSuffixFault(row.From); !fault.empty())
        throw EBadSubmission("\"from\": " + fault);
    const bool hasText = aFields.contains("text"), hasHex = aFields.contains("hex");
    if (hasText == hasHex)
        throw EBadSubmission("give \"text\" or \"hex\", one of them");
    row.Binary = hasHex;
    row.Body = hasHex ? Text(aFields, "hex") : Text(aFields, "text");
    if (!hasHex)
        if (const std::string fault = SmsTextFault(row.Body); !fault.empty())
            throw EBadSubmission("\"text\": " + fault);
    row.WithUDH = Flag(aFields, "udh");
    row.Validity = Choice(aFields, "validity", ValidityPeriods, 0);
    row.Priority = Choice(aFields, "priority", PriorityNames, 2);
    row.Report = Choice(aFields, "report", ReportLevelNames, 0);
    row.PID = Number(aFields, "pid", 0, 255, 0);
    row.Immediate = Flag(aFields, "immediate");
    if (const std::string fault = OutboxRowFault(row); !fault.empty())
        throw EBadSubmission(fault);
    return row;
}

std::string Iso(std::chrono::system_clock::time_point aTime)
{
    return FormatLogStamp(aTime);
}

json RowJson(const TOutboxMessage& aRow, const std::vector<TOutboxEvent>& aEvents)
{
    json events = json::array();
    for (const TOutboxEvent& e : aEvents)
        events.push_back(json{{"at", Iso(e.At)}, {"state", e.State}, {"detail", e.Detail}});
    return json{{"id", aRow.Id},
                {"state", OutboxStateName(aRow.State)},
                {"msg_id", aRow.MsgID},
                {"to", aRow.To},
                {"attempts", aRow.Attempts},
                {"detail", aRow.Detail},
                {"events", events}};
}

// A futex word's sleep (for aFor at most) and wake.
void FutexWait(std::atomic<std::uint32_t>& aWord, std::uint32_t aSeen, const std::chrono::nanoseconds* aFor = nullptr)
{
    timespec limit{};
    if (aFor) {
        limit.tv_sec = static_cast<time_t>(aFor->count() / 1000000000);
        limit.tv_nsec = static_cast<long>(aFor->count() % 1000000000);
    }
    ::syscall(SYS_futex, &aWord, FUTEX_WAIT_PRIVATE, aSeen, aFor ? &limit : nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& aWord, int aCount)
{
    ::syscall(SYS_futex, &aWord, FUTEX_WAKE_PRIVATE, aCount, nullptr, nullptr, 0);
}

}  // namespace

bool SameToken(const std::string& aGiven, const std::string& aExpected)
{
    // Every byte of the longer one is looked at, whatever differs where.
    const std::size_t n = std::max(aGiven.size(), aExpected.size());
    unsigned char diff = aGiven.size() == aExpected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < aGiven.size() ? static_cast<unsigned char>(aGiven[i]) : 0;
        const unsigned char b = i < aExpected.size() ? static_cast<unsigned char>(aExpected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0 && !aExpected.empty();
}

bool IsLoopback(const std::string& aAddress)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, aAddress.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, aAddress.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

TDaemonApi::TDaemonApi(TMessageStore& aStore, const TDaemonSettings& aSettings, TMetrics& aMetrics,
                       std::function<void()> aQueued, std::function<std::size_t()> aUnhandled)
    : FStore(aStore),
      FSettings(aSettings),
      FMetrics(aMetrics),
      FQueued(std::move(aQueued)),
      FUnhandled(std::move(aUnhandled))
{
    FServer.OnRequest = [this](const THttpRequest& aRequest) { return Handle(aRequest); };
}

TDaemonApi::~TDaemonApi()
{
    Stop();
}

void TDaemonApi::Start()
{
    if (FSettings.ApiToken.empty() && !IsLoopback(FSettings.ApiAddress))
        throw EDaemonSettingsError(std::string(keys::ApiListen) + "=" + FSettings.ApiAddress +
                                   ": without ApiToken or ApiTokenFile the interface serves loopback only");
    FServer.SetBindAddress(FSettings.ApiAddress);
    FServer.SetPort(static_cast<std::uint16_t>(FSettings.ApiPort));
    FServer.SetMaxBodySize(ApiMaxBody);
    FServer.SetHeaderTimeoutSec(ApiHeaderTimeoutSec);
    FServer.SetRequestTimeoutSec(ApiRequestTimeoutSec);
    FServer.SetConnectionLimit(ApiConnections);
    FServer.SetPerAddressLimit(ApiConnectionsPerAddress);
    FServer.SetEvictWaiting(true);
    FServer.Start();
}

void TDaemonApi::Stop()
{
    FServer.Stop();
}

THttpResponse TDaemonApi::Handle(const THttpRequest& aRequest)
{
    // A failure's text may name the store's files or its server: it goes
    // to the log, the client learns only that it failed.
    try {
        return Route(aRequest);
    } catch (const std::exception& E) {
        Failed(aRequest.Method + " " + aRequest.Path.substr(0, 64) + ": " + E.what());
    } catch (...) {
        Failed(aRequest.Method + " " + aRequest.Path.substr(0, 64) + ": an unknown failure");
    }
    ++FMetrics.ApiRejected;
    return Error(500, SApiFailed);
}

void TDaemonApi::Failed(const std::string& aDetail) const
{
    if (OnFailure)
        OnFailure("HTTP interface: " + aDetail);
    else
        std::cerr << "HTTP interface: " << aDetail << std::endl;
}

THttpResponse TDaemonApi::Route(const THttpRequest& aRequest)
{
    const std::string& path = aRequest.Path;
    if (path == "/health") {
        if (aRequest.Method != "GET" && aRequest.Method != "HEAD")
            return Error(405, "GET only");
        return Answer(200, json{{"status", "ok"}});
    }
    if (path != "/messages" && path.rfind("/messages/", 0) != 0 && path != "/metrics") {
        ++FMetrics.ApiRejected;
        return Error(404, "no such resource");
    }
    if (!FSettings.ApiToken.empty()) {
        const std::string auth = aRequest.Header("Authorization");
        const std::string scheme = "Bearer ";
        const bool bearer = auth.size() > scheme.size() && SameText(auth.substr(0, scheme.size()), scheme);
        if (!bearer || !SameToken(auth.substr(scheme.size()), FSettings.ApiToken)) {
            ++FMetrics.ApiRejected;
            THttpResponse r = Error(401, "a valid bearer token is needed");
            r.Headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
    }
    if (path == "/metrics")
        return aRequest.Method == "GET" ? Metrics() : Error(405, "GET only");
    if (path == "/messages") {
        if (aRequest.Method != "POST") {
            ++FMetrics.ApiRejected;
            return Error(405, "POST only");
        }
        return Submit(aRequest);
    }
    if (aRequest.Method != "GET")
        return Error(405, "GET only");
    return Show(path.substr(std::strlen("/messages/")));
}

std::int64_t TDaemonApi::Enqueue(const TOutboxMessage& aRow)
{
    TPending mine;
    mine.Row = &aRow;
    std::unique_lock<std::mutex> lock(FGroupLock);
    const bool first = FGroup.empty();
    FGroup.push_back(&mine);
    mine.Group = FGroupNumber;
    --FSubmitting;  // now in FGroup
    ++FJoined;
    NoteUnderWay();
    if (FCommitting) {
        // The first of a group formed during a commit leads it once the
        // commit has ended.
        lock.unlock();
        if (first) {
            AwaitLead(mine);
            Lead(mine);
        } else
            AwaitGroup(mine.Group);
    } else if (first) {
        StartLinger(mine);
        lock.unlock();
        Lead(mine);
    } else if (GroupFull())
        RunGroup(lock);  // the last one the leader waits for: no need to wake it
    else {
        lock.unlock();
        AwaitGroup(mine.Group);
    }
    if (mine.Error)
        std::rethrow_exception(mine.Error);
    return mine.Id;
}

void TDaemonApi::StartLinger(TPending& aLeader)
{
    // The connections that submitted lately submit again as soon as they
    // have their answers: waiting for them (GroupLinger at most) makes one
    // commit of what would be many, which is what lets the interface keep
    // up with its clients when the processor is the limit. A lone client
    // does not wait: as many were under way as are here, itself.
    FLingering = &aLeader;
    FGroupWanted = std::max<std::size_t>({1, FUnderWayPeak, FUnderWayPeakBefore});
    FLingerUntil = std::chrono::steady_clock::now() + GroupLinger;
}

void TDaemonApi::Lead(TPending& aMine)
{
    std::unique_lock<std::mutex> lock(FGroupLock);
    for (;;) {
        if (FLingering != &aMine) {
            // The group was full with a later arrival, which runs it.
            lock.unlock();
            AwaitGroup(aMine.Group);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (GroupFull() || now >= FLingerUntil) {
            RunGroup(lock);
            return;
        }
        // Woken when the group is settled (run by another), else at the
        // end of the linger.
        std::atomic<std::uint32_t>& word = FGroupSettled[aMine.Group & 1];
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(FLingerUntil - now);
        lock.unlock();
        FutexWait(word, seen, &left);
        lock.lock();
    }
}

void TDaemonApi::RunGroup(std::unique_lock<std::mutex>& aLock)
{
    FLingering = nullptr;
    FGroupWanted = 0;
    FCommitting = true;
    std::vector<TPending*> group;
    group.swap(FGroup);
    const std::uint32_t number = FGroupNumber++;  // later arrivals form the next group
    aLock.unlock();
    try {
        std::vector<TOutboxMessage> rows;
        rows.reserve(group.size());
        for (const TPending* p : group)
            rows.push_back(*p->Row);
        const std::vector<std::int64_t> ids = FStore.Enqueue(rows);
        for (std::size_t i = 0; i < group.size(); ++i)
            group[i]->Id = ids.at(i);
    } catch (...) {
        for (TPending* p : group)
            p->Error = std::current_exception();
    }
    aLock.lock();
    FJoined -= group.size();  // before they go: each may be back at once
    aLock.unlock();
    // The group's members go with one wake; after it they are not touched
    // again, since each may be gone. FCommitting stays set until then, so
    // that the group after the next cannot form before: it waits on the
    // same word.
    SettleGroup(number);
    TPending* next = nullptr;
    aLock.lock();
    FCommitting = false;
    if (!FGroup.empty()) {
        next = FGroup.front();  // waits in AwaitLead: it cannot go meanwhile
        StartLinger(*next);
    }
    aLock.unlock();
    if (next)
        HandLead(*next);
}

void TDaemonApi::Withdraw()
{
    std::unique_lock<std::mutex> lock(FGroupLock);
    --FSubmitting;
    // The lingering leader may have waited for this one alone: its group
    // goes now, run from here.
    if (GroupFull())
        RunGroup(lock);
}

bool TDaemonApi::GroupFull() const
{
    return FLingering && FGroup.size() >= FGroupWanted && FSubmitting.load() == 0;
}

void TDaemonApi::NoteUnderWay()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - FUnderWaySince >= GroupMemory) {
        FUnderWayPeakBefore = now - FUnderWaySince < 2 * GroupMemory ? FUnderWayPeak : 0;
        FUnderWayPeak = 0;
        FUnderWaySince = now;
    }
    // Bounded by the connections: each has one request under way at most.
    FUnderWayPeak = std::max(FUnderWayPeak, std::min<std::size_t>(FJoined + FSubmitting.load(), ApiConnections));
}

void TDaemonApi::AwaitLead(TPending& aMine)
{
    while (!aMine.Lead.load(std::memory_order_acquire))
        FutexWait(aMine.Lead, 0);
}

void TDaemonApi::HandLead(TPending& aNext)
{
    aNext.Lead.store(1, std::memory_order_release);
    // The new leader may have seen its word, run its group and gone before
    // this wake: a wake at a word no longer in use is harmless, as every
    // sleep on a futex word (here and in the C library) looks at its word
    // again when it wakes.
    FutexWake(aNext.Lead, 1);
}

void TDaemonApi::AwaitGroup(std::uint32_t aNumber)
{
    std::atomic<std::uint32_t>& word = FGroupSettled[aNumber & 1];
    for (;;) {
        // Groups are settled in order, and a member may first look when
        // later groups of its parity have been settled too.
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        if (static_cast<std::int32_t>(seen - aNumber) >= 0)
            return;
        FutexWait(word, seen);
    }
}

void TDaemonApi::SettleGroup(std::uint32_t aNumber)
{
    std::atomic<std::uint32_t>& word = FGroupSettled[aNumber & 1];
    word.store(aNumber, std::memory_order_release);
    FutexWake(word, INT_MAX);
}

THttpResponse TDaemonApi::Submit(const THttpRequest& aRequest)
{
    // A store that journals its outbox queues a row without a commit: no
    // group to share one with.
    const bool grouped = !FStore.OutboxJournaled();
    // Counted from here until its row joins a group (Enqueue takes it
    // over), or until it is refused.
    if (grouped)
        ++FSubmitting;
    struct TRefused {
        TDaemonApi& Api;
        bool Handed = false;
        ~TRefused()
        {
            if (!Handed)
                Api.Withdraw();
        }
    } counted{*this, !grouped};
    TOutboxMessage row;
    try {
        const std::string type = aRequest.Header("Content-Type");
        const std::string mediaType = type.substr(0, type.find(';'));
        json fields;
        if (SameText(mediaType, "application/json")) {
            fields = ParseJson(aRequest.Body);
        } else if (SameText(mediaType, "application/x-www-form-urlencoded"))
            fields = ParseForm(aRequest.Body);
        else {
            ++FMetrics.ApiRejected;
            return Error(415, "application/json or application/x-www-form-urlencoded");
        }
        row = RowOf(fields);
    } catch (const EBadSubmission& E) {
        ++FMetrics.ApiRejected;
        return Error(400, E.what());
    }
    counted.Handed = true;
    const std::int64_t id = grouped ? Enqueue(row) : FStore.Enqueue({row}).at(0);
    ++FMetrics.ApiSubmissions;
    if (FQueued)
        FQueued();
    THttpResponse r = Answer(202, json{{"id", id}, {"state", "queued"}});
    r.Headers.emplace_back("Location", "/messages/" + std::to_string(id));
    return r;
}

THttpResponse TDaemonApi::Show(const std::string& aId)
{
    // Digits alone, no sign, no leading zero, within the ids' range: any
    // other spelling names no row rather than the row its digits start.
    if (aId.empty() || aId.size() > 18 || aId[0] == '0' || aId.find_first_not_of("0123456789") != std::string::npos)
        return Error(404, "no such message");
    const std::optional<TOutboxMessage> row = FStore.FindOutbox(std::stoll(aId));
    if (!row)
        return Error(404, "no such message");
    json body = RowJson(*row, FStore.OutboxEvents(row->Id));
    if (!row->MsgID.empty())
        if (const auto sub = FStore.FindSubmission(row->Account, row->MsgID); sub && sub->HasReport)
            body["report"] = json{{"type", sub->ReportType},
                                  {"code", sub->ReportCode},
                                  {"description", sub->ReportDescription},
                                  {"at", Iso(sub->ReportAt)}};
    return Answer(200, body);
}

THttpResponse TDaemonApi::Metrics()
{
    const TOutboxCounts n = FStore.CountOutbox();
    std::string text;
    auto metric = [&text](const char* aName, const char* aType, const char* aHelp) {
        text += std::string("# HELP ") + aName + " " + aHelp + "\n# TYPE " + aName + " " + aType + "\n";
    };
    auto value = [&text](const std::string& aSeries, std::uint64_t aValue) {
        text += aSeries + " " + std::to_string(aValue) + "\n";
    };
    metric("sorvik_outbox_rows", "gauge", "Rows of the outbox by state.");
    value("sorvik_outbox_rows{state=\"queued\"}", static_cast<std::uint64_t>(n.Queued));
    value("sorvik_outbox_rows{state=\"sending\"}", static_cast<std::uint64_t>(n.Sending));
    value("sorvik_outbox_rows{state=\"accepted\"}", static_cast<std::uint64_t>(n.Accepted));
    value("sorvik_outbox_rows{state=\"refused\"}", static_cast<std::uint64_t>(n.Refused));
    value("sorvik_outbox_rows{state=\"failed\"}", static_cast<std::uint64_t>(n.Failed));
    metric("sorvik_outbox_attempts_total", "counter", "Submission attempts from the outbox since the start.");
    value("sorvik_outbox_attempts_total{result=\"accepted\"}", FMetrics.Accepted);
    value("sorvik_outbox_attempts_total{result=\"refused\"}", FMetrics.Refused);
    value("sorvik_outbox_attempts_total{result=\"retried\"}", FMetrics.Retried);
    value("sorvik_outbox_attempts_total{result=\"failed\"}", FMetrics.Failed);
    metric("sorvik_api_submissions_total", "counter", "Messages queued through the HTTP interface.");
    value("sorvik_api_submissions_total", FMetrics.ApiSubmissions);
    metric("sorvik_api_rejected_total", "counter", "Requests of the HTTP interface answered with an error.");
    value("sorvik_api_rejected_total", FMetrics.ApiRejected);
    metric("sorvik_received_total", "counter", "Received items handed to the handler.");
    value("sorvik_received_total{kind=\"message\"}", FMetrics.ReceivedMessages);
    value("sorvik_received_total{kind=\"report\"}", FMetrics.ReceivedReports);
    metric("sorvik_handler_runs_total", "counter", "Programs started for received items.");
    value("sorvik_handler_runs_total", FMetrics.HandlerRuns);
    metric("sorvik_handler_failures_total", "counter", "Program runs that did not end with exit code 0.");
    value("sorvik_handler_failures_total", FMetrics.HandlerFailures);
    metric("sorvik_inbox_unhandled", "gauge", "Received items confirmed and not yet handled.");
    value("sorvik_inbox_unhandled", FUnhandled ? FUnhandled() : 0);
    text += PostMetricsText(FMetrics, static_cast<std::int64_t>(std::time(nullptr)));
    THttpResponse r;
    r.Status = 200;
    r.Headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    r.Body = std::move(text);
    return r;
}

}  // namespace sorvik::daemon
