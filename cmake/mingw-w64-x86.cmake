# The 32-bit Windows build (kestrel_link_x86.dll for 32-bit hosts): the same toolchain file
# with i686 mingw-w64; its programs run under Wine's WoW64 (Debian's wine32).
set(KL_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
