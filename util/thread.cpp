/*
 * Checks CPU lists and applies CPU sets and names to the calling thread. Errors differ by stage:
 * parsing throws, a refused pinning only warns, and a failed naming is ignored.
 */
#include "util/thread.hpp"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/sysinfo.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace util {
namespace {

std::string trim(const std::string &text) {
    const char *space = " \t\r\n";
    std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

} // namespace

std::vector<int> parseCpuAffinity(const std::string &list) {
    // Counts configured CPUs, including any that are offline, so a listed CPU can pass here and
    // still be refused when pinning.
    const int cpuCount = get_nprocs_conf();
    return parseList<int>(list, ',', [&](const std::string &piece) {
        const std::string text = trim(piece);
        std::size_t used = 0;
        int cpu = -1;
        try {
            cpu = std::stoi(text, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        // stoi stops at the first character it cannot use, so the whole piece must have been
        // consumed: "3x" uses 1 of 2 characters and is rejected, while " 2 " is trimmed and
        // passes. An empty piece, as in "1,,2", is rejected too.
        if (text.empty() || used != text.size()) {
            throw std::invalid_argument("Invalid CPU index `" + text + "` in the CPU list `" +
                                        list + "`.");
        }
        // The CPU_SETSIZE bound keeps the index within what a cpu_set_t can represent.
        if (cpu < 0 || cpu >= cpuCount || cpu >= CPU_SETSIZE) {
            throw std::invalid_argument("CPU " + std::to_string(cpu) + " in the CPU list `" + list +
                                        "` does not exist (this machine has " +
                                        std::to_string(cpuCount) + ").");
        }
        return cpu;
    });
}

void setCpuAffinity(const std::vector<int> &cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        // This overload also takes lists that never went through parseCpuAffinity, so indices that
        // do not fit the set are skipped.
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    }
    int status = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (status != 0) warn("Could not pin the thread to the given CPUs: %s", std::strerror(status));
}

void setCpuAffinity(const std::string &list) { setCpuAffinity(parseCpuAffinity(list)); }

void setThreadName(std::string name) {
    // Linux keeps 15 characters and refuses longer names outright.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

} // namespace util
