// Stands in for the program proper beside a copy of velmor-link's first stage: prints, in
// one line, what it was handed (the termination signals' mask and action, every argument
// in hex) and ends.
#include <signal.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string line;
    const std::pair<int, const char*> signals[] = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}};
    for (const auto& [signal, name] : signals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        const bool held = sigismember(&blocked, signal) == 1;
        const bool ignored = action.sa_handler == SIG_IGN;
        line += std::string(name) + "=" + (held ? "held" : "") + (held && ignored ? "+" : "") +
            (ignored ? "ignored" : "") + (!held && !ignored ? "default" : "") + " ";
    }
    line += "args=";
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += ",";
        for (const unsigned char c : std::string(argv[i])) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            line += hex;
        }
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
