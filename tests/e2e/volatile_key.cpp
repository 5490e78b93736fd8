// kl_volatile_key <key below HKEY_LOCAL_MACHINE> [<seconds>]: makes that key volatile (it must
// not exist yet). Below a volatile key no lasting key can be made, so a registration into it is
// refused part-way, as on a machine where the ASIO list may not be written. With seconds, it
// then stays running that long (or until it is killed): a volatile key lives only as long as
// the Wine server, which ends a few seconds after its last program. Windows build only.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kl_volatile_key <key below HKEY_LOCAL_MACHINE> [<seconds>]\n");
        return 2;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, argv[1], 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) {
        std::fprintf(stderr, "kl_volatile_key: cannot create %s: error %ld\n", argv[1], r);
        return 1;
    }
    RegCloseKey(key);
    if (disposition != REG_CREATED_NEW_KEY) {
        std::fprintf(stderr, "kl_volatile_key: %s was already there, not volatile\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (argc == 3) Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) * 1000);
    return 0;
}
