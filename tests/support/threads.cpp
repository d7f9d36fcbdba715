#include "threads.hpp"

#include <fstream>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace test {

std::string currentThreadName() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return "";
    return name;
}

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

// The state letter of /proc/self/task/<tid>/stat; the command name in
// parentheses may hold spaces, so the state follows the last ')'.
char threadState(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        throw std::runtime_error("no such thread: " + std::to_string(tid));
    }
    return stat[close + 2];
}

} // namespace

void waitUntilSleeping(pid_t tid) {
    while (threadState(tid) != 'S') std::this_thread::yield();
}

} // namespace test
