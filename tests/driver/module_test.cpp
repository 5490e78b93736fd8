// The module's COM surface: class factory, counters and their results.
#include <gtest/gtest.h>

#include "driver/co_asio.h"
#include "driver/module/class_factory.h"
#include "fake_base_driver.h"

namespace {

// Drives the module's COM entry points and checks that the object and lock counters follow every
// step. A test takes a factory from DllGetClassObject, asks it for driver objects, and gives back
// each reference it was handed. The counters are global to the process, so the fixture demands
// zero on both sides of a test. A reference or lock left over in one test would therefore show up
// in its own TearDown and again in the next SetUp.
class ModuleTest : public testing::Test {
  protected:
    void SetUp() override {
        clean_driver_keys();
        // A fatal failure in SetUp makes gtest skip the test body, so no test counts from a wrong
        // starting value.
        ASSERT_EQ(g_object_count, 0);
        ASSERT_EQ(g_lock_count, 0);
    }
    void TearDown() override {
        EXPECT_EQ(g_object_count, 0);
        EXPECT_EQ(g_lock_count, 0);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
        clean_driver_keys();
    }
};

// The caller owns the one reference returned and must release it. EXPECT does not stop on failure,
// so a refused request comes back as null and callers check for that before use.
IClassFactory* getFactory() {
    void* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(driver_clsid, IID_IClassFactory, &factory), S_OK);
    return static_cast<IClassFactory*>(factory);
}

TEST_F(ModuleTest, ClassObjectRequests) {
    const GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // ASIO hosts ask for IASIO with the driver's CLSID as the interface id. Driver objects answer
    // to it, but the factory is no IASIO, so the third row must be refused although the id is a
    // known one.
    struct {
        const char* what;
        const GUID* clsid;
        const GUID* iid;
        HRESULT hr;
    } const rows[] = {
        {"another class", &other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the null class", &GUID_NULL, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"our class as IASIO", &driver_clsid, &driver_clsid, E_NOINTERFACE},
        {"another interface", &driver_clsid, &other, E_NOINTERFACE},
        {"IUnknown", &driver_clsid, &IID_IUnknown, S_OK},
        {"IClassFactory", &driver_clsid, &IID_IClassFactory, S_OK},
    };
    for (const auto& row : rows) {
        // Starts as a non-null dummy, so the null check in the failing rows proves that the call
        // itself cleared the pointer.
        void* result = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*row.clsid, *row.iid, &result), row.hr) << row.what;
        if (row.hr == S_OK) {
            ASSERT_NE(result, nullptr) << row.what;
            EXPECT_EQ(g_object_count, 1) << row.what;
            auto* factory = static_cast<IUnknown*>(result);
            EXPECT_EQ(factory->AddRef(), 2u) << "the caller holds the first reference";
            EXPECT_EQ(factory->Release(), 1u);
            EXPECT_EQ(factory->Release(), 0u);
        } else {
            EXPECT_EQ(result, nullptr) << row.what;
        }
        // Holds for both outcomes: the last Release destroyed the factory, and a refused request
        // left none behind.
        EXPECT_EQ(g_object_count, 0) << row.what;
    }
}

TEST_F(ModuleTest, FactoryInterfaces) {
    IClassFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    void* result = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &result), S_OK);
    // COM identifies an object by its IUnknown pointer, so asking for it must give the same
    // address.
    EXPECT_EQ(result, static_cast<void*>(factory));
    static_cast<IUnknown*>(result)->Release();
    // The pointer still holds the earlier result here, so finding null afterwards shows that the
    // refusal overwrote it.
    EXPECT_EQ(factory->QueryInterface(driver_clsid, &result), E_NOINTERFACE);
    EXPECT_EQ(result, nullptr);
    factory->Release();
}

TEST_F(ModuleTest, CreateInstanceResults) {
    struct {
        const char* what;
        bool outer;
        const GUID* iid;
        HRESULT hr;
    } const rows[] = {
        {"aggregation", true, &IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"IUnknown", false, &IID_IUnknown, S_OK},
        {"IASIO under our CLSID", false, &driver_clsid, S_OK},
        {"IClassFactory", false, &IID_IClassFactory, E_NOINTERFACE},
        {"GUID_NULL", false, &GUID_NULL, E_NOINTERFACE},
    };
    IClassFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    for (const auto& row : rows) {
        void* result = reinterpret_cast<void*>(1);
        // The factory serves as the outer object merely because it is a non-null IUnknown. That
        // row asks for IID_IUnknown, the interface COM allows under aggregation, so the refusal
        // can only be due to the outer object.
        EXPECT_EQ(factory->CreateInstance(row.outer ? factory : nullptr, *row.iid, &result), row.hr)
            << row.what;
        if (row.hr == S_OK) {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(g_object_count, 2) << "factory and driver object";
            EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
            auto* driver = static_cast<IUnknown*>(result);
            EXPECT_EQ(driver->AddRef(), 2u) << row.what << ": count 1 after creation";
            EXPECT_EQ(driver->Release(), 1u);
            EXPECT_EQ(driver->Release(), 0u);
        } else {
            EXPECT_EQ(result, nullptr) << row.what;
        }
        // In the E_NOINTERFACE rows a driver object made before the interface check and not
        // released would leave 2 here.
        EXPECT_EQ(g_object_count, 1) << row.what << ": only the factory is left";
    }
    factory->Release();
}

TEST_F(ModuleTest, CanUnloadNowFollowsObjectsAndLocks) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "while a factory is held";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    IUnknown* driver = nullptr;
    factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&driver));
    ASSERT_NE(driver, nullptr);
    // The driver object must not depend on the factory that made it: the count falls from 2 to 1
    // and the module stays in use.
    factory->Release();
    EXPECT_EQ(g_object_count, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "while a driver object lives";
    driver->Release();
    EXPECT_EQ(g_object_count, 0);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "while the server is locked";
    // The lock is counted, not a flag.
    factory = getFactory();
    // The lock count goes from 1 to 2 and back to 1. With a flag, the FALSE call would drop the
    // first lock as well.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory = getFactory();
    // Undoes the lock taken through the first factory, which is long gone: locks belong to the
    // module, not to the factory that set them.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, DriverQueryInterface) {
    IClassFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    IASIO* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, driver_clsid, reinterpret_cast<void**>(&driver)),
              S_OK);
    factory->Release();
    struct {
        const GUID* iid;
        HRESULT hr;
    } const rows[] = {{&IID_IUnknown, S_OK},
                      {&driver_clsid, S_OK},
                      {&IID_IClassFactory, E_NOINTERFACE},
                      {&fake_base_clsid, E_NOINTERFACE}};
    // The last row asks with another driver's CLSID: the object answers as IASIO under its own id
    // alone.
    for (const auto& row : rows) {
        void* result = reinterpret_cast<void*>(1);
        EXPECT_EQ(driver->QueryInterface(*row.iid, &result), row.hr);
        if (row.hr == S_OK) {
            EXPECT_EQ(result, static_cast<void*>(driver));
            // A successful query added a reference, 1 to 2; giving it back keeps the count at 1
            // for the next row and the final Release.
            EXPECT_EQ(driver->Release(), 1u);
        } else {
            EXPECT_EQ(result, nullptr);
        }
    }
    EXPECT_EQ(driver->Release(), 0u);
}

}  // namespace
