// Self-registration: a COM in-process server for driver_clsid under HKEY_CLASSES_ROOT, and
// the entry "kestrel_link" in the ASIO driver list under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

// Failures of the common start. After it, the first registry call that fails ends the
// operation: what it had changed is undone and that call's Win32 error (a positive number)
// is the result.
inline constexpr int32_t kRegModuleNotFound = -101;
inline constexpr int32_t kRegEmptyModulePath = -102;
inline constexpr int32_t kRegClsidNotRendered = -103;
inline constexpr int32_t kRegClsidNotConverted = -104;

inline constexpr size_t kModulePathSize = 360;  // characters
inline constexpr size_t kClsidTextSize = 100;
inline constexpr size_t kSubkeyNameSize = 360;

// 0, one of the codes above, or a Win32 error. The module is looked up by its fixed file
// name (kModuleFileName, "kestrel_link_x64.dll" or in the 32-bit build "kestrel_link_x86.dll"):
// a copy under any other name registers nothing. Its path goes
// to the registry as wide text, so any folder name survives.
int32_t register_driver(REFCLSID clsid);
int32_t unregister_driver(REFCLSID clsid);

// The same for a module of another file name: what the tests use to register the program
// they run in, since the static library has no module of its own there.
int32_t register_driver_module(REFCLSID clsid, const char* module_file_name);
int32_t unregister_driver_module(REFCLSID clsid, const char* module_file_name);

// What the exports return for a result above: S_OK, the registry's error as an HRESULT
// (HRESULT_FROM_WIN32), or E_UNEXPECTED for a failure of the common start.
HRESULT registrationResult(int32_t result);

// 0 when root\parent_path\name exists afterwards, -1 otherwise.
int32_t create_subkey(HKEY root, const char* parent_path, const char* name);
// Deletes root\parent_path\name with everything below it, children before parents.
// 0 when at least one key was deleted, -1 otherwise.
int32_t delete_key_tree(HKEY root, const char* parent_path, const char* name);
