// A small ASIO host: finds a driver by name in HKLM\SOFTWARE\ASIO the way every host does,
// creates it through COM by its CLSID, walks it through the whole IASIO surface and prints
// one line per call. The end-to-end scripts compare these lines.
//   kl_asiohost <driver name>
#include <cstdio>
#include <cstring>

#include "asio/asio.h"
#include "platform/platform.h"

namespace {

// The callbacks record holds plain C functions.
void ASIO_CDECL bufferSwitch(int32_t, ASIOBool) {}
void ASIO_CDECL sampleRateDidChange(ASIOSampleRate) {}
// Returning 0 to every selector tells the driver that this host supports none of the optional
// messages, time info among them.
int32_t ASIO_CDECL asioMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* ASIO_CDECL bufferSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }

// Walks the subkeys of the list by index until one has exactly the wanted name, then turns its
// CLSID text into the binary id. The strcmp is case-sensitive, although the registry itself
// ignores case in key names. The result is true only if the text also parsed, so clsid should be
// used only then.
bool findDriver(const char* wanted, CLSID* clsid) {
    HKEY list = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list) !=
        ERROR_SUCCESS) {
        std::printf("no driver list\n");
        return false;
    }
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        char name[256];
        // The call overwrites size with the length of the name it found, so it has to be set back
        // to the full buffer on each pass.
        DWORD size = sizeof(name);
        if (plat::RegEnumKeyExA(list, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        if (std::strcmp(name, wanted) != 0) continue;
        HKEY entry = nullptr;
        // Leaving by break rather than return keeps found false and still reaches the close of the
        // list key below.
        if (plat::RegOpenKeyExA(list, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) break;
        char text[64] = {};
        // One byte less than the zeroed buffer, so the text stays terminated even if the value was
        // stored without its final NUL.
        DWORD bytes = sizeof(text) - 1;
        DWORD type = 0;
        if (plat::RegQueryValueExA(entry, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text),
                                   &bytes) == ERROR_SUCCESS)
            found = plat::guidFromString(text, clsid);
        plat::RegCloseKey(entry);
    }
    plat::RegCloseKey(list);
    std::printf("listed %s: %s\n", wanted, found ? "yes" : "no");
    return found;
}

// Each answer is printed and none ends the walk, so a refused call still leaves its line and the
// later calls still run. The order counts: init comes first, createBuffers before start, and stop
// and disposeBuffers before Release. The walk uses up the caller's reference, so d must not be
// touched afterwards.
void walk(IASIO* d) {
    // init answers with an ASIOBool, so 1 means success here, while the ASIOError calls below
    // report success as 0.
    std::printf("init %d\n", static_cast<int>(d->init(nullptr)));
    char name[32] = {};
    d->getDriverName(name);
    std::printf("getDriverName %s\n", name);
    std::printf("getDriverVersion %d\n", static_cast<int>(d->getDriverVersion()));
    char error[124] = {};
    d->getErrorMessage(error);
    std::printf("getErrorMessage %s\n", error);
    int32_t in = -1, out = -1;
    ASIOError rc = d->getChannels(&in, &out);
    std::printf("getChannels %d %d %d\n", static_cast<int>(rc), static_cast<int>(in),
                static_cast<int>(out));
    // The starting values show up in the output if the driver leaves a field unwritten.
    // Granularity starts at -2 because -1 is a real answer, meaning sizes in powers of two.
    int32_t mn = -1, mx = -1, pref = -1, gran = -2;
    rc = d->getBufferSize(&mn, &mx, &pref, &gran);
    std::printf("getBufferSize %d %d %d %d %d\n", static_cast<int>(rc), static_cast<int>(mn),
                static_cast<int>(mx), static_cast<int>(pref), static_cast<int>(gran));
    std::printf("canSampleRate(44100) %d\n", static_cast<int>(d->canSampleRate(44100)));
    std::printf("canSampleRate(12345) %d\n", static_cast<int>(d->canSampleRate(12345)));
    std::printf("setSampleRate(44100) %d\n", static_cast<int>(d->setSampleRate(44100)));
    ASIOSampleRate rate = -1;
    rc = d->getSampleRate(&rate);
    std::printf("getSampleRate %d %.0f\n", static_cast<int>(rc), rate);
    int32_t latency_in = -1, latency_out = -1;
    rc = d->getLatencies(&latency_in, &latency_out);
    std::printf("getLatencies %d %d %d\n", static_cast<int>(rc), static_cast<int>(latency_in),
                static_cast<int>(latency_out));
    ASIOClockSource clocks[4] = {};
    // Goes in as the room in clocks and comes back as the number of sources the driver reports.
    int32_t clock_count = 4;
    rc = d->getClockSources(clocks, &clock_count);
    std::printf("getClockSources %d %d\n", static_cast<int>(rc), static_cast<int>(clock_count));
    std::printf("setClockSource(0) %d\n", static_cast<int>(d->setClockSource(0)));
    ASIOChannelInfo info{};
    // isInput stays zero from the initialiser, so this asks about output channel 1, the second
    // output.
    info.channel = 1;
    rc = d->getChannelInfo(&info);
    std::printf("getChannelInfo %d %d %s\n", static_cast<int>(rc), static_cast<int>(info.type),
                info.name);
    ASIOBufferInfo buffers[2] = {{ASIOFalse, 0, {nullptr, nullptr}},
                                 {ASIOFalse, 1, {nullptr, nullptr}}};
    // The record and the buffer infos live on this stack frame, so the stream has to be stopped
    // and disposed before walk returns.
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    // If getBufferSize left pref at -1 or gave 0, the request falls back to 512 frames.
    rc = d->createBuffers(buffers, 2, pref > 0 ? pref : 512, &callbacks);
    std::printf("createBuffers %d %s\n", static_cast<int>(rc),
                buffers[0].buffers[0] && buffers[1].buffers[1] ? "halves" : "no halves");
    std::printf("start %d\n", static_cast<int>(d->start()));
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    rc = d->getSamplePosition(&pos, &stamp);
    std::printf("getSamplePosition %d %llu %llu\n", static_cast<int>(rc),
                static_cast<unsigned long long>(asioToU64(pos)),
                static_cast<unsigned long long>(asioToU64(stamp)));
    std::printf("outputReady %d\n", static_cast<int>(d->outputReady()));
    std::printf("stop %d\n", static_cast<int>(d->stop()));
    std::printf("disposeBuffers %d\n", static_cast<int>(d->disposeBuffers()));
    std::printf("future(kAsioCanTimeInfo) %d\n",
                static_cast<int>(d->future(kAsioCanTimeInfo, nullptr)));
    std::printf("controlPanel %d\n", static_cast<int>(d->controlPanel()));
    std::printf("Release %u\n", static_cast<unsigned>(d->Release()));
}

}  // namespace

// Exits with 2 for wrong usage, 1 if the driver was not found or not created, and 0 once the walk
// has run, whatever the driver answered.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kl_asiohost <driver name>\n");
        return 2;
    }
    plat::CoInitialize(nullptr);
    CLSID clsid{};
    int status = 1;
    if (findDriver(argv[1], &clsid)) {
        void* object = nullptr;
        // Hosts ask for IASIO under the driver's own CLSID.
        const HRESULT hr =
            plat::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
        std::printf("CoCreateInstance %s\n", SUCCEEDED(hr) && object ? "ok" : "failed");
        // Both tests are needed: a success code with a null object would otherwise be dereferenced
        // in walk.
        if (SUCCEEDED(hr) && object) {
            walk(static_cast<IASIO*>(object));
            status = 0;
        }
    }
    // Output to a pipe or file is buffered, so flushing here gets the lines out before COM is shut
    // down.
    std::fflush(stdout);
    plat::CoUninitialize();
    return status;
}
