#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/started-program.h"

namespace platform::testing {

// The unprivileged user that plays "another local user" in tests; only root can become it.
inline constexpr uid_t kOtherUser = 65534;

inline bool canActAsOtherUser()
{
    return ::geteuid() == 0;
}

// Starts other-user-peer.py as kOtherUser against 127.0.0.1:`port` with `args` ("call
// <function>" or "hold <count>") and returns at its first line, or with `problem` set when
// it printed none (see startReadingFirstLine). The script comes on its standard input and
// it runs in "/": the checkout may lie in a folder that kOtherUser cannot enter. The test
// kills and reaps it.
inline StartedProgram startOtherUserPeer(uint16_t port, const std::vector<std::string>& args)
{
    std::ifstream file(OTHER_USER_PEER, std::ios::binary);
    std::ostringstream script;
    script << file.rdbuf();
    if (!file || script.str().empty()) {
        StartedProgram none;
        none.problem = "cannot read " OTHER_USER_PEER;
        return none;
    }
    std::vector<std::string> all = {"--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                                    "--clear-groups", "/usr/bin/env", "--chdir=/", "/usr/bin/python3", "-I", "-",
                                    std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return startReadingFirstLine("/usr/bin/setpriv", all, script.str());
}

// Kills and reaps what startOtherUserPeer started (setpriv has become the script).
inline void endOtherUserPeer(const StartedProgram& peer)
{
    if (peer.pid > 0) {
        ::kill(peer.pid, SIGKILL);
        ::waitpid(peer.pid, nullptr, 0);
    }
}

// Calls `function` on 127.0.0.1:`port` as kOtherUser: "closed" when the connection was
// closed without an answer, "answered" or "silent" otherwise (other-user-peer.py); why
// there is no answer when the peer did not run.
inline std::string callAsOtherUser(uint16_t port, const std::string& function)
{
    const auto peer = startOtherUserPeer(port, {"call", function});
    endOtherUserPeer(peer);
    if (peer.firstLine.empty())
        return "no answer: " + peer.problem;
    return peer.firstLine.substr(0, peer.firstLine.find('\n'));
}

} // namespace platform::testing
