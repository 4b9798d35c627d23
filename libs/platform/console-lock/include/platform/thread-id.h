#pragma once

namespace platform {

// The kernel's id of the calling thread, as tools such as top and gdb show it.
unsigned int currentThreadId();

} // namespace platform
