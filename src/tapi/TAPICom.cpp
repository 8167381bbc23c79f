#include "tapi/TAPICom.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "tapi/TAPIConsts.h"

namespace sorvik {

namespace {

// The process-wide line as the platform's callback sees it. Clearing the
// pointer and waiting for gCallbacksRunning to drop to zero guarantees that
// no callback still uses the object when it is destroyed.
std::mutex gTAPILineLock;
std::condition_variable gTAPILineIdle;  // gCallbacksRunning dropped
TTAPILine* gTAPILine = nullptr;         // not owned (TTAPILineScope owns it); guarded by gTAPILineLock
unsigned gCallbacksRunning = 0;         // guarded by gTAPILineLock

// Handed to the platform at open. Nothing may propagate back into the
// platform: errors go to the application's handler for uncaught errors.
void TAPILineCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance, std::uint32_t aParam1,
                      std::uint32_t aParam2, std::uint32_t aParam3) noexcept
{
    TTAPILine* line;
    {
        std::lock_guard lock(gTAPILineLock);
        line = gTAPILine;
        if (!line)
            return;
        ++gCallbacksRunning;
    }
    try {
        line->HandleCallback(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
    } catch (...) {
        HandleCurrentException();
    }
    std::lock_guard lock(gTAPILineLock);
    --gCallbacksRunning;
    gTAPILineIdle.notify_all();
}

// The messages that concern one line and so go to its line object; the
// others (4, 5, 13 to 20, 25 and up) reach only the event.
bool IsLineObjectMessage(std::uint32_t aMessage)
{
    return aMessage <= 3 || (aMessage >= 6 && aMessage <= 12) || (aMessage >= 21 && aMessage <= 24);
}

}  // namespace

// ---- TTAPILine ----

TTAPILine::TTAPILine(TComponent* aOwner) : TConnection(aOwner) {}

TTAPILine::~TTAPILine()
{
    SetDestroying();
    DestroyLines();
    CloseForDestroy();
}

void TTAPILine::DestroyLines() noexcept
{
    while (!FLines.empty()) {
        // Out of the list before it dies, so its destructor sees a list
        // without itself.
        std::unique_ptr<TTAPILineObject> line = std::move(FLines.back());
        FLines.pop_back();
        line.reset();
    }
}

void TTAPILine::ReleaseLines()
{
    DestroyLines();
    if (!FKeepConnection)
        Close();
}

void TTAPILine::DoOpen()
{
    // The platform wants the program's module handle; the stand-in has none.
    TAPICheck(lineInitialize(&FLineApp, nullptr, &TAPILineCallback, FAppName.c_str(), &FNumDevs));
}

void TTAPILine::DoClose()
{
    // After a failed initialise nothing is held. Shutting down handle 0 would
    // only fail and replace the initialise error with a meaningless one.
    if (FLineApp == 0)
        return;
    TAPICheck(lineShutdown(FLineApp));
    FLineApp = 0;
}

void TTAPILine::HandleCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                               std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3)
{
    DoHandleCallback(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
    if (!IsLineObjectMessage(aMessage))
        return;
    // By index: a line object may remove lines from its own callback.
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        TTAPILineObject* line = FLines[i].get();
        if (line->CallbackInstance() == aInstance)
            line->LineCallback(aDevice, aMessage, aParam1, aParam2, aParam3);
    }
}

void TTAPILine::DoHandleCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                                 std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3)
{
    if (OnHandleCallback)
        OnHandleCallback(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
}

// ---- the process-wide line ----

TTAPILine* TAPILine()
{
    std::lock_guard lock(gTAPILineLock);
    return gTAPILine;
}

TTAPILineScope::TTAPILineScope(const std::string& aAppTitle) : FLine(std::make_unique<TTAPILine>())
{
    FLine->SetAppName(aAppTitle);
    std::lock_guard lock(gTAPILineLock);
    if (gTAPILine)
        throw ETAPIError(STAPILineExists);
    gTAPILine = FLine.get();
}

TTAPILineScope::~TTAPILineScope()
{
    {
        std::unique_lock lock(gTAPILineLock);
        gTAPILine = nullptr;
        gTAPILineIdle.wait(lock, [] { return gCallbacksRunning == 0; });
    }
    FLine.reset();
}

}  // namespace sorvik
