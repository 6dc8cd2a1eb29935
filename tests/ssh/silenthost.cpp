// A host runtime that never publishes its port: it prints a line holding a
// secret, as a failing host's log might, ignores its arguments and ends by
// itself after a while, long after the start has given up even on a busy
// machine (the test stops it sooner).
#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    std::printf("{\"ok\":false,\"token\":\"silent-secret-token\"}\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(180));
    return 0;
}
