// What tests may observe of the dispatch stand-in.
#pragma once

#include <cstddef>

// Queues created and not yet released to their end (the main queue is not counted).
std::size_t DispatchTestLiveQueues(void);
