#pragma once

#include <signal.h>

#include <initializer_list>

namespace platform::testing {

// Sets the actions of SIGHUP, SIGINT and SIGTERM for this process and the programs it
// starts: `ignored` ones ignored, the others the default. A test runner may itself have
// been started with some of them ignored (a shell's background job ignores SIGINT), and a
// test of what the program does with them must not depend on that. The old actions come
// back with the object.
class TerminationSignalActions {
public:
    explicit TerminationSignalActions(std::initializer_list<int> ignored = {})
    {
        for (int i = 0; i < kCount; ++i) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            for (const int signal : ignored) {
                if (signal == kSignals[i])
                    action.sa_handler = SIG_IGN;
            }
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &m_saved[i]);
        }
    }
    ~TerminationSignalActions()
    {
        for (int i = 0; i < kCount; ++i)
            ::sigaction(kSignals[i], &m_saved[i], nullptr);
    }
    TerminationSignalActions(const TerminationSignalActions&) = delete;
    TerminationSignalActions& operator=(const TerminationSignalActions&) = delete;

private:
    static constexpr int kCount = 3;
    static constexpr int kSignals[kCount] = {SIGHUP, SIGINT, SIGTERM};
    struct sigaction m_saved[kCount] {};
};

} // namespace platform::testing
