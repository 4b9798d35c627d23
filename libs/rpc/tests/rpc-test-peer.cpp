// A peer process for the RPC tests.
//   rpc-test-peer serve          serves on 127.0.0.1 (port printed on stdout) until "exit"
//   rpc-test-peer call <port>    calls a server on 127.0.0.1:<port>, prints what it got
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.h"
#include "rpc/server.h"

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        // Port 0 lets the system pick a free port, which is printed as the first line; std::endl
        // flushes it so that the parent reading that line is not kept waiting.
        rpc::Server server("127.0.0.1", 0);
        server.bind("add", [](int a, int b) { return a + b; });
        server.bind("echo", [](const std::string& text) { return text; });
        server.bind("size", [](const std::vector<char>& bytes) { return bytes.size(); });
        // Holds a call in its handler for an hour, so a caller can watch what happens when this
        // process dies mid-call.
        server.bind("hang", [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        server.bind("exit", [&server] { server.stop(); });
        std::cout << server.port() << std::endl;
        // run() blocks this thread until the "exit" handler calls stop().
        server.run();
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "call") == 0) {
        try {
            rpc::Client client("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[2])));
            std::cout << "add " << client.call<int>("add", 40, 2) << std::endl;
            std::cout << "echo " << client.call<std::string>("echo", std::string("hi")) << std::endl;
            try {
                // "fail" is not bound by serve; the RpcError it raises is printed, and the calls
                // after it show that the connection still works.
                client.call("fail");
            } catch (const rpc::RpcError& e) {
                std::cout << "error " << e.what() << std::endl;
            }
            client.notify("note", 7);
            std::cout << "after-note " << client.call<int>("add", 1, 1) << std::endl;
        } catch (const std::exception& e) {
            std::cout << "exception " << e.what() << std::endl;
            return 1;
        }
        return 0;
    }
    std::cerr << "usage: rpc-test-peer serve | call <port>\n";
    // Exit codes: 0 when done, 1 when call mode meets any other exception, 2 for wrong arguments.
    return 2;
}
