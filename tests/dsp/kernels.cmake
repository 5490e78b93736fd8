# Tests of the conversion kernels: modulators, DSD filter and converters.
kl_add_gtest(dsp_sdm_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdm_test.cpp LIBS dsp)
kl_add_gtest(dsp_fir_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsd_fir_test.cpp LIBS dsp)
kl_add_gtest(dsp_converter_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/converters_test.cpp LIBS dsp)
kl_add_gtest(dsp_sdm_e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdm_e_test.cpp LIBS dsp)
kl_add_gtest(dsp_audio_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_test.cpp LIBS dsp)
# The same digests from the native and the Windows build (the latter under Wine through the
# cross-compiling emulator) prove that both compute the same bits.
add_test(NAME dsp_dspcheck COMMAND dspcheck --expect ${CMAKE_CURRENT_LIST_DIR}/dspcheck_expected.txt)
kl_test_environment(dsp_dspcheck)
# Loud PCM through every modulator and rate (tools/loud/loud_set.h reads the bits);
# optimised, since it reads some 10^8 bits.
kl_add_gtest(dsp_loud_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/loud_test.cpp LIBS dsp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/loud_test.cpp PROPERTIES COMPILE_OPTIONS -O2)
kl_wow64_tests(dsp_dspcheck)
