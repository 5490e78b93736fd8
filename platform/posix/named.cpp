// Named mutexes and file mappings of the local namespace, as POSIX named semaphores and
// shm objects: "Local\\name" is "/name". Handles are heap objects checked against a table,
// so a stale or foreign handle fails with ERROR_INVALID_HANDLE instead of crashing.
//
// KESTREL_NAMESPACE, when set, puts every name of the process into a namespace of its own
// ("/<namespace>.name"): POSIX names are machine-wide, and tests, a second checkout and a
// user's companion must never meet by accident.
//
// Lifetime differs from Windows in one respect: POSIX names live until unlinked, so the
// process that created an object unlinks its name when its last handle to it closes. A
// process that merely opened an object never removes it. A mutex held by a process that
// dies stays held (there is no "abandoned" state); the bounded waits of the callers cope.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform.h"

namespace plat {
namespace {

thread_local DWORD t_last_error = 0;

DWORD fromErrno(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE: return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
        case EINVAL: return ERROR_INVALID_NAME;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// Ids for mutex ownership; 0 is nobody.
uint64_t threadId() {
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t id = next.fetch_add(1);
    return id;
}

// The namespace of this process from KESTREL_NAMESPACE: "" when unset or empty, so that a
// companion and a driver started without it meet under the plain names. Read at every use
// (names are made rarely), so a test can move between namespaces. False when it holds
// anything but letters, digits, '_', '-' and '.', or more than 64 of them.
bool nameSpace(std::string* out) {
    out->clear();
    const char* env = getenv("KESTREL_NAMESPACE");
    if (!env || !*env) return true;
    const std::string_view ns(env);
    if (ns.size() > 64) return false;
    for (char c : ns)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    *out = std::string(ns) + ".";
    return true;
}

// "Local\\name" (or "Global\\name" or a bare name) to "/name", or "/<namespace>.name" in a
// namespace. Names that would leave the shm directory or exceed its name limit are refused,
// and so is every name while the namespace is malformed.
bool posixName(LPCSTR name, std::string* out) {
    std::string_view s(name);
    for (std::string_view prefix : {"Local\\", "Global\\"})
        if (s.substr(0, prefix.size()) == prefix) {
            s.remove_prefix(prefix.size());
            break;
        }
    if (s.empty() || s.size() > 180 || s.find_first_of("/\\") != std::string_view::npos) return false;
    std::string ns;
    if (!nameSpace(&ns)) return false;
    *out = "/" + ns + std::string(s);
    return true;
}

struct MutexObject {
    std::string name;  // posix name; empty for an unnamed mutex
    bool creator = false;
    sem_t* sem = nullptr;
    sem_t unnamed{};
    std::atomic<uint64_t> owner{0};
    unsigned recursion = 0;  // touched by the owner only

    ~MutexObject() {
        if (name.empty()) {
            sem_destroy(&unnamed);
        } else if (sem) {
            sem_close(sem);
            if (creator) sem_unlink(name.c_str());
        }
    }
};

struct MappingObject {
    std::string name;
    bool creator = false;
    int fd = -1;
    bool fd_writable = false;
    uint64_t size = 0;

    ~MappingObject() {
        if (fd >= 0) close(fd);
        if (creator && !name.empty()) shm_unlink(name.c_str());
    }
};

}  // namespace
}  // namespace plat

namespace plat {
namespace {

struct KernelHandle {
    std::shared_ptr<MutexObject> mutex;
    std::shared_ptr<MappingObject> mapping;
    bool writable = false;  // for mappings: views may be written
};

struct Objects {
    std::mutex lock;
    std::set<KernelHandle*> handles;
    std::map<std::string, std::weak_ptr<MutexObject>> mutexes;    // in-process sharing by name
    std::map<std::string, std::weak_ptr<MappingObject>> mappings;
    std::map<const void*, size_t> views;
};

Objects& objects() {
    static Objects* o = new Objects;  // views and handles may outlive static destruction
    return *o;
}

HANDLE fail(DWORD e) {
    t_last_error = e;
    return nullptr;
}

HANDLE addHandle(Objects& o, KernelHandle h) {
    auto* k = new (std::nothrow) KernelHandle(std::move(h));
    if (!k) return fail(ERROR_NOT_ENOUGH_MEMORY);
    o.handles.insert(k);
    return k;
}

KernelHandle* findHandle(Objects& o, HANDLE h) {
    auto* k = static_cast<KernelHandle*>(h);
    return o.handles.count(k) ? k : nullptr;
}

// A shm object just created elsewhere may not have its size yet.
bool settledSize(int fd, uint64_t* size) {
    for (int i = 0; i < 100; ++i) {
        struct stat st{};
        if (fstat(fd, &st) != 0) return false;
        if (st.st_size > 0) {
            *size = static_cast<uint64_t>(st.st_size);
            return true;
        }
        usleep(1000);
    }
    return false;
}

HANDLE mutexHandle(LPCSTR name, bool create, BOOL initial_owner) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    auto m = std::make_shared<MutexObject>();
    if (!name || !*name) {
        if (!create) return fail(ERROR_INVALID_PARAMETER);
        sem_init(&m->unnamed, 0, initial_owner ? 0 : 1);
        m->sem = &m->unnamed;
        if (initial_owner) m->owner = threadId(), m->recursion = 1;
        t_last_error = ERROR_SUCCESS;
        return addHandle(o, KernelHandle{std::move(m), nullptr, false});
    }
    std::string pname;
    if (!posixName(name, &pname)) return fail(ERROR_INVALID_NAME);
    if (auto it = o.mutexes.find(pname); it != o.mutexes.end())
        if (auto existing = it->second.lock()) {
            t_last_error = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
            return addHandle(o, KernelHandle{std::move(existing), nullptr, false});
        }
    DWORD result_error = ERROR_SUCCESS;
    if (create) {
        // Made taken when asked, so no other process can slip in between.
        m->sem = sem_open(pname.c_str(), O_CREAT | O_EXCL, 0600, initial_owner ? 0u : 1u);
        if (m->sem != SEM_FAILED) {
            m->creator = true;
            if (initial_owner) m->owner = threadId(), m->recursion = 1;
        } else if (errno == EEXIST) {
            result_error = ERROR_ALREADY_EXISTS;  // initial ownership is not granted then
        } else {
            return fail(fromErrno(errno));
        }
    }
    if (!m->creator) {
        m->sem = sem_open(pname.c_str(), 0);
        if (m->sem == SEM_FAILED) {
            m->sem = nullptr;
            return fail(fromErrno(errno));
        }
    }
    m->name = pname;
    o.mutexes[pname] = m;
    t_last_error = result_error;
    return addHandle(o, KernelHandle{std::move(m), nullptr, false});
}

HANDLE mappingHandle(LPCSTR name, bool create, uint64_t size, bool writable) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    std::string pname;
    if (name && *name) {
        if (!posixName(name, &pname)) return fail(ERROR_INVALID_NAME);
        if (auto it = o.mappings.find(pname); it != o.mappings.end())
            if (auto existing = it->second.lock()) {
                t_last_error = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
                const bool w = writable && existing->fd_writable;
                return addHandle(o, KernelHandle{nullptr, std::move(existing), w});
            }
    } else if (!create) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto m = std::make_shared<MappingObject>();
    DWORD result_error = ERROR_SUCCESS;
    if (pname.empty()) {
        m->fd = memfd_create("kestrel_mapping", MFD_CLOEXEC);
        if (m->fd < 0) return fail(fromErrno(errno));
        m->creator = true;
    } else if (create) {
        m->fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (m->fd >= 0) m->creator = true;
        else if (errno == EEXIST) result_error = ERROR_ALREADY_EXISTS;
        else return fail(fromErrno(errno));
    }
    if (m->creator) {
        m->fd_writable = true;
        if (ftruncate(m->fd, static_cast<off_t>(size)) != 0) {
            const DWORD e = fromErrno(errno);
            m.reset();  // closes and unlinks
            return fail(e == ERROR_INVALID_NAME ? ERROR_NOT_ENOUGH_MEMORY : e);
        }
        m->size = size;
    } else {
        m->fd = shm_open(pname.c_str(), O_RDWR, 0);
        m->fd_writable = m->fd >= 0;
        if (m->fd < 0 && errno == EACCES) m->fd = shm_open(pname.c_str(), O_RDONLY, 0);
        if (m->fd < 0) return fail(fromErrno(errno));
        if (!settledSize(m->fd, &m->size)) return fail(ERROR_FILE_NOT_FOUND);
    }
    m->name = pname;
    if (!pname.empty()) o.mappings[pname] = m;
    t_last_error = result_error;
    const bool w = writable && m->fd_writable;
    return addHandle(o, KernelHandle{nullptr, std::move(m), w});
}

bool timedAcquire(sem_t* sem, DWORD timeout_ms) {
    if (timeout_ms == 0) {
        while (sem_trywait(sem) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    if (timeout_ms == INFINITE) {
        while (sem_wait(sem) != 0)
            if (errno != EINTR) return false;
        return true;
    }
#if defined(__SANITIZE_THREAD__)
    // TSan does not know sem_clockwait and would see no order between the threads that
    // hand the mutex on; the wall-clock wait it does know is good enough for its runs.
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;  // a clock change does not stretch the wait
#endif
    timespec until{};
    clock_gettime(kClock, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
#if defined(__SANITIZE_THREAD__)
    while (sem_timedwait(sem, &until) != 0)
#else
    while (sem_clockwait(sem, kClock, &until) != 0)
#endif
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
    return mutexHandle(name, true, initial_owner);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return mutexHandle(name, false, FALSE); }

BOOL ReleaseMutex(HANDLE mutex) {
    std::shared_ptr<MutexObject> m;
    {
        Objects& o = objects();
        std::lock_guard<std::mutex> g(o.lock);
        KernelHandle* k = findHandle(o, mutex);
        if (!k || !k->mutex) {
            t_last_error = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        m = k->mutex;
    }
    if (m->owner.load() != threadId()) {
        t_last_error = ERROR_NOT_OWNER;
        return FALSE;
    }
    if (--m->recursion == 0) {
        m->owner.store(0);
        sem_post(m->sem);
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    std::shared_ptr<MutexObject> m;  // keeps the object alive if the handle closes meanwhile
    {
        Objects& o = objects();
        std::lock_guard<std::mutex> g(o.lock);
        KernelHandle* k = findHandle(o, handle);
        if (!k || !k->mutex) {
            t_last_error = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        m = k->mutex;
    }
    if (m->owner.load() == threadId()) {
        ++m->recursion;
        return WAIT_OBJECT_0;
    }
    if (!timedAcquire(m->sem, timeout_ms)) {
        if (errno == ETIMEDOUT || errno == EAGAIN) return WAIT_TIMEOUT;
        t_last_error = fromErrno(errno);
        return WAIT_FAILED;
    }
    m->owner.store(threadId());
    m->recursion = 1;
    return WAIT_OBJECT_0;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCSTR name) {
    // Only memory-backed mappings are needed; there are no file handles natively.
    if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return fail(ERROR_INVALID_PARAMETER);
    const uint64_t size = uint64_t(size_high) << 32 | size_low;
    if (size == 0) return fail(ERROR_INVALID_PARAMETER);
    return mappingHandle(name, true, size, protect == PAGE_READWRITE);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
    return mappingHandle(name, false, 0, (access & FILE_MAP_WRITE) != 0);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    KernelHandle* k = findHandle(o, mapping);
    if (!k || !k->mapping) return fail(ERROR_INVALID_HANDLE);
    const uint64_t offset = uint64_t(offset_high) << 32 | offset_low;
    if (offset % 65536) return fail(ERROR_MAPPED_ALIGNMENT);  // Windows' granularity
    const bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !k->writable) return fail(ERROR_ACCESS_DENIED);
    const uint64_t size = k->mapping->size;
    // Never map past the object: a touch there would be a SIGBUS, not an error code.
    if (offset >= size || bytes > size - offset) return fail(ERROR_ACCESS_DENIED);
    const size_t len = static_cast<size_t>(size - offset);
    void* p = mmap(nullptr, len, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                   k->mapping->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return fail(fromErrno(errno));
    o.views[p] = len;
    return p;
}

BOOL UnmapViewOfFile(LPCVOID view) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    auto it = o.views.find(view);
    if (it == o.views.end()) {
        t_last_error = ERROR_INVALID_ADDRESS;
        return FALSE;
    }
    munmap(const_cast<void*>(it->first), it->second);
    o.views.erase(it);
    return TRUE;
}

SIZE_T viewSize(LPCVOID view) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    auto it = o.views.find(view);
    return it == o.views.end() ? 0 : it->second;
}

BOOL CloseHandle(HANDLE handle) {
    KernelHandle* k = nullptr;
    {
        Objects& o = objects();
        std::lock_guard<std::mutex> g(o.lock);
        k = findHandle(o, handle);
        if (!k) {
            t_last_error = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        o.handles.erase(k);
        // Drop the name entries of objects that die with this handle.
        if (k->mutex && k->mutex.use_count() == 1 && !k->mutex->name.empty())
            o.mutexes.erase(k->mutex->name);
        if (k->mapping && k->mapping.use_count() == 1 && !k->mapping->name.empty())
            o.mappings.erase(k->mapping->name);
        // Inside the lock: the last close unlinks the name, which must not race with a
        // create of the same name on another thread.
        delete k;
    }
    return TRUE;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

void nativeUnlinkNamed(LPCSTR name) {
    std::string pname;
    if (!name || !posixName(name, &pname)) return;
    sem_unlink(pname.c_str());
    shm_unlink(pname.c_str());
}

}  // namespace plat
