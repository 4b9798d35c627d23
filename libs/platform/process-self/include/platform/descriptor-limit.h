#pragma once

namespace platform {

// Raises this process's soft limit on open descriptors to its hard limit, so that a flood
// of connections meets the program's own bounds before the system's (the usual soft limit
// is 1024). Returns whether the soft limit now equals the hard one.
bool raiseDescriptorLimit();

} // namespace platform
