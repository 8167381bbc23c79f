// The service's logs: every line on standard error with its syslog
// priority in front ("<3>" error ... "<7>" debug), which journald files at
// that level, and in the general log file when one is set; the client's
// HTTP traffic in the HTTP log file only. Files are opened in append mode
// and opened again on Reopen (SIGHUP), after a rotation moved them away.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "connect/Connect.h"

namespace sorvik::daemon {

enum TPriority : int { prError = 3, prWarning = 4, prNotice = 5, prInfo = 6, prDebug = 7 };

class TDaemonLog {
public:
    TDaemonLog() = default;
    ~TDaemonLog();
    TDaemonLog(const TDaemonLog&) = delete;
    TDaemonLog& operator=(const TDaemonLog&) = delete;

    // Names the files ("" or "NUL": none) and opens them; raises Exception
    // naming a file that cannot be opened.
    void SetFiles(const std::string& aGeneral, const std::string& aHttp);
    // Opens both files again under their names; a failure is logged and the
    // file stays closed until the next reopen.
    void Reopen();

    // One entry: each of its lines a line of its own, with the priority in
    // front, control characters shown as "\xNN". Any thread.
    void Log(TPriority aPriority, const std::string& aText);
    // The same, unless another thread holds the log (it may be stuck
    // opening a file): false then, and nothing written.
    bool LogUnlessBusy(TPriority aPriority, const std::string& aText);
    // Traffic of the client, as is, to the HTTP log file only.
    void Http(const std::string& aText);

    std::uint64_t Reopens() const;

private:
    void OpenFiles(std::string& aError);  // with FLock held
    bool Write(TPriority aPriority, const std::string& aText, bool aWait);

    mutable std::mutex FLock;
    std::string FGeneralName, FHttpName;  // FLock
    std::FILE* FGeneral = nullptr;        // FLock
    std::FILE* FHttp = nullptr;           // FLock
    std::uint64_t FReopens = 0;           // FLock
};

// The client's logger: its errors and statistics become entries of the
// service's log, its traffic goes to the HTTP log file.
class TDaemonClientLogger : public TLogger {
public:
    explicit TDaemonClientLogger(TDaemonLog& aLog) : FLog(aLog) { SetAutoOpen(true); }
    ~TDaemonClientLogger() override { CloseForDestroy(); }
    TDaemonClientLogger(const TDaemonClientLogger&) = delete;
    TDaemonClientLogger& operator=(const TDaemonClientLogger&) = delete;

protected:
    void FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText,
                   std::string& aResult) override;
    void WriteLog(const std::string& aText) override;
    void DoOpen() override {}
    void DoClose() override {}

private:
    TDaemonLog& FLog;
    std::uint8_t FChannel = 0;  // LogLock: the channel of the text being written
};

}  // namespace sorvik::daemon
