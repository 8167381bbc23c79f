#include "app/SingleInstance.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

namespace sorvik {

namespace {

constexpr const char* KeyPrefix = "velmora-sorvik-";
constexpr int ConnectTries = 20;  // the first start may not listen yet
constexpr int ConnectWaitMs = 150;
constexpr int WriteWaitMs = 1000;

}  // namespace

TSingleInstance::TSingleInstance(const std::string& aSettingsPath) : FKey(KeyOf(aSettingsPath)) {}

TSingleInstance::~TSingleInstance()
{
    if (FServer)
        FServer->close();
    if (FLock)
        FLock->unlock();
}

QString TSingleInstance::KeyOf(const std::string& aSettingsPath)
{
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(aSettingsPath, ec), ec);
    if (ec)
        path = aSettingsPath;
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(path.string()), QCryptographicHash::Sha256).toHex();
    // The user's id too: /tmp is shared, and another user's window on a
    // file of the same name is not this user's.
    return QString::fromLatin1(KeyPrefix) + QString::number(::getuid()) + QLatin1Char('-') +
           QString::fromLatin1(hash.left(24));
}

QString TSingleInstance::LockPathOf(const QString& aKey)
{
    return QDir(QDir::tempPath()).filePath(aKey + QStringLiteral(".lock"));
}

bool TSingleInstance::Claim()
{
    FLock = std::make_unique<QLockFile>(LockPathOf(FKey));
    // Never stale by age: a running window may hold it for months. A lock
    // whose process is gone is taken over by tryLock itself.
    FLock->setStaleLockTime(0);
    if (FLock->tryLock(0)) {
        // A socket left by a killed process would refuse the listen.
        QLocalServer::removeServer(FKey);
        FServer = std::make_unique<QLocalServer>();
        FServer->setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(FServer.get(), &QLocalServer::newConnection, FServer.get(), [this] {
            while (QLocalSocket* peer = FServer->nextPendingConnection()) {
                QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                peer->disconnectFromServer();
                if (OnRaise)
                    OnRaise();
            }
        });
        FServer->listen(FKey);
        return true;
    }
    FLock.reset();
    for (int attempt = 0; attempt < ConnectTries; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(FKey);
        if (socket.waitForConnected(ConnectWaitMs)) {
            socket.write("raise\n");
            socket.waitForBytesWritten(WriteWaitMs);
            socket.disconnectFromServer();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ConnectWaitMs));
    }
    // Held, but nobody answers: the holder is starting or ending. Still
    // not a second window on the same file.
    return false;
}

}  // namespace sorvik
