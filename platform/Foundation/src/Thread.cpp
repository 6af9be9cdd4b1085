#include <dispatch/dispatch.h>

#include "Foundation/Foundation.h"

// The dispatch stand-in decides which threads are main: the process's first thread, and the one
// thread that serves the main queue. Work that must run on the main thread is either called from
// the first thread directly or sent to the main queue.
bool NSThread::isMainThread() { return pthread_main_np() != 0; }
