// Builds a remote provider on the helper given as argument, prints the helper's pid and
// waits to be killed.
#include <unistd.h>

#include <cstdio>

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
    std::printf("%d\n", probe.call<int>("test-pid"));
    std::fflush(stdout);
    for (;;)
        pause();
}
