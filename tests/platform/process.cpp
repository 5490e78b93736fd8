/*
 * Starts child programs for the tests and turns their end into an exit code, once over Win32 calls
 * and once over POSIX ones. start passes selfPath to startProgram, which keeps a process handle or
 * a pid; wait uses that up and clears it, so one object can serve several children if wait comes
 * between two starts. The destructor goes through wait(0) for a child nobody waited for. Natively,
 * suffixesOfDeadProcesses reads /dev/shm for names whose pid is gone.
 */
#include "tests/platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
extern char** environ;
#endif

namespace kl_test {

#ifdef _WIN32

unsigned long currentProcessId() { return GetCurrentProcessId(); }

// A Windows object goes with its last handle, also when its process was killed.
std::vector<std::string> suffixesOfDeadProcesses(const std::string&) { return {}; }

std::string selfPath() {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // With a path too long for the buffer the call returns the buffer's size, so that value gives
    // an empty string instead of a cut path.
    return std::string(buf, n < sizeof buf ? n : 0);
}

char pathSeparator() { return '\\'; }

bool ChildProcess::start(const std::vector<std::string>& args) {
    return startProgram(selfPath(), args);
}

bool ChildProcess::startProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string cmd;
    cmd.append(1, '"').append(program).append(1, '"');
    for (const auto& a : args) cmd.append(" \"").append(a).append(1, '"');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
}

int ChildProcess::wait(uint32_t timeout_ms) {
    if (!process_) return -1;
    int code = -1;
    if (WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0) {
        DWORD c = 0;
        GetExitCodeProcess(process_, &c);
        code = static_cast<int>(c);
    } else {
        // The 99 is not handed on: code stays -1. Termination is asynchronous, so the second wait
        // gives it time to finish before the handle is closed.
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
    process_ = nullptr;
    return code;
}

ChildProcess::~ChildProcess() {
    if (process_) wait(0);
}

#else

unsigned long currentProcessId() { return static_cast<unsigned long>(getpid()); }

std::vector<std::string> suffixesOfDeadProcesses(const std::string& marker) {
    // Names of this process's namespace only (KESTREL_NAMESPACE, as the platform reads it).
    const char* ns_env = getenv("KESTREL_NAMESPACE");
    const std::string ns = ns_env && *ns_env ? std::string(ns_env) + "." : std::string();
    std::vector<std::string> found;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return found;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Another namespace's names have a dot of their own before the marker.
        const size_t at = name.find(marker);
        // With ns "a." and marker "kl_", the name "a.b.kl_12_0" is skipped: its next dot, at 3,
        // lies before the marker at 4. "a.kl_12_0" has no further dot, and npos is not below 2.
        if (at == std::string::npos || name.compare(0, ns.size(), ns) != 0 ||
            name.find('.', ns.size()) < at)
            continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name.c_str() + at + marker.size(), &end, 10);
        if (end == name.c_str() + at + marker.size() || *end != '_') continue;
        // Signal 0 sends nothing and only asks whether the pid exists; EPERM means it does, under
        // another user.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;  // alive, or unknowable
        const char* counter = end + 1;
        const size_t digits = std::strspn(counter, "0123456789");
        if (!digits) continue;
        // From "a.kl_12_3_x" this takes "kl_12_3": at is 2, the counter starts at 8 and has one
        // digit, so 8 - 2 + 1 = 7 characters.
        std::string suffix = name.substr(at, size_t(counter - name.c_str()) - at + digits);
        bool known = false;
        for (const std::string& f : found) known |= f == suffix;
        if (!known) found.push_back(suffix);
    }
    closedir(dir);
    return found;
}

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

char pathSeparator() { return '/'; }

bool ChildProcess::start(const std::vector<std::string>& args) {
    return startProgram(selfPath(), args);
}

bool ChildProcess::startProgram(const std::string& self, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    pid_ = pid;
    return true;
}

int ChildProcess::wait(uint32_t timeout_ms) {
    if (!pid_) return -1;
    int status = 0;
    const pid_t pid = static_cast<pid_t>(pid_);
    // Cleared before the child is reaped, so that a second wait or the destructor cannot reach a
    // pid the system has given to another process.
    pid_ = 0;
    // Polls in steps of 5 ms: a timeout of 12 looks at 0, 5, 10 and 15 and then gives up, a
    // timeout of 0 looks once.
    for (uint32_t waited = 0;; waited += 5) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (waited >= timeout_ms) break;
        timespec ts{0, 5000000};
        nanosleep(&ts, nullptr);
    }
    // SIGKILL cannot be caught, so the blocking waitpid returns soon and leaves no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

ChildProcess::~ChildProcess() {
    if (pid_) wait(0);
}

#endif

std::string selfDirectory() {
    std::string p = selfPath();
    const size_t s = p.find_last_of("/\\");
    return s == std::string::npos ? std::string() : p.substr(0, s + 1);
}

}  // namespace kl_test
