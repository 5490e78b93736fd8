# Tests of the steep interpolator in front of the PCM converter's linear step.
kl_add_gtest(dsp_upsampler_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/upsampler_test.cpp LIBS dsp)
