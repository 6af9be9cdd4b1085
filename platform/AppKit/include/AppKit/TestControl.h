// What tests may observe of the AppKit stand-in.
#pragma once

#include <cstddef>

// Files that NSImage has tried to read and decode, successful or not, since the process started.
std::size_t NSImageTestLoadCount(void);
