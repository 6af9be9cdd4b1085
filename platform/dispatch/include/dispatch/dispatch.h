// libdispatch as far as this system uses it: serial queues run on threads of their own, and the
// main queue is served by one "main" thread. Blocks are Block<void()>.
#pragma once

#include <Block.h>

struct dispatch_queue_s;
typedef struct dispatch_queue_s* dispatch_queue_t;
struct dispatch_queue_attr_s;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef Block<void()> dispatch_block_t;

#define DISPATCH_QUEUE_SERIAL nullptr
#define DISPATCH_CURRENT_QUEUE_LABEL nullptr

// A new serial queue holding one reference; the label is copied.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// Queues the block and returns at once; the queue stays alive until the block has run.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue after everything queued before it and returns when it has run.
// Calling it from a block of the same queue is a deadlock and stops the process, as on the system.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
dispatch_queue_t dispatch_get_main_queue(void);
// The queue's label; DISPATCH_CURRENT_QUEUE_LABEL names the queue running the caller ("" if none).
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);

// Non-zero on the main thread: the process's first thread, or the thread serving the main queue.
int pthread_main_np(void);
