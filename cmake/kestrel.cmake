# Project-wide compile settings and the test helper.

# DSP arithmetic is exact as written: no contraction into FMA, no fast-math, on every target,
# so the native and the Windows build give the same bytes.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(KL_WERROR)
  add_compile_options(-Werror)
endif()

# Which half of Windows this build is: the modules' file names (kestrel_link_x64.dll,
# kestrel_link_x86.dll) and the registry view its tests read and write under Wine. With
# Wine's 32-bit half installed, `wine reg` is the 32-bit reg.exe and sees the 32-bit view,
# so every script names the view of the build it tests (KL_REG_VIEW, /reg:64 or /reg:32).
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KL_ARCH x86)
  set(KL_REG_VIEW 32)
else()
  set(KL_ARCH x64)
  set(KL_REG_VIEW 64)
endif()

# The version for resources and programs: kl_version.h in the build tree.
set(KL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kl_version.h.in ${KL_GENERATED_DIR}/kl_version.h @ONLY)

if(WIN32)
  enable_language(RC)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Everything inside: the DLL and the test programs need nothing installed under Wine.
  add_link_options(-static -static-libgcc -static-libstdc++)
  if(KL_ARCH STREQUAL x86)
    # The .def files name the COM entry points as hosts look them up; on 32-bit Windows the
    # compiler decorates stdcall names (DllGetClassObject@12) and the linker matches them.
    add_link_options(-Wl,--enable-stdcall-fixup)
    # Doubles in SSE2 registers as on x86-64, not in the x87's 80-bit ones: the same bits out
    # of every build. Every processor a 32-bit host runs on today has SSE2.
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
endif()

include(header_libraries)

# GoogleTest: Debian's package natively, built from its sources for the Windows build.
if(WIN32)
  if(NOT TARGET gtest)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  endif()
  set(KL_GTEST_LIBS gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(KL_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()

# The other Windows build beside this one (build/windows and build/windows-x86 of the same
# tree): the tests across bitness start its programs and register its modules, and the setup
# program of the 64-bit build takes the 32-bit modules from it.
if(CMAKE_CROSSCOMPILING)
  if(KL_ARCH STREQUAL x86)
    set(kl_peer_preset windows)
  else()
    set(kl_peer_preset windows-x86)
  endif()
  set(KL_PEER_BUILD ${PROJECT_SOURCE_DIR}/build/${kl_peer_preset} CACHE PATH
      "Build tree of the other Windows bitness")
endif()

# The Windows test programs run under Wine in a prefix of their own inside the build tree;
# the first test makes the prefix anew, so that parallel tests never race to create it and
# no registration of an earlier run is left in it. Made anew also because a prefix from
# before Wine's 32-bit half was installed has an empty syswow64, where no 32-bit program
# starts.
if(CMAKE_CROSSCOMPILING)
  set(KL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  add_test(NAME wine_prefix_init
           COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KL_WINEPREFIX} WINEDEBUG=-all
                   "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"
                   bash ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh)
  set_tests_properties(wine_prefix_init PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
endif()

# kl_add_gtest(name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...])
# One test program, one ctest entry; natively and under Wine alike.
function(kl_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KL_GTEST_LIBS})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  kl_test_environment(${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kl_wow64_tests(test...): the 32-bit Windows build's tests where the bitness makes a
# difference (label wow64, the ones scripts/test.sh runs): the interface's calls and layouts, host
# sequences, routing, the link, registration and the converters' digests. Called in the
# folder that adds the tests.
function(kl_wow64_tests)
  if(CMAKE_CROSSCOMPILING AND KL_ARCH STREQUAL x86)
    set_property(TEST ${ARGN} APPEND PROPERTY LABELS wow64)
  endif()
endfunction()

# Environment of a test (gtest or script) for the build it belongs to.
# Natively, named objects and a hive file would be machine-wide: each test gets a namespace
# for its named objects, unique to the test and this build tree, and no hive file but the
# one it sets itself (children inherit both). Under Wine the prefix keeps runs apart.
string(MD5 KL_TREE_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${KL_TREE_HASH}" 0 8 KL_TREE_HASH)
function(kl_test_environment test)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${test} PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "WINEPREFIX=${KL_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d;KL_REG_VIEW=${KL_REG_VIEW}")
  else()
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION
      "KESTREL_NAMESPACE=set:kl${KL_TREE_HASH}_${test};KESTREL_REGISTRY=unset:")
  endif()
endfunction()
