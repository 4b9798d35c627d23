// Builds a remote provider on the helper given as argument, prints the helper's pid and
// the frame channel's name on one line and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helper-protocol.h"
#include "rpc/client.h"
#include "video-provider-remote.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    VideoProviderRemote::Options options;
    options.helperPaths = {argv[1]};
    VideoProviderRemote provider(options);
    rpc::Client probe(helper::kLoopback, helper::kHelperPort);
    const int pid = probe.call<int>("test-pid");
    const auto names = probe.call<std::vector<std::string>>("test-channelNames");
    std::printf("%d %s\n", pid, names.empty() ? "-" : names.back().c_str());
    std::fflush(stdout);
    for (;;)
        pause();
}
