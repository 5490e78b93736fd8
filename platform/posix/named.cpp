// Named mutexes and file mappings of the local namespace, as files of the POSIX shm
// directory: "Local\\name" is the mapping "/name" and the mutex "/name.mutex" (a robust,
// process-shared pthread mutex). Handles are heap objects checked against a table, so a
// stale or foreign handle fails with ERROR_INVALID_HANDLE instead of crashing.
//
// KESTREL_NAMESPACE, when set, puts every name of the process into a namespace of its own
// ("/<namespace>.name"): POSIX names are machine-wide, and tests, a second checkout and a
// user's companion must never meet by accident.
//
// Lifetime: POSIX names live until unlinked, so the process that created an object unlinks
// its name when its last handle to it closes; a process that merely opened an object never
// removes it. A creator that dies cannot do so: its objects are recognised by the lock it no
// longer holds and are replaced by the next create (or removed by the next open), as Windows
// would have removed them with the last handle. A mutex whose owner ended while holding it
// is handed to the next waiter as abandoned (WAIT_ABANDONED), as on Windows.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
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
    if (s.empty() || s.size() > 180 || s.find_first_of("/\\") != std::string_view::npos)
        return false;
    std::string ns;
    if (!nameSpace(&ns)) return false;
    *out = "/" + ns + std::string(s);
    return true;
}

// ---------------------------------------------------------------- object files
//
// A named object is a file of the shm directory. Its creator holds an exclusive flock on it
// for as long as it lives, and the kernel drops that lock however the process ends: a file
// that nobody locks belongs to a creator that is gone. Such a file is removed when a create
// or an open meets it, so the name is free again, as Windows frees it with the last handle.
// The decision to remove takes an fcntl lock of its own (independent of flock on Linux), so
// that two processes never remove and make a name again at the same time.

enum class liveness_t { live, stale, unsettled };

// A creator locks before it gives the file a size: an unlocked empty file may be one that is
// still being made.
liveness_t creatorLives(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) return liveness_t::live;  // held (or unknowable)
    struct stat st {};
    const bool sized = fstat(fd, &st) == 0 && st.st_size > 0;
    flock(fd, LOCK_UN);
    return sized ? liveness_t::stale : liveness_t::unsettled;
}

bool sameFile(int fd, const std::string& name) {
    const int other = shm_open(name.c_str(), O_RDONLY, 0);
    if (other < 0) return false;
    struct stat a {
    }, b{};
    const bool same =
        fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(other);
    return same;
}

// Removes the name when it still names fd's file and that file's creator is gone.
void removeStale(int fd, const std::string& name) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 1;
    if (fcntl(fd, F_OFD_SETLKW, &l) != 0) return;  // e.g. opened read-only: leave it
    if (creatorLives(fd) != liveness_t::live && sameFile(fd, name)) shm_unlink(name.c_str());
    l.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &l);
}

// The file of a live object: its descriptor, or -1 with errno (ENOENT also when the file was
// stale; it is removed on the way). *writable says whether it opened for writing.
int openLive(const std::string& name, bool* writable) {
    for (int attempt = 0;; ++attempt) {
        *writable = true;
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0 && errno == EACCES) {
            *writable = false;
            fd = shm_open(name.c_str(), O_RDONLY, 0);
        }
        if (fd < 0) return -1;
        const liveness_t l = creatorLives(fd);
        if (l == liveness_t::live) return fd;
        close(fd);
        if (l == liveness_t::unsettled && attempt < 100) {
            usleep(1000);
            continue;
        }
        if ((fd = shm_open(name.c_str(), O_RDWR, 0)) >= 0) {
            removeStale(fd, name);
            close(fd);
        }
        errno = ENOENT;
        return -1;
    }
}

// The file for a create or an open: a new one, locked as ours (*created), or the live one
// that has the name. -1 with errno when neither can be had.
int acquireFile(const std::string& name, bool create, bool* created, bool* writable) {
    *created = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (create) {
            const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                if (flock(fd, LOCK_EX) != 0) {
                    const int e = errno;
                    shm_unlink(name.c_str());
                    close(fd);
                    errno = e;
                    return -1;
                }
                *created = *writable = true;
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        const int fd = openLive(name, writable);
        if (fd >= 0 || errno != ENOENT || !create) return fd;
        // It was stale (now removed) or went away meanwhile: make it again.
    }
    errno = EEXIST;
    return -1;
}

// A file that may have been made a moment ago elsewhere: waits for it to reach min bytes.
bool settledSize(int fd, uint64_t min, uint64_t* size) {
    for (int i = 0; i < 100; ++i) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return false;
        if (st.st_size > 0 && uint64_t(st.st_size) >= min) {
            *size = static_cast<uint64_t>(st.st_size);
            return true;
        }
        usleep(1000);
    }
    return false;
}

struct shm_file_t {
    std::string name;  // posix name; empty when unnamed
    int fd = -1;
    bool creator = false;
    bool writable = false;

    shm_file_t() = default;
    shm_file_t(const shm_file_t&) = delete;
    shm_file_t& operator=(const shm_file_t&) = delete;
    ~shm_file_t() {
        // The name goes before the lock does, so nobody finds it stale in between.
        if (creator && !name.empty() && sameFile(fd, name)) shm_unlink(name.c_str());
        if (fd >= 0) close(fd);
    }
    // Whether the object under this name is still the one this process holds.
    bool live() const { return creator || fd < 0 || creatorLives(fd) == liveness_t::live; }
};

// ---------------------------------------------------------------- mutexes
//
// A mutex is a robust pthread mutex, process-shared in its own file for a named one: the
// kernel marks it when its owning thread ends, and the next taker gets it as abandoned, as
// on Windows. Recursion and ownership per thread are kept beside it, in this process.

// A mutex's file, beside the mappings' names (Windows keeps one namespace for both; nothing
// here relies on that).
bool mutexName(LPCSTR name, std::string* out) {
    if (!posixName(name, out)) return false;
    *out += ".mutex";
    return true;
}

struct robust_mutex_t {
    std::atomic<uint32_t> ready;  // kMutexReady once the creator has set it up
    pthread_mutex_t mutex;
};
constexpr uint32_t kMutexReady = 0x4B4C4D58;

bool initMutex(robust_mutex_t* m, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
    if (shared) ok = ok && pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0;
    ok = ok && pthread_mutex_init(&m->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

struct MutexObject {
    shm_file_t file;                   // named mutexes only
    robust_mutex_t* shared = nullptr;  // mapped from the file, or our own when unnamed
    std::atomic<uint64_t> owner{0};
    unsigned recursion = 0;  // touched by the owner only

    ~MutexObject() {
        // A mutex still owned here sits in its owner thread's robust list, which would reach
        // freed memory: such a mutex is left in place (the kernel frees it with the thread).
        if (!shared || owner.load() != 0) return;
        if (file.name.empty()) {
            pthread_mutex_destroy(&shared->mutex);
            delete shared;
        } else {
            munmap(shared, sizeof *shared);  // other processes may still use it: not destroyed
        }
    }
};

struct MappingObject {
    shm_file_t file;
    uint64_t size = 0;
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
    std::map<std::string, std::weak_ptr<MutexObject>> mutexes;  // in-process sharing by name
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

// A name's entry goes with its object's last handle, unless it names a newer object by now.
template <typename T> void eraseEntry(std::map<std::string, std::weak_ptr<T>>& entries,
                                      const std::string& name, const T* object) {
    auto it = entries.find(name);
    if (it == entries.end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == object) entries.erase(it);
}

KernelHandle* findHandle(Objects& o, HANDLE h) {
    auto* k = static_cast<KernelHandle*>(h);
    return o.handles.count(k) ? k : nullptr;
}

HANDLE mutexHandle(LPCSTR name, bool create, BOOL initial_owner) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    auto m = std::make_shared<MutexObject>();
    auto takeAtOnce = [&] {
        // Nobody else can see the mutex yet, so a try always succeeds (and, unlike a lock,
        // puts no order between it and our table's lock for TSan).
        pthread_mutex_trylock(&m->shared->mutex);
        m->owner = threadId();
        m->recursion = 1;
    };
    if (!name || !*name) {
        if (!create) return fail(ERROR_INVALID_PARAMETER);
        m->shared = new (std::nothrow) robust_mutex_t{};
        if (!m->shared) return fail(ERROR_NOT_ENOUGH_MEMORY);
        if (!initMutex(m->shared, false)) {
            delete m->shared;
            m->shared = nullptr;
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (initial_owner) takeAtOnce();
        t_last_error = ERROR_SUCCESS;
        return addHandle(o, KernelHandle{std::move(m), nullptr, false});
    }
    std::string pname;
    if (!mutexName(name, &pname)) return fail(ERROR_INVALID_NAME);
    if (auto it = o.mutexes.find(pname); it != o.mutexes.end()) {
        auto existing = it->second.lock();
        if (existing && existing->file.live()) {
            t_last_error = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
            return addHandle(o, KernelHandle{std::move(existing), nullptr, false});
        }
        o.mutexes.erase(it);  // its creator is gone: the name is free
    }
    bool created = false, writable = false;
    const int fd = acquireFile(pname, create, &created, &writable);
    if (fd < 0) return fail(fromErrno(errno));
    m->file.name = pname;
    m->file.fd = fd;
    m->file.creator = created;
    m->file.writable = writable;
    if (!writable) return fail(ERROR_ACCESS_DENIED);  // taking it writes to it
    uint64_t size = 0;
    if (created) {
        if (ftruncate(fd, sizeof(robust_mutex_t)) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    } else if (!settledSize(fd, sizeof(robust_mutex_t), &size)) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    void* view = mmap(nullptr, sizeof(robust_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(fromErrno(errno));
    m->shared = static_cast<robust_mutex_t*>(view);
    if (created) {
        if (!initMutex(m->shared, true)) return fail(ERROR_NOT_ENOUGH_MEMORY);
        // Made taken when asked, so no other process can slip in between.
        if (initial_owner) takeAtOnce();
        m->shared->ready.store(kMutexReady, std::memory_order_release);
    } else {
        int waited = 0;
        while (m->shared->ready.load(std::memory_order_acquire) != kMutexReady) {
            if (++waited > 100) return fail(ERROR_FILE_NOT_FOUND);  // its creator died making it
            usleep(1000);
        }
    }
    o.mutexes[pname] = m;
    // As on Windows, an existing mutex is opened and its ownership not granted.
    t_last_error = create && !created ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return addHandle(o, KernelHandle{std::move(m), nullptr, false});
}

HANDLE mappingHandle(LPCSTR name, bool create, uint64_t size, bool writable) {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.lock);
    std::string pname;
    if (name && *name) {
        if (!posixName(name, &pname)) return fail(ERROR_INVALID_NAME);
        if (auto it = o.mappings.find(pname); it != o.mappings.end()) {
            auto existing = it->second.lock();
            if (existing && existing->file.live()) {
                t_last_error = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
                const bool w = writable && existing->file.writable;
                return addHandle(o, KernelHandle{nullptr, std::move(existing), w});
            }
            o.mappings.erase(it);  // its creator is gone: the name is free
        }
    } else if (!create) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto m = std::make_shared<MappingObject>();
    bool created = false, fd_writable = false;
    int fd = -1;
    if (pname.empty()) {
        fd = memfd_create("kestrel_mapping", MFD_CLOEXEC);
        created = fd_writable = true;
    } else {
        fd = acquireFile(pname, create, &created, &fd_writable);
    }
    if (fd < 0) return fail(fromErrno(errno));
    m->file.name = pname;
    m->file.fd = fd;
    m->file.creator = created;
    m->file.writable = fd_writable;
    if (created) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const DWORD e = fromErrno(errno);
            return fail(e == ERROR_INVALID_NAME ? ERROR_NOT_ENOUGH_MEMORY : e);  // m unlinks it
        }
        m->size = size;
    } else if (!settledSize(fd, 1, &m->size)) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    if (!pname.empty()) o.mappings[pname] = m;
    t_last_error = create && !created ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    const bool w = writable && m->file.writable;
    return addHandle(o, KernelHandle{nullptr, std::move(m), w});
}

// 0, EOWNERDEAD (taken, its owner ended holding it), EBUSY or ETIMEDOUT, or another error.
int lockMutex(pthread_mutex_t* m, DWORD timeout_ms) {
    if (timeout_ms == 0) return pthread_mutex_trylock(m);
#if defined(__SANITIZE_THREAD__)
    // TSan knows neither pthread_mutex_clocklock nor an abandoned mutex from a timed lock;
    // it knows both from a try, so its runs poll.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const uint64_t end_ns = uint64_t(until.tv_sec) * 1000000000u + uint64_t(until.tv_nsec) +
                            uint64_t(timeout_ms) * 1000000u;
    for (;;) {
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (timeout_ms != INFINITE &&
            uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) >= end_ns)
            return ETIMEDOUT;
        usleep(200);
    }
#else
    if (timeout_ms == INFINITE) return pthread_mutex_lock(m);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);  // a clock change does not stretch the wait
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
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
        pthread_mutex_unlock(&m->shared->mutex);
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
    const int r = lockMutex(&m->shared->mutex, timeout_ms);
    DWORD result = WAIT_OBJECT_0;
    if (r == EOWNERDEAD) {
        // Its owner ended holding it: ours now, and whole again for whoever comes next.
        pthread_mutex_consistent(&m->shared->mutex);
        result = WAIT_ABANDONED;
    } else if (r == EBUSY || r == ETIMEDOUT) {
        return WAIT_TIMEOUT;
    } else if (r != 0) {
        t_last_error = fromErrno(r);
        return WAIT_FAILED;
    }
    m->owner.store(threadId());
    m->recursion = 1;
    return result;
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
                   k->mapping->file.fd, static_cast<off_t>(offset));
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
        if (k->mutex && k->mutex.use_count() == 1 && !k->mutex->file.name.empty())
            eraseEntry(o.mutexes, k->mutex->file.name, k->mutex.get());
        if (k->mapping && k->mapping.use_count() == 1 && !k->mapping->file.name.empty())
            eraseEntry(o.mappings, k->mapping->file.name, k->mapping.get());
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
    if (name && posixName(name, &pname)) shm_unlink(pname.c_str());
    if (name && mutexName(name, &pname)) shm_unlink(pname.c_str());
}

}  // namespace plat
