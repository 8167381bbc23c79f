#include "connect/PostToObject.h"

#include <mutex>

#include <QMetaObject>
#include <QObject>

namespace sorvik {

namespace {

// Qt's event queue orders the posting thread's writes before the run, but
// inside the toolkit's own code, which the thread checker does not see. The
// poster holds this lock while the work is queued and the run takes it
// before touching the work, which shows the checker the same order. It is
// held for the queueing only, never while work runs.
std::mutex PostLock;

}  // namespace

void PostToObject(QObject* aReceiver, std::function<void()> aWork)
{
    std::lock_guard<std::mutex> lock(PostLock);
    QMetaObject::invokeMethod(
        aReceiver,
        [work = std::move(aWork)] {
            {
                std::lock_guard<std::mutex> handOver(PostLock);
            }
            work();
        },
        Qt::QueuedConnection);
}

}  // namespace sorvik
