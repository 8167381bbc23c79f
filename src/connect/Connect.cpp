#include "connect/Connect.h"

namespace sorvik {

// ---- TConnection ----

TConnection::TConnection(TComponent* aOwner) : TComponent(aOwner) {}

TConnection::~TConnection()
{
    // DoClose is pure here; a descendant that opened has already closed in
    // its own destructor through CloseForDestroy.
    SetDestroying();
}

void TConnection::SetActive(bool aValue)
{
    if (IsLoading()) {
        if (aValue)
            FStreamedActive = true;
        return;
    }
    if (aValue == FActive)
        return;
    if (aValue) {
        DoBeforeOpen();
        try {
            DoOpen();
        } catch (...) {
            DoClose();  // an exception from here replaces the first one
            throw;
        }
        FActive = true;
        DoAfterOpen();
    } else {
        if (!IsDestroying())
            DoBeforeClose();
        DoClose();
        FActive = false;
        if (!IsDestroying())
            DoAfterClose();
    }
}

void TConnection::CheckActive() const
{
    if (!FActive)
        RaiseConnectError(SConnectionInactive);
}

void TConnection::CheckInactive() const
{
    if (FActive)
        RaiseConnectError(SConnectionActive);
}

void TConnection::DoBeforeOpen()
{
    if (BeforeOpen)
        BeforeOpen(this);
}

void TConnection::DoBeforeClose()
{
    if (BeforeClose)
        BeforeClose(this);
}

void TConnection::DoAfterOpen()
{
    if (AfterOpen)
        AfterOpen(this);
}

void TConnection::DoAfterClose()
{
    if (AfterClose)
        AfterClose(this);
}

void TConnection::Loaded()
{
    TComponent::Loaded();
    if (FStreamedActive)
        SetActive(true);
}

void TConnection::CloseForDestroy() noexcept
{
    SetDestroying();
    try {
        Close();
    } catch (...) {
        HandleCurrentException();
    }
}

// ---- TLogger ----

TLogger::TLogger(TComponent* aOwner) : TConnection(aOwner) {}

TLogger::~TLogger() = default;

void TLogger::SetAutoOpen(bool aValue)
{
    CheckInactive();
    FAutoOpen = aValue;
}

bool TLogger::Discards() const
{
    if (!Active() && !FAutoOpen)
        return true;
    if (AcceptChannel)
        return false;
    // A closed logger opens and closes for the call, with its events.
    if (!Active() && (BeforeOpen || AfterOpen || BeforeClose || AfterClose))
        return false;
    return DiscardsOutput();
}

bool TLogger::DiscardsOutput() const
{
    return false;
}

void TLogger::Log(const std::string& aLogName, std::uint8_t aChannel, const std::string& aText)
{
    if (Discards())
        return;
    try {
        bool accept = true;
        if (AcceptChannel)
            AcceptChannel(this, aLogName, aChannel, accept);
        if (!accept)
            return;
    } catch (...) {
        // The filter runs outside the lock, but its errors still must not
        // reach the caller; they are reported like every other error.
        std::lock_guard<std::mutex> lock(LogLock);
        try {
            throw;
        } catch (const std::exception& E) {
            try {
                DoException(E);
            } catch (...) {
            }
        } catch (...) {
        }
        return;
    }

    std::lock_guard<std::mutex> lock(LogLock);
    try {
        const bool wasActive = Active();
        Open();
        std::exception_ptr failure;
        try {
            // One buffer for the logger's life: no allocation per call,
            // and never more than a modest size kept between calls.
            FFormatted.clear();
            if (FFormatted.capacity() > 64 * 1024)
                FFormatted.shrink_to_fit();
            FormatLog(aLogName, aChannel, aText, FFormatted);
            WriteLog(FFormatted);
        } catch (...) {
            failure = std::current_exception();
        }
        // Put the logger back the way the call found it, with its events.
        SetActive(wasActive);
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& E) {
        try {
            DoException(E);
        } catch (...) {
            // OnException must not take the caller down either.
        }
    } catch (...) {
        try {
            DoException(Exception("Unknown error"));
        } catch (...) {
        }
    }
}

void TLogger::DoException(const std::exception& E)
{
    if (OnException)
        OnException(this, E);
}

void Log(TLogger* aLogger, const std::string& aLogName, std::uint8_t aChannel, const std::string& aText)
{
    if (aLogger)
        aLogger->Log(aLogName, aChannel, aText);
}

// ---- TLogConnection ----

TLogConnection::TLogConnection(TComponent* aOwner) : TConnection(aOwner) {}

void TLogConnection::Log(std::uint8_t aChannel, const std::string& aText)
{
    if (LogDiscarded())
        return;  // not even the copy of the text
    std::string text = aText;
    DoFormatLog(aChannel, text);
    sorvik::Log(FLogger, FLogName, aChannel, text);
}

bool TLogConnection::LogDiscarded() const
{
    return !OnFormatLog && (!FLogger || FLogger->Discards());
}

void TLogConnection::DoFormatLog(std::uint8_t aChannel, std::string& aText)
{
    if (OnFormatLog)
        OnFormatLog(this, aChannel, aText);
}

}  // namespace sorvik
