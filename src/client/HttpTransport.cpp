#include "client/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "client/HttpTransportTls.h"
#include "connect/TextHelpers.h"
#include "service/HttpBinding.h"
#include "service/SoapErrors.h"
#include "service/SoapTexts.h"

namespace sorvik {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "Velmora Sorvik";
constexpr const char* kHttpVersion = "1.1";

void GlobalInit()
{
    // libcurl's global set-up is not safe to race; every transport passes here.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw ETransportError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(result));
}

template <typename T>
void SetOption(CURL* aEasy, CURLoption aOption, const char* aName, T aValue)
{
    const CURLcode rc = curl_easy_setopt(aEasy, aOption, aValue);
    if (rc != CURLE_OK)
        throw ETransportError(std::string("libcurl refused option ") + aName + ": " + curl_easy_strerror(rc));
}
#define SORVIK_SETOPT(easy, option, value) SetOption(easy, option, #option, value)

const char* OrNull(const std::string& aText)
{
    return aText.empty() ? nullptr : aText.c_str();
}

std::string StripLineEnd(std::string aLine)
{
    while (!aLine.empty() && (aLine.back() == '\n' || aLine.back() == '\r'))
        aLine.pop_back();
    return aLine;
}

std::string Bracket(const std::string& aName)
{
    return "  [" + aName + " @ " + FormatLogStamp(std::chrono::system_clock::now()) + "]\r\n";
}

struct TSlistDeleter {
    void operator()(curl_slist* aList) const { curl_slist_free_all(aList); }
};

}  // namespace

struct THttpTransport::TExchange {
    const std::string* Body = nullptr;
    bool Tracing = false;
    std::string StartLine;
    std::string PlannedHeaders;   // traced when the request never went out
    std::string SentHeaderBlock;  // as libcurl sent it, request line included
    bool HeadersSent = false;
    std::size_t BodySent = 0;
    bool RequestTraced = false;

    bool NewConnection = false;
    bool Armed = false;  // the read timeout runs once the connection is up
    TClock::time_point LastActivity;

    std::string StatusLine;
    std::string ResponseHeaders;
    std::string Answer;
    bool TooLarge = false;
    bool ClientCertRequested = false;  // the gateway's handshake asked for one
    bool Cancelled = false;
    bool TimedOut = false;
    bool PastDeadline = false;
    std::uint64_t DeadlineMs = 0;
    CURLcode Result = CURLE_OK;
    std::string MultiError;
    std::exception_ptr Error;  // raised by a hook inside libcurl's callbacks
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    TTransportProbe* Probe = nullptr;              // set for a probe: what it notes
    const std::atomic<bool>* Interrupt = nullptr;  // a probe's stop flag; not owned
};

// The C callbacks; each finds its transport through its user pointer and
// the running exchange through FExchange (set while Post holds FCallLock).
struct THttpTransportGlue {
    static size_t Write(char* aData, size_t aSize, size_t aCount, void* aUser)
    {
        auto* self = static_cast<THttpTransport*>(aUser);
        THttpTransport::TExchange& ex = *self->FExchange;
        const size_t n = aSize * aCount;
        ex.LastActivity = TClock::now();
        if (ex.Answer.size() + n > self->FMaxAnswerSize.load()) {
            ex.TooLarge = true;
            return 0;  // aborts the transfer
        }
        ex.Answer.append(aData, n);
        return n;
    }

    static size_t Header(char* aData, size_t aSize, size_t aCount, void* aUser)
    {
        auto* self = static_cast<THttpTransport*>(aUser);
        THttpTransport::TExchange& ex = *self->FExchange;
        const size_t n = aSize * aCount;
        ex.LastActivity = TClock::now();
        std::string_view line(aData, n);
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line; an interim 1xx answer before it is dropped.
            ex.StatusLine = StripLineEnd(std::string(line));
            ex.ResponseHeaders.clear();
        } else if (line != "\r\n" && line != "\n") {
            ex.ResponseHeaders.append(line);
        }
        return n;
    }

    static int Debug(CURL*, curl_infotype aType, char* aData, size_t aSize, void* aUser)
    {
        auto* self = static_cast<THttpTransport*>(aUser);
        THttpTransport::TExchange& ex = *self->FExchange;
        const std::string_view bytes(aData, aSize);
        try {
            switch (aType) {
            case CURLINFO_HEADER_OUT:
                if (self->FIntercept)
                    self->FIntercept->Sent(bytes);
                if (ex.Tracing && !ex.HeadersSent) {
                    ex.SentHeaderBlock.append(bytes);
                    ex.HeadersSent = ex.SentHeaderBlock.find("\r\n\r\n") != std::string::npos;
                }
                break;
            case CURLINFO_DATA_OUT:
                if (self->FIntercept)
                    self->FIntercept->Sent(bytes);
                ex.BodySent += aSize;
                break;
            case CURLINFO_HEADER_IN:
            case CURLINFO_DATA_IN:
                if (self->FIntercept)
                    self->FIntercept->Received(bytes);
                break;
            case CURLINFO_TEXT:
                if (ex.Probe)
                    NoteInfo(*ex.Probe, StripLineEnd(std::string(bytes)));
                break;
            default: break;
            }
        } catch (...) {
            if (!ex.Error)
                ex.Error = std::current_exception();
        }
        // The request is traced as soon as it has gone out, so that a call
        // held by the gateway shows in the trace while it waits.
        if (ex.Tracing && ex.HeadersSent && ex.BodySent >= ex.Body->size())
            self->TraceRequest(ex);
        return 0;
    }

    // A probe keeps libcurl's account of the transfer, and from it the
    // addresses tried ("  Trying 127.0.0.1:8080...").
    static void NoteInfo(TTransportProbe& aProbe, std::string aLine)
    {
        constexpr std::string_view trying = "Trying ";
        const std::size_t start = aLine.find_first_not_of(' ');
        if (start != std::string::npos && std::string_view(aLine).substr(start, trying.size()) == trying) {
            std::string address = aLine.substr(start + trying.size());
            while (!address.empty() && address.back() == '.')
                address.pop_back();
            aProbe.Tried.push_back(std::move(address));
        }
        aProbe.Info.push_back(std::move(aLine));
    }

    static int SockOpt(void* aUser, curl_socket_t, curlsocktype)
    {
        static_cast<THttpTransport*>(aUser)->FExchange->NewConnection = true;
        return CURL_SOCKOPT_OK;
    }

    static int Prereq(void* aUser, char* aPrimaryIp, char*, int, int)
    {
        auto* self = static_cast<THttpTransport*>(aUser);
        THttpTransport::TExchange& ex = *self->FExchange;
        if (ex.NewConnection) {
            ex.NewConnection = false;
            self->FConnectedAddress = aPrimaryIp ? aPrimaryIp : "";
            try {
                self->DoConnected();
            } catch (...) {
                ex.Error = std::current_exception();
                return CURL_PREREQFUNC_ABORT;
            }
        }
        ex.Armed = true;
        ex.LastActivity = TClock::now();
        return CURL_PREREQFUNC_OK;
    }
};

THttpTransport::THttpTransport(std::string aName) : FName(std::move(aName))
{
    GlobalInit();
    FEasy = curl_easy_init();
    FMulti = curl_multi_init();
    if (!FEasy || !FMulti) {
        if (FEasy)
            curl_easy_cleanup(FEasy);
        if (FMulti)
            curl_multi_cleanup(FMulti);
        throw ETransportError("libcurl could not create a transfer handle");
    }
    try {
        SetupHttp();
        SetTls(TTlsOptions{});
    } catch (...) {
        curl_easy_cleanup(FEasy);
        curl_multi_cleanup(FMulti);
        throw;
    }
}

THttpTransport::~THttpTransport()
{
    curl_easy_cleanup(FEasy);
    curl_multi_cleanup(FMulti);
}

void THttpTransport::SetupHttp()
{
    CURL* easy = FEasy;
    SORVIK_SETOPT(easy, CURLOPT_NOSIGNAL, 1L);
    SORVIK_SETOPT(easy, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
    SORVIK_SETOPT(easy, CURLOPT_FOLLOWLOCATION, 0L);
    SORVIK_SETOPT(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SORVIK_SETOPT(easy, CURLOPT_USERAGENT, kUserAgent);
    SORVIK_SETOPT(easy, CURLOPT_POST, 1L);
    SORVIK_SETOPT(easy, CURLOPT_WRITEFUNCTION, &THttpTransportGlue::Write);
    SORVIK_SETOPT(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    SORVIK_SETOPT(easy, CURLOPT_HEADERFUNCTION, &THttpTransportGlue::Header);
    SORVIK_SETOPT(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    SORVIK_SETOPT(easy, CURLOPT_DEBUGFUNCTION, &THttpTransportGlue::Debug);
    SORVIK_SETOPT(easy, CURLOPT_DEBUGDATA, static_cast<void*>(this));
    SORVIK_SETOPT(easy, CURLOPT_SOCKOPTFUNCTION, &THttpTransportGlue::SockOpt);
    SORVIK_SETOPT(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    SORVIK_SETOPT(easy, CURLOPT_PREREQFUNCTION, &THttpTransportGlue::Prereq);
    SORVIK_SETOPT(easy, CURLOPT_PREREQDATA, static_cast<void*>(this));
}

void THttpTransport::SetTls(const TTlsOptions& aOptions)
{
    std::lock_guard lock(FCallLock);
    if (aOptions.Method < 0 || aOptions.Method > 4)
        throw ETransportError("Unsupported TLS method " + std::to_string(aOptions.Method));
    if (aOptions.Method != 0 && aOptions.VerifyMode == 1 && aOptions.VerifyDepth < 0)
        throw ETransportError("Invalid TLS verify depth " + std::to_string(aOptions.VerifyDepth));
    CURL* easy = FEasy;
    if (aOptions.Method == 0) {
        SORVIK_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "http");
    } else {
        SORVIK_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "https");
        SORVIK_SETOPT(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        SORVIK_SETOPT(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        SORVIK_SETOPT(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!aOptions.RootCertFile.empty()) {
            // The given roots alone: the system's directory must not add more.
            SORVIK_SETOPT(easy, CURLOPT_CAINFO, aOptions.RootCertFile.c_str());
            SORVIK_SETOPT(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        } else {
            // Back to libcurl's built-in trust store, in case an earlier
            // SetTls named a root file.
            std::unique_ptr<CURL, void (*)(CURL*)> fresh(curl_easy_init(), curl_easy_cleanup);
            char* caInfo = nullptr;
            char* caPath = nullptr;
            if (fresh) {
                curl_easy_getinfo(fresh.get(), CURLINFO_CAINFO, &caInfo);
                curl_easy_getinfo(fresh.get(), CURLINFO_CAPATH, &caPath);
            }
            SORVIK_SETOPT(easy, CURLOPT_CAINFO, static_cast<const char*>(caInfo));
            SORVIK_SETOPT(easy, CURLOPT_CAPATH, static_cast<const char*>(caPath));
        }
        SORVIK_SETOPT(easy, CURLOPT_SSLCERT, OrNull(aOptions.CertFile));
        SORVIK_SETOPT(easy, CURLOPT_SSLCERTTYPE, "PEM");
        SORVIK_SETOPT(easy, CURLOPT_SSLKEY, OrNull(aOptions.KeyFile));
        SORVIK_SETOPT(easy, CURLOPT_SSLKEYTYPE, "PEM");
        SORVIK_SETOPT(easy, CURLOPT_SSL_CTX_FUNCTION, &THttpTransportTls::SslContext);
        SORVIK_SETOPT(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    }
    FTls = aOptions;
}

void THttpTransport::SetURL(const std::string& aURL)
{
    std::lock_guard lock(FURLLock);
    FURL = aURL;
}

std::string THttpTransport::URL() const
{
    std::lock_guard lock(FURLLock);
    return FURL;
}

void THttpTransport::SetIntercept(ITrafficIntercept* aIntercept)
{
    std::lock_guard lock(FCallLock);
    FIntercept = aIntercept;
}

void THttpTransport::Cancel()
{
    FCancelled.store(true);
    curl_multi_wakeup(FMulti);
}

void THttpTransport::ResetCancel()
{
    FCancelled.store(false);
}

std::string THttpTransport::Post(const std::string& aSoapAction, const std::string& aRequest)
{
    return Exchange(SoapRequestHeaders(aSoapAction), aRequest, CheckSoapHttpAnswer);
}

long THttpTransport::PostDocument(const std::vector<THttpHeader>& aHeaders, const std::string& aBody)
{
    long status = 0;
    Exchange(aHeaders, aBody,
             [&status](long aStatus, const std::string&, const std::string&, const std::string&) { status = aStatus; });
    return status;
}

std::string THttpTransport::Exchange(const std::vector<THttpHeader>& aHeaders, const std::string& aRequest,
                                     const TAnswerCheck& aCheck)
{
    std::lock_guard lock(FCallLock);
    if (FCancelled.load())
        throw ETransportCancelled(SExchangeCancelled);

    CURL* easy = FEasy;
    const std::string url = URL();
    TExchange ex;
    ex.Body = &aRequest;
    ex.Tracing = static_cast<bool>(OnTrace) && DoTraceWanted();
    if (ex.Tracing)
        ex.StartLine = "POST " + url + " HTTP/" + kHttpVersion + Bracket(FName);

    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    auto addHeader = [&headers](const std::string& aLine) {
        curl_slist* list = curl_slist_append(headers.get(), aLine.c_str());
        if (!list)
            throw ETransportError("Out of memory for the request headers");
        (void)headers.release();
        headers.reset(list);
    };
    for (const THttpHeader& header : aHeaders) {
        addHeader(header.Name + ": " + header.Value);
        ex.PlannedHeaders += header.Name + ": " + header.Value + "\r\n";
    }
    ex.PlannedHeaders += std::string("User-Agent: ") + kUserAgent + "\r\n";
    addHeader("Expect:");  // no 100-continue round trip
    addHeader("Accept:");  // libcurl's "*/*" says nothing the gateway needs

    SORVIK_SETOPT(easy, CURLOPT_URL, url.c_str());
    SORVIK_SETOPT(easy, CURLOPT_HTTPHEADER, headers.get());
    SORVIK_SETOPT(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aRequest.size()));
    SORVIK_SETOPT(easy, CURLOPT_POSTFIELDS, aRequest.data());
    SORVIK_SETOPT(easy, CURLOPT_VERBOSE, (ex.Tracing || FIntercept) ? 1L : 0L);
    SORVIK_SETOPT(easy, CURLOPT_ERRORBUFFER, ex.ErrorBuffer);

    SORVIK_SETOPT(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout.load()));

    FExchange = &ex;
    std::exception_ptr failure;
    try {
        CheckScheme(url);
        Perform(ex);
        if (ex.Error)
            failure = ex.Error;
        else if (ex.Cancelled || ex.TimedOut || ex.PastDeadline || ex.TooLarge || !ex.MultiError.empty() ||
                 ex.Result != CURLE_OK)
            RaiseFailure(ex, url);
        else {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            char* contentType = nullptr;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
            aCheck(status, ex.StatusLine, contentType ? contentType : "", ex.Answer);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    FExchange = nullptr;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

    if (ex.Tracing)
        TraceRequest(ex);
    if (failure) {
        if (ex.Tracing) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& E) {
                Trace(true, true, std::string(E.what()) + "\r\n");
            } catch (...) {
                Trace(true, true, "Unknown error\r\n");
            }
        }
        std::rethrow_exception(failure);
    }
    if (ex.Tracing) {
        Trace(true, true, ex.StatusLine + Bracket(FName));
        Trace(true, true, ex.ResponseHeaders);
        Trace(true, false, ex.Answer);
    }
    return std::move(ex.Answer);
}

TTransportProbe THttpTransport::Probe(const std::atomic<bool>* aInterrupted)
{
    std::lock_guard lock(FCallLock);
    TTransportProbe probe;
    CURL* easy = FEasy;
    const std::string url = URL();
    const std::string noBody;
    TExchange ex;
    ex.Body = &noBody;
    ex.Probe = &probe;
    ex.Interrupt = aInterrupted;
    // The options of a Post stay as they are (TLS, timeouts, cookies); the
    // request is a HEAD instead, with libcurl's account of it.
    SORVIK_SETOPT(easy, CURLOPT_URL, url.c_str());
    SORVIK_SETOPT(easy, CURLOPT_NOBODY, 1L);
    SORVIK_SETOPT(easy, CURLOPT_VERBOSE, 1L);
    SORVIK_SETOPT(easy, CURLOPT_ERRORBUFFER, ex.ErrorBuffer);
    SORVIK_SETOPT(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout.load()));
    FExchange = &ex;
    try {
        if (FCancelled.load() || (aInterrupted && aInterrupted->load()))
            throw ETransportCancelled(SExchangeCancelled);
        CheckScheme(url);
        Perform(ex);
        if (ex.Error)
            std::rethrow_exception(ex.Error);
        if (ex.Cancelled || ex.TimedOut || ex.PastDeadline || !ex.MultiError.empty() || ex.Result != CURLE_OK)
            RaiseFailure(ex, url);
    } catch (const std::exception& E) {
        probe.Error = E.what();
    } catch (...) {
        probe.Error = "Unknown error";
    }
    while (!probe.Error.empty() && probe.Error.back() == ' ')
        probe.Error.pop_back();
    FExchange = nullptr;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);

    probe.CurlCode = ex.Result;
    probe.Answered = !ex.StatusLine.empty();
    probe.ClientCertRequested = ex.ClientCertRequested;
    char* address = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address)
        probe.Address = address;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &probe.Port);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    probe.OsErrno = static_cast<int>(osErrno);
    const auto time = [easy](CURLINFO aInfo) {
        curl_off_t us = 0;
        curl_easy_getinfo(easy, aInfo, &us);
        return std::chrono::microseconds(us);
    };
    probe.NameLookupTime = time(CURLINFO_NAMELOOKUP_TIME_T);
    probe.ConnectTime = time(CURLINFO_CONNECT_TIME_T);
    probe.TlsTime = time(CURLINFO_APPCONNECT_TIME_T);
    return probe;
}

bool THttpTransport::Probing() const
{
    return FExchange && FExchange->Probe;
}

void THttpTransport::NoteHandshake(std::string aVersion, std::string aCipher)
{
    if (!Probing())
        return;
    FExchange->Probe->Handshaken = true;
    FExchange->Probe->TlsVersion = std::move(aVersion);
    FExchange->Probe->Cipher = std::move(aCipher);
}

void THttpTransport::NotePeerChain(std::vector<TPeerCertificate> aChain)
{
    if (Probing())
        FExchange->Probe->Chain = std::move(aChain);
}

void THttpTransport::NoteVerifyError(int aError)
{
    if (Probing() && FExchange->Probe->VerifyError == 0)
        FExchange->Probe->VerifyError = aError;
}

void THttpTransport::CheckScheme(const std::string& aURL) const
{
    const bool https = SameText(std::string_view(aURL).substr(0, 8), "https://");
    const bool http = SameText(std::string_view(aURL).substr(0, 7), "http://");
    if (https && FTls.Method == 0)
        throw ETransportError(FormatText(SHttpsWithoutTls, {aURL}));
    if (http && FTls.Method != 0)
        throw ETransportError(FormatText(SHttpWithTls, {aURL, FTls.Method}));
}

void THttpTransport::RaiseFailure(const TExchange& aExchange, const std::string& aURL)
{
    if (aExchange.Cancelled)
        throw ETransportCancelled(SExchangeCancelled);
    if (aExchange.TimedOut)
        throw ETransportTimeout(SReadTimeout);
    if (aExchange.PastDeadline)
        throw ETransportTimeout(FormatText(SAnswerDeadline, {(aExchange.DeadlineMs + 999) / 1000}));
    if (aExchange.TooLarge)
        throw ETransportError(FormatText(SAnswerTooLarge, {FMaxAnswerSize.load()}));
    if (!aExchange.MultiError.empty())
        throw ETransportError(aExchange.MultiError);
    if (aExchange.Result == CURLE_OPERATION_TIMEDOUT && !aExchange.Armed)
        throw ETransportError(FormatText(SConnectTimeout, {aURL, (FConnectTimeout.load() + 999) / 1000}));
    std::string message =
        aExchange.ErrorBuffer[0] ? std::string(aExchange.ErrorBuffer) : curl_easy_strerror(aExchange.Result);
    // A gateway that demands a client certificate just drops the
    // connection after the handshake; say what it wanted.
    if (aExchange.ClientCertRequested && aExchange.StatusLine.empty() &&
        aExchange.Result != CURLE_PEER_FAILED_VERIFICATION)
        message = std::string(FTls.CertFile.empty() ? SClientCertRequired : SClientCertRefused) + " (" + message + ")";
    throw ETransportError(message);
}

void THttpTransport::Perform(TExchange& aExchange)
{
    const auto started = TClock::now();
    aExchange.DeadlineMs = static_cast<std::uint64_t>(FReadTimeout.load()) + FAnswerMargin.load();
    CURLM* multi = FMulti;
    CURLMcode mc = curl_multi_add_handle(multi, FEasy);
    if (mc != CURLM_OK)
        throw ETransportError(std::string("libcurl: ") + curl_multi_strerror(mc));
    bool done = false;
    while (!done) {
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            aExchange.MultiError = std::string("libcurl: ") + curl_multi_strerror(mc);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                aExchange.Result = message->data.result;
                done = true;
            }
        }
        if (done || aExchange.Error)
            break;
        if (FCancelled.load() || (aExchange.Interrupt && aExchange.Interrupt->load())) {
            aExchange.Cancelled = true;
            break;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - started).count();
        if (elapsed >= static_cast<long long>(aExchange.DeadlineMs)) {
            aExchange.PastDeadline = true;
            break;
        }
        // A stop flag cannot wake the poll, so it is looked at often.
        const long long slice = aExchange.Interrupt ? 100 : 1000;
        int waitMs =
            static_cast<int>(std::min<long long>(slice, static_cast<long long>(aExchange.DeadlineMs) - elapsed));
        const std::uint32_t timeout = FReadTimeout.load();
        if (aExchange.Armed && timeout > 0) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aExchange.LastActivity).count();
            if (idle >= static_cast<long long>(timeout)) {
                aExchange.TimedOut = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, static_cast<long long>(timeout) - idle));
        }
        mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
            aExchange.MultiError = std::string("libcurl: ") + curl_multi_strerror(mc);
            break;
        }
    }
    // Removing an unfinished transfer closes its connection, so a broken
    // exchange never leaves half an answer in a reused connection.
    curl_multi_remove_handle(multi, FEasy);
}

void THttpTransport::TraceRequest(TExchange& aExchange)
{
    if (aExchange.RequestTraced)
        return;
    aExchange.RequestTraced = true;
    std::string headers = aExchange.PlannedHeaders;
    if (aExchange.HeadersSent) {
        // Drop the request line (the start line stands for it) and the
        // empty line that ends the block.
        const std::string& block = aExchange.SentHeaderBlock;
        const std::size_t first = block.find("\r\n");
        const std::size_t end = block.find("\r\n\r\n");
        headers = block.substr(first + 2, end + 2 - (first + 2));
    }
    Trace(false, true, aExchange.StartLine);
    Trace(false, true, headers);
    Trace(false, false, *aExchange.Body);
}

void THttpTransport::Trace(bool aIncoming, bool aHeader, const std::string& aText) noexcept
{
    try {
        DoTrace(aIncoming, aHeader, aText);
    } catch (...) {
        // The trace only watches; it never decides the exchange.
    }
}

void THttpTransport::NoteClientCertRequested()
{
    if (FExchange)
        FExchange->ClientCertRequested = true;
}

void THttpTransport::NoteHookError(std::exception_ptr aError)
{
    if (FExchange && !FExchange->Error)
        FExchange->Error = std::move(aError);
}

void THttpTransport::DoConnected()
{
    if (OnConnected)
        OnConnected(*this);
}

void THttpTransport::DoTrace(bool aIncoming, bool aHeader, const std::string& aText)
{
    if (!OnTrace)
        return;
    std::istringstream stream(aText);
    OnTrace(aIncoming, aHeader, stream);
}

bool THttpTransport::DoTraceWanted()
{
    return OnTraceWanted ? OnTraceWanted() : true;
}

bool THttpTransport::DoVerifyPeer(const TPeerCertificate& aCertificate)
{
    return OnVerifyPeer ? OnVerifyPeer(aCertificate) : true;
}

}  // namespace sorvik
