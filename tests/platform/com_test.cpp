// COM as a host uses it: a class registered in this process, a class served by a library
// named in HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, and the failures in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/process.h"
#include "tests/platform/scratch_key.h"
#include "tests/platform/test_server.h"

namespace {

// {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
constexpr CLSID kLocalClsid = {
    0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// {0F1E2D3D-4B5A-6978-8796-A5B4C3D2E1F0}: registered to a library that does not exist
constexpr CLSID kBrokenClsid = {
    0x0F1E2D3D, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// {0F1E2D3E-4B5A-6978-8796-A5B4C3D2E1F0}: registered to the test library, which does not serve it
constexpr CLSID kUnservedClsid = {
    0x0F1E2D3E, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};


// Counts references but does not delete itself at zero, because it lives as a member of
// LocalFactory. The count stays readable after the last Release, so a test can check that it came
// back to zero.
class LocalObject : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        // The comma expression clears the caller's pointer before returning the failure, so a
        // refused request leaves no stale pointer behind.
        if (iid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return plat::InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override { return plat::InterlockedDecrement(&refs); }
    volatile LONG refs = 0;
};

// Hands out the one embedded object for each request and counts the requests. Like that object it
// starts at zero references and does not delete itself, so it can live on a test's stack, provided
// its registration is revoked before it goes out of scope.
class LocalFactory : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return plat::InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override { return plat::InterlockedDecrement(&refs); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (outer) return *ppv = nullptr, CLASS_E_NOAGGREGATION;
        // Counted before the interface is asked for, so a request that ends in E_NOINTERFACE
        // counts too.
        ++created;
        // QueryInterface adds the reference that the caller must release. Since the object itself
        // is not new, two creations return the same address.
        return object.QueryInterface(iid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    volatile LONG refs = 0;
    int created = 0;
    LocalObject object;
};

// Sets up the scratch registry key and COM around each test, and removes the class registrations
// the tests write under HKEY_CLASSES_ROOT.
class Com : public kl_test::ScratchKey {
  protected:
    void SetUp() override {
        kl_test::ScratchKey::SetUp();
        // SUCCEEDED also lets S_FALSE through, which COM returns when the thread was initialized
        // before. That answer needs its matching CoUninitialize as well.
        ASSERT_TRUE(SUCCEEDED(plat::CoInitialize(nullptr)));
    }
    void TearDown() override {
        // kLocalClsid is not in the list because it is registered in memory and has no registry
        // key. A class the test did not register is still tried here, so deleting a missing tree
        // has to be harmless.
        for (const CLSID* c : {&kTestServerClsid, &kBrokenClsid, &kUnservedClsid}) {
            // A GUID in braces has 38 characters: 32 digits, 4 hyphens and 2 braces. The 39th
            // place is for the terminating null.
            char text[39];
            plat::guidToString(*c, text);
            kl_test::deleteTree(HKEY_CLASSES_ROOT, std::string("CLSID\\") + text);
        }
        // Undoes SetUp in reverse: COM ends first, then the base fixture takes down its scratch
        // key.
        plat::CoUninitialize();
        kl_test::ScratchKey::TearDown();
    }
    // HKCR\CLSID\{clsid}\InprocServer32 = library, as a registration writes it.
    void registerServer(const CLSID& clsid, const std::string& library) {
        char text[39];
        plat::guidToString(clsid, text);
        plat::unique_hkey k;
        ASSERT_EQ(plat::RegCreateKeyA(HKEY_CLASSES_ROOT,
                                      (std::string("CLSID\\") + text + "\\InprocServer32").c_str(),
                                      k.put()),
                  ERROR_SUCCESS);
        // A null value name writes the key's default value, which is where COM looks for the
        // library path. The size includes the terminating null, as REG_SZ data should.
        ASSERT_EQ(plat::RegSetValueExA(k.get(), nullptr, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(library.c_str()),
                                       static_cast<DWORD>(library.size() + 1)),
                  ERROR_SUCCESS);
        const char both[] = "Both";
        ASSERT_EQ(plat::RegSetValueExA(k.get(), "ThreadingModel", 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(both), sizeof both),
                  ERROR_SUCCESS);
    }
    static std::string serverPath() { return kl_test::selfDirectory() + KL_TEST_SERVER_FILE; }
};

TEST_F(Com, ClassRegisteredInProcessIsCreatedUntilRevoked) {
    LocalFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(plat::CoRegisterClassObject(kLocalClsid, &factory, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // REGCLS_MULTIPLEUSE lets one registration serve repeated creations, so the second round must
    // succeed like the first and leave created at 2.
    for (int i = 0; i < 2; ++i) {
        void* p = nullptr;
        ASSERT_EQ(
            plat::CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            S_OK);
        EXPECT_EQ(p, static_cast<void*>(&factory.object));
        static_cast<IUnknown*>(p)->Release();
    }
    EXPECT_EQ(factory.created, 2);
    EXPECT_EQ(plat::CoRevokeClassObject(cookie), S_OK);
    // Starts as a non-null marker, so the null check below proves that the failing call wrote to
    // it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(plat::CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory.refs, 0);  // every reference COM took is given back
    EXPECT_EQ(factory.object.refs, 0);
    // The cookie was used up by the first revoke, so a second one must be refused.
    EXPECT_NE(plat::CoRevokeClassObject(cookie), S_OK);
}

TEST_F(Com, ClassIsFoundThroughTheRegistryInItsLibrary) {
    registerServer(kTestServerClsid, serverPath());
    void* p = nullptr;
    ASSERT_EQ(
        plat::CoCreateInstance(kTestServerClsid, nullptr, CLSCTX_INPROC_SERVER, kTestThingIid, &p),
        S_OK)
        << serverPath();
    auto* thing = static_cast<ITestThing*>(p);
    EXPECT_EQ(thing->magic(), kTestThingMagic);
    // What the library writes lands in the registry this program reads.
    char text[39];
    plat::guidToString(kTestServerClsid, text);
    const std::string key = std::string("CLSID\\") + text;
    // The object is already loaded, so its registration can go. Whatever is read from the key
    // afterwards must then have been written by selfRegister, not by registerServer.
    kl_test::deleteTree(HKEY_CLASSES_ROOT, key);
    ASSERT_EQ(thing->selfRegister(), S_OK);
    plat::unique_hkey server;
    ASSERT_EQ(
        plat::RegOpenKeyA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str(), server.put()),
        ERROR_SUCCESS);
    char registered[512] = {};
    // One byte is held back in a zeroed buffer, so the text stays terminated even if the stored
    // value had no null at its end.
    DWORD size = sizeof registered - 1;
    ASSERT_EQ(plat::RegQueryValueExA(server.get(), nullptr, nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(registered), &size),
              ERROR_SUCCESS);
    thing->Release();
    // The library stays loaded and is found by its file name, in any case, with the
    // Windows extension on both builds.
    HMODULE m = plat::GetModuleHandleA("KL_TEST_SERVER.DLL");
    ASSERT_NE(m, nullptr);
    char path[512];
    ASSERT_GT(plat::GetModuleFileNameA(m, path, sizeof path), 0u);
    std::string got(path);
    EXPECT_EQ(got.substr(got.find_last_of("/\\") + 1), KL_TEST_SERVER_FILE);
    // A leading slash marks a full POSIX path, a colon in second place a Windows drive such as C:.
    EXPECT_TRUE(got[0] == '/' || got[1] == ':') << got;  // a full path
    // The path the library registered for itself must equal the one the loader reports, with the
    // same spelling and case.
    EXPECT_STREQ(registered, path);
}

TEST_F(Com, FailuresAreReportedAndLeaveNoObject) {
    registerServer(kBrokenClsid, kl_test::selfDirectory() + "no_such_library_here.dll");
    registerServer(kUnservedClsid, serverPath());
    struct Row {
        const char* what;
        const CLSID* clsid;
        // Zero can stand for any failure because it equals S_OK, which no failing row could
        // expect.
        HRESULT exact;  // 0: any failure
    } rows[] = {
        {"class not registered", &kLocalClsid, REGDB_E_CLASSNOTREG},
        {"library missing", &kBrokenClsid, 0},
        {"library does not serve the class", &kUnservedClsid, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        void* p = reinterpret_cast<void*>(1);
        const HRESULT hr =
            plat::CoCreateInstance(*row.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
        EXPECT_TRUE(FAILED(hr));
        if (row.exact) {
            EXPECT_EQ(hr, row.exact);
        }
        EXPECT_EQ(p, nullptr);
    }
    // The object exists, but not with an interface it lacks.
    registerServer(kTestServerClsid, serverPath());
    // This time the class is served, so the error has to come from the interface request and not
    // from finding the class.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(plat::CoCreateInstance(kTestServerClsid, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IClassFactory, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(plat::CoCreateInstance(kTestServerClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     nullptr),
              E_POINTER);
}

// A driver's registration stores its module path lower-cased, as Windows does; a checkout
// under /home/Alice must still load it (the Windows file system ignores case anyway).
TEST_F(Com, ClassIsFoundThroughAPathStoredLowerCased) {
    namespace fs = std::filesystem;
    // The names contain capitals on purpose. If they were all lower case, the lowered path would
    // already be the real one and the test would prove nothing.
    const fs::path dir = fs::path(kl_test::selfDirectory()) / "Com_Case_Test";
    std::error_code ec;
    // Clears what an earlier run left, since copy_file without options refuses an existing target.
    // The error code overload keeps a failed removal from throwing.
    fs::remove_all(dir, ec);
    ASSERT_TRUE(fs::create_directories(dir / "Sub_Folder"));
    const fs::path copy = dir / "Sub_Folder" / "Case_Server.dll";
    ASSERT_TRUE(fs::copy_file(serverPath(), copy));
    std::string lowered = copy.string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    ASSERT_NE(lowered, copy.string());
    // Registers the lowered path while the file on disk keeps its capitals, so on a case-sensitive
    // file system an exact open of the stored text would not find it.
    registerServer(kTestServerClsid, lowered);
    void* p = nullptr;
    ASSERT_EQ(
        plat::CoCreateInstance(kTestServerClsid, nullptr, CLSCTX_INPROC_SERVER, kTestThingIid, &p),
        S_OK)
        << lowered;
    EXPECT_EQ(static_cast<ITestThing*>(p)->magic(), kTestThingMagic);
    static_cast<IUnknown*>(p)->Release();
}

}  // namespace
