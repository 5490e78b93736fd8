// IASIO as a host that is not built by our compiler reaches it: the driver object is a pointer
// to a table of plain function pointers, and every slot carries the calling convention that
// hosts built with the platform's usual compiler use for it, written out by hand: COM's
// stdcall for the three of IUnknown, the C++ member convention of 32-bit Windows (thiscall:
// the object in ECX, the callee pops) for IASIO's own. A driver whose operations had any
// other convention would corrupt this host's stack or read its object from the wrong place at
// the first call. On 64-bit Windows and natively each platform has one convention, and the
// table is just the vtable.
#pragma once

#include "asio/asio.h"

#if defined(_WIN32) && defined(__i386__)
#define KL_HOST_STDCALL __attribute__((stdcall))
#else
#define KL_HOST_STDCALL
#endif

struct vtable_asio_t;

// The slots in their binary order; the first argument is the object itself.
struct iasio_vtbl_t {
    HRESULT(KL_HOST_STDCALL* QueryInterface)(vtable_asio_t*, REFIID, void**);
    ULONG(KL_HOST_STDCALL* AddRef)(vtable_asio_t*);
    ULONG(KL_HOST_STDCALL* Release)(vtable_asio_t*);
    ASIOBool(ASIO_THISCALL* init)(vtable_asio_t*, void*);
    void(ASIO_THISCALL* getDriverName)(vtable_asio_t*, char*);
    int32_t(ASIO_THISCALL* getDriverVersion)(vtable_asio_t*);
    void(ASIO_THISCALL* getErrorMessage)(vtable_asio_t*, char*);
    ASIOError(ASIO_THISCALL* start)(vtable_asio_t*);
    ASIOError(ASIO_THISCALL* stop)(vtable_asio_t*);
    ASIOError(ASIO_THISCALL* getChannels)(vtable_asio_t*, int32_t*, int32_t*);
    ASIOError(ASIO_THISCALL* getLatencies)(vtable_asio_t*, int32_t*, int32_t*);
    ASIOError(ASIO_THISCALL* getBufferSize)(vtable_asio_t*, int32_t*, int32_t*, int32_t*, int32_t*);
    ASIOError(ASIO_THISCALL* canSampleRate)(vtable_asio_t*, ASIOSampleRate);
    ASIOError(ASIO_THISCALL* getSampleRate)(vtable_asio_t*, ASIOSampleRate*);
    ASIOError(ASIO_THISCALL* setSampleRate)(vtable_asio_t*, ASIOSampleRate);
    ASIOError(ASIO_THISCALL* getClockSources)(vtable_asio_t*, ASIOClockSource*, int32_t*);
    ASIOError(ASIO_THISCALL* setClockSource)(vtable_asio_t*, int32_t);
    ASIOError(ASIO_THISCALL* getSamplePosition)(vtable_asio_t*, ASIOSamples*, ASIOTimeStamp*);
    ASIOError(ASIO_THISCALL* getChannelInfo)(vtable_asio_t*, ASIOChannelInfo*);
    ASIOError(ASIO_THISCALL* createBuffers)(vtable_asio_t*, ASIOBufferInfo*, int32_t, int32_t,
                                            ASIOCallbacks*);
    ASIOError(ASIO_THISCALL* disposeBuffers)(vtable_asio_t*);
    ASIOError(ASIO_THISCALL* controlPanel)(vtable_asio_t*);
    ASIOError(ASIO_THISCALL* future)(vtable_asio_t*, int32_t, void*);
    ASIOError(ASIO_THISCALL* outputReady)(vtable_asio_t*);
};
static_assert(sizeof(iasio_vtbl_t) == 24 * sizeof(void*), "3 + 21 slots");

// The object as the host holds it: its first word points at the table. The members only
// spell the calls as a C++ host writes them; each goes through the table.
struct vtable_asio_t {
    const iasio_vtbl_t* vtbl;

    // What CoCreateInstance handed out under the driver's CLSID.
    static vtable_asio_t* of(void* object) { return static_cast<vtable_asio_t*>(object); }

    HRESULT QueryInterface(REFIID iid, void** out) { return vtbl->QueryInterface(this, iid, out); }
    ULONG AddRef() { return vtbl->AddRef(this); }
    ULONG Release() { return vtbl->Release(this); }
    ASIOBool init(void* handle) { return vtbl->init(this, handle); }
    void getDriverName(char* name) { vtbl->getDriverName(this, name); }
    int32_t getDriverVersion() { return vtbl->getDriverVersion(this); }
    void getErrorMessage(char* text) { vtbl->getErrorMessage(this, text); }
    ASIOError start() { return vtbl->start(this); }
    ASIOError stop() { return vtbl->stop(this); }
    ASIOError getChannels(int32_t* in, int32_t* out) { return vtbl->getChannels(this, in, out); }
    ASIOError getLatencies(int32_t* in, int32_t* out) { return vtbl->getLatencies(this, in, out); }
    ASIOError getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
        return vtbl->getBufferSize(this, mn, mx, pref, gran);
    }
    ASIOError canSampleRate(ASIOSampleRate rate) { return vtbl->canSampleRate(this, rate); }
    ASIOError getSampleRate(ASIOSampleRate* rate) { return vtbl->getSampleRate(this, rate); }
    ASIOError setSampleRate(ASIOSampleRate rate) { return vtbl->setSampleRate(this, rate); }
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* n) {
        return vtbl->getClockSources(this, clocks, n);
    }
    ASIOError setClockSource(int32_t reference) { return vtbl->setClockSource(this, reference); }
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) {
        return vtbl->getSamplePosition(this, pos, stamp);
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) { return vtbl->getChannelInfo(this, info); }
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t channels, int32_t size,
                            ASIOCallbacks* callbacks) {
        return vtbl->createBuffers(this, infos, channels, size, callbacks);
    }
    ASIOError disposeBuffers() { return vtbl->disposeBuffers(this); }
    ASIOError controlPanel() { return vtbl->controlPanel(this); }
    ASIOError future(int32_t selector, void* opt) { return vtbl->future(this, selector, opt); }
    ASIOError outputReady() { return vtbl->outputReady(this); }
};
