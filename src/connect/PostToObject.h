// Hands a piece of work from any thread to the thread of a Qt object.
#pragma once

#include <functional>

class QObject;

namespace sorvik {

// Queues aWork to run on aReceiver's thread; Qt drops it when aReceiver is
// destroyed before it runs. Any thread.
void PostToObject(QObject* aReceiver, std::function<void()> aWork);

}  // namespace sorvik
