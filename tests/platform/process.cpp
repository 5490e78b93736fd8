#include "tests/platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <ctime>
extern char** environ;
#endif

namespace kl_test {

#ifdef _WIN32

unsigned long currentProcessId() { return GetCurrentProcessId(); }

std::string selfPath() {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n < sizeof buf ? n : 0);
}

char pathSeparator() { return '\\'; }

bool ChildProcess::start(const std::vector<std::string>& args) {
    std::string cmd;
    cmd.append(1, '"').append(selfPath()).append(1, '"');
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

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

char pathSeparator() { return '/'; }

bool ChildProcess::start(const std::vector<std::string>& args) {
    const std::string self = selfPath();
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
    pid_ = 0;
    for (uint32_t waited = 0;; waited += 5) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (waited >= timeout_ms) break;
        timespec ts{0, 5000000};
        nanosleep(&ts, nullptr);
    }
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
