// A converter that never ends: it writes its process id to "hanging.pid" in its working
// folder and sleeps, so a test can check that it was killed at the time-out.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

int main() {
    std::ofstream("hanging.pid") << ::getpid() << "\n";
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
