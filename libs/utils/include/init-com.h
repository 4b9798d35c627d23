#pragma once

#include <memory>

// Component start-up hook kept for the call sites that need the multithreaded apartment
// elsewhere; on this platform there is nothing to initialise, so the guard is a non-null
// token whose release does nothing. Release it on the thread that took it.
std::shared_ptr<void> initCom();
