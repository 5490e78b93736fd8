// Test helper: start this test program again as a child process and collect its exit code.
// The only place where the tests call the operating system directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kl_test {

unsigned long currentProcessId();
std::string selfPath();       // full path of this program
std::string selfDirectory();  // with a trailing separator
char pathSeparator();

// Natively, named objects outlive a killed process. The suffixes marker + "<pid>_<n>" of
// names in this process's namespace whose process is gone, so that a test that names its
// objects so can remove what a killed run of it left (empty on Windows).
std::vector<std::string> suffixesOfDeadProcesses(const std::string& marker);

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // a child still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& args);
    // Another program, by its full path.
    bool startProgram(const std::string& program, const std::vector<std::string>& args);
    // Exit code, or -1 when the child did not end within timeout_ms (it is then killed).
    int wait(uint32_t timeout_ms);

  private:
    long pid_ = 0;
    void* process_ = nullptr;
};

}  // namespace kl_test
