// The connection base: anything that is opened and closed through Active,
// with its events, and the abstract logger and the log connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "connect/Component.h"
#include "connect/Exceptions.h"

namespace sorvik {

class TConnection;
using TConnectionNotifyEvent = std::function<void(TConnection* DataSet)>;

inline constexpr const char* SConnectionInactive = "Connection is inactive";
inline constexpr const char* SConnectionActive = "Connection is active";

class TConnection : public TComponent {
public:
    explicit TConnection(TComponent* aOwner = nullptr);
    ~TConnection() override;

    bool Active() const { return FActive; }
    void SetActive(bool aValue);
    bool StreamedActive() const { return FStreamedActive; }

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

    void CheckActive() const;
    void CheckInactive() const;

    TConnectionNotifyEvent BeforeOpen;
    TConnectionNotifyEvent BeforeClose;
    TConnectionNotifyEvent AfterOpen;
    TConnectionNotifyEvent AfterClose;

protected:
    // The descendant's open work; it raises to refuse.
    virtual void DoOpen() = 0;
    // The descendant's close work. Also runs after a failed DoOpen and may run
    // when nothing is open: it releases only what is really held.
    virtual void DoClose() = 0;
    virtual void DoBeforeOpen();
    virtual void DoBeforeClose();
    virtual void DoAfterOpen();
    virtual void DoAfterClose();

    void Loaded() override;

    // Every class that overrides DoClose calls this first in its destructor:
    // C++ runs no override from a base destructor, so the most derived class
    // has to run the close work while its members still exist. It enters the
    // destroying state and closes without the close events. A failure of the
    // close work has no caller left and goes to the uncaught-error handler.
    void CloseForDestroy() noexcept;

private:
    std::atomic<bool> FActive{false};  // read by Log in any thread, outside LogLock
    bool FStreamedActive = false;
};

class TLogger;
using TAcceptChannelEvent =
    std::function<void(TLogger* Sender, const std::string& aLogName, std::uint8_t aChannel, bool& aAccept)>;
using TOnExceptionEvent = std::function<void(TLogger* Sender, const std::exception& E)>;

class TLogger : public TConnection {
public:
    explicit TLogger(TComponent* aOwner = nullptr);
    ~TLogger() override;

    // Callable from any thread; nothing raised inside reaches the caller.
    void Log(const std::string& aLogName, std::uint8_t aChannel, const std::string& aText);

    // True while a Log call would have no effect that anyone can see: the
    // logger is closed without AutoOpen, or its output goes nowhere and no
    // handler would run for the call. Log then returns at once, before any
    // lock or formatting; a caller may ask first to skip building a text.
    // Texts dropped this way leave the formatter's memory alone, as texts
    // refused by AcceptChannel do. Any thread; reads only properties, which
    // change while no Log call runs.
    bool Discards() const;

    bool AutoOpen() const { return FAutoOpen; }
    void SetAutoOpen(bool aValue);

    // Runs before LogLock, in the caller's thread, possibly concurrently.
    TAcceptChannelEvent AcceptChannel;
    // Runs under LogLock.
    TOnExceptionEvent OnException;

protected:
    virtual void WriteLog(const std::string& aText) = 0;
    virtual void FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText,
                           std::string& aResult) = 0;
    virtual void DoException(const std::exception& E);
    // Whether the text of a Log call would reach no output and run no
    // handler of the descendant (OnException included). The base cannot
    // tell, so it answers false; it must never answer true for output that
    // somebody could see.
    virtual bool DiscardsOutput() const;

    // Serialises whole Log calls; descendants may take it around other work
    // on their output (never while a terminal's queue lock is held).
    std::mutex LogLock;

private:
    bool FAutoOpen = false;
    std::string FFormatted;  // the text of the running Log call; guarded by LogLock
};

// Log on a logger reference that may be nil: nothing happens then.
void Log(TLogger* aLogger, const std::string& aLogName, std::uint8_t aChannel, const std::string& aText);

class TLogConnection;
using TFormatLogEvent = std::function<void(TLogConnection* Sender, std::uint8_t aChannel, std::string& aText)>;

class TLogConnection : public TConnection {
public:
    explicit TLogConnection(TComponent* aOwner = nullptr);

    // Not owned: the logger outlives the connection or is cleared first.
    TLogger* Logger() const { return FLogger; }
    void SetLogger(TLogger* aLogger) { FLogger = aLogger; }
    const std::string& LogName() const { return FLogName; }
    void SetLogName(const std::string& aLogName) { FLogName = aLogName; }

    // Runs in the caller's thread outside any lock; must be thread-safe.
    TFormatLogEvent OnFormatLog;

    void Log(std::uint8_t aChannel, const std::string& aText);
    // True while Log would have no visible effect: no OnFormatLog handler,
    // and no logger or one that Discards. A caller may then skip building
    // the text (traces of whole bodies, for instance). Any thread.
    // A descendant whose DoFormatLog does more than fire OnFormatLog
    // overrides this to answer false.
    virtual bool LogDiscarded() const;

protected:
    virtual void DoFormatLog(std::uint8_t aChannel, std::string& aText);

private:
    TLogger* FLogger = nullptr;  // not owned
    std::string FLogName;
};

}  // namespace sorvik
