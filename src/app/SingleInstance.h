// One window per settings file: a second start on the same file brings the
// first window forward and ends. A lock file keyed by the settings file's
// canonical path says who runs (a lock left by a killed process is taken
// over), and a local socket of the same key carries the request to come
// forward.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>

class QLocalServer;
class QLockFile;

namespace sorvik {

class TSingleInstance {
public:
    // aSettingsPath need not exist yet; its folder's canonical path counts.
    explicit TSingleInstance(const std::string& aSettingsPath);
    // Releases the lock and stops listening.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // Main thread, after the application object exists. True: this process
    // is the first for the file and now listens for later starts. False:
    // another one holds it and has been asked to come forward.
    bool Claim();

    // Main thread: a later start asked this one to come forward.
    std::function<void()> OnRaise;

    // The key of a settings file: the same for every spelling of its path.
    static QString KeyOf(const std::string& aSettingsPath);
    // Where the lock file of a key lives.
    static QString LockPathOf(const QString& aKey);

private:
    QString FKey;
    std::unique_ptr<QLockFile> FLock;
    std::unique_ptr<QLocalServer> FServer;
};

}  // namespace sorvik
