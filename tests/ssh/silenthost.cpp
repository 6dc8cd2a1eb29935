// A host runtime that starts and never says anything: it ignores its
// arguments and ends by itself after a while.
#include <chrono>
#include <thread>

int main()
{
    std::this_thread::sleep_for(std::chrono::seconds(25));
    return 0;
}
