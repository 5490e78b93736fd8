// The four entry points of the module. Each is a barrier: nothing escapes into the host or
// the registration tool; every failure becomes the HRESULT the caller expects.
#include <new>

#include "driver/driver_identity.h"
#include "driver/module/class_factory.h"
#include "driver/module/registration.h"

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result) {
    return CoASIOClassFactory::getClassObject(clsid, driver_clsid, iid, result);
}

STDAPI DllCanUnloadNow() { return g_object_count == 0 && g_lock_count == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    try {
        return registrationResult(register_driver(driver_clsid));
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllUnregisterServer() {
    try {
        return registrationResult(unregister_driver(driver_clsid));
    } catch (...) {
        return E_UNEXPECTED;
    }
}
