#include "link/shm_link.h"

#include "platform/platform.h"

DWORD shm_link_t::openControl() {
    if (control) return 0;
    if (!mutex) {
        mutex = plat::OpenMutexA(SYNCHRONIZE, FALSE, kAccessMutexName);
        if (!mutex) return plat::GetLastError();
    }
    control_mapping = plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kControlMappingName);
    if (!control_mapping) {
        // The mutex stays open, as the companion's protocol expects.
        return plat::GetLastError();
    }
    void* view = plat::MapViewOfFile(control_mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                     sizeof(control_block));
    DWORD error = 0;
    if (!view) {
        error = plat::GetLastError();
    } else if (plat::viewSize(view) < sizeof(control_block)) {
        // Too small to hold the block: reading it would run past the mapping.
        plat::UnmapViewOfFile(view);
        view = nullptr;
        error = ERROR_INVALID_PARAMETER;
    }
    if (!view) {
        plat::CloseHandle(control_mapping);
        control_mapping = nullptr;
        plat::CloseHandle(mutex);
        mutex = nullptr;
        return error ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    control = static_cast<volatile control_block*>(view);
    return 0;
}

void shm_link_t::closeAll() {
    if (control) {
        plat::UnmapViewOfFile(const_cast<control_block*>(control));
        control = nullptr;
    }
    if (control_mapping) {
        plat::CloseHandle(control_mapping);
        control_mapping = nullptr;
    }
    if (mutex) {
        plat::CloseHandle(mutex);
        mutex = nullptr;
    }
    if (data) {
        plat::UnmapViewOfFile(data);
        data = nullptr;
    }
    if (data_mapping) {
        plat::CloseHandle(data_mapping);
        data_mapping = nullptr;
    }
}

void shm_link_t::command(int32_t code) {
    switch (code) {
    case 10: openControl(); break;
    case 11: closeAll(); break;
    default: break;
    }
}

void shm_link_t::writeDriverState(int32_t state) {
    if (control) control->driver_state = state;
}
