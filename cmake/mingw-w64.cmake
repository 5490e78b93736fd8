# Cross build of the Windows DLL and its programs with mingw-w64 (POSIX threads model);
# ctest runs the resulting programs under Wine. 64-bit unless KL_MINGW_PROCESSOR is set to
# i686 first (cmake/mingw-w64-x86.cmake), for the 32-bit modules of 32-bit hosts.
if(NOT DEFINED KL_MINGW_PROCESSOR)
  set(KL_MINGW_PROCESSOR x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KL_MINGW_PROCESSOR})
set(TOOLCHAIN_PREFIX ${KL_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# 32-bit programs run under Wine's WoW64 just the same: `wine` starts either kind.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
