// The telephony line component: opening registers the application with the
// telephony platform, closing releases it, and every callback of the
// platform is routed to an event and to the line objects registered here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connect/Connect.h"
#include "tapi/TAPI.h"
#include "tapi/TAPIPlatform.h"

namespace sorvik {

// A line the application opened itself. It passed CallbackInstance() to the
// platform as the callback instance of its line, so the callbacks carrying
// that value are its own.
class TTAPILineObject {
public:
    virtual ~TTAPILineObject() = default;
    virtual std::uint32_t CallbackInstance() const = 0;
    virtual void LineCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aParam1,
                              std::uint32_t aParam2, std::uint32_t aParam3) = 0;
};

using TTAPILines = std::vector<std::unique_ptr<TTAPILineObject>>;

// The six values of a platform callback, in the platform's order; no sender.
using TTAPIHandleCallback = std::function<void(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                                               std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3)>;

class TTAPILine : public TConnection {
public:
    explicit TTAPILine(TComponent* aOwner = nullptr);
    // Releases the line objects, last first, then closes even with
    // KeepConnection, without the close events.
    ~TTAPILine() override;

    // The registered line objects, owned. No lock guards the list: callbacks
    // read it on the platform's thread, so change it only on that thread or
    // while the component is closed.
    TTAPILines& Lines() { return FLines; }
    const TTAPILines& Lines() const { return FLines; }

    // Valid only while open.
    TLineAppHandle LineApp() const { return FLineApp; }
    std::uint32_t NumDevs() const { return FNumDevs; }

    // When true, ReleaseLines leaves the component open.
    bool KeepConnection() const { return FKeepConnection; }
    void SetKeepConnection(bool aValue) { FKeepConnection = aValue; }

    // The application name given to the platform at open: the program's title.
    const std::string& AppName() const { return FAppName; }
    void SetAppName(const std::string& aValue) { FAppName = aValue; }

    // Destroys every line object, last first; then closes unless KeepConnection.
    void ReleaseLines();

    // One platform callback: the event first, then the line objects whose
    // instance matches, in list order, for the messages that concern a line.
    // Runs on the thread the platform delivers on.
    virtual void HandleCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                                std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3);

    // Raised for every callback, on the platform's thread.
    TTAPIHandleCallback OnHandleCallback;

protected:
    void DoOpen() override;
    void DoClose() override;
    virtual void DoHandleCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                                  std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3);

private:
    void DestroyLines() noexcept;

    TTAPILines FLines;
    TLineAppHandle FLineApp = 0;
    std::uint32_t FNumDevs = 0;
    bool FKeepConnection = false;
    std::string FAppName;
};

// The process-wide line, or nullptr outside the life of its TTAPILineScope.
// For the main thread; platform callbacks reach it by their own safe path.
TTAPILine* TAPILine();

// Makes the process-wide line at start-up and destroys it at exit: a front
// end holds one in main() before any window exists. Only one may exist at a
// time. Its destructor stops callbacks from reaching the line and waits for
// a running one to finish before destroying it, so it must not run on the
// platform's callback thread.
class TTAPILineScope {
public:
    explicit TTAPILineScope(const std::string& aAppTitle);
    ~TTAPILineScope();
    TTAPILineScope(const TTAPILineScope&) = delete;
    TTAPILineScope& operator=(const TTAPILineScope&) = delete;

    TTAPILine& Line() const { return *FLine; }

private:
    std::unique_ptr<TTAPILine> FLine;
};

}  // namespace sorvik
