// What tests may observe of the dispatch stand-in.
#pragma once

#include <cstddef>

// Queues created and not yet released to their end (the main queue is not counted).
std::size_t DispatchTestLiveQueues(void);
// Waits until no queue has a block running or waiting and every drainer thread has ended (so
// every released queue has ended too); false when some still had after `timeoutMs`.
bool DispatchTestWaitIdle(unsigned timeoutMs);
