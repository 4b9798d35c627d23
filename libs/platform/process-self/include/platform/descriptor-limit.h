#pragma once

namespace platform {

// Raises this process's soft limit on open descriptors to its hard limit, so that a flood
// of connections meets the program's own bounds before the system's (the usual soft limit
// is 1024). Returns whether the soft limit now equals the hard one.
bool raiseDescriptorLimit();

// Whether the process is within `reserve` descriptors of its soft limit, so that a server
// should stop taking connections before the rest of the program finds none. Descriptors
// are handed out lowest first, so this asks whether the lowest free number lies among the
// top `reserve` ones; it costs three system calls.
bool descriptorsNearlyExhausted(int reserve);

} // namespace platform
