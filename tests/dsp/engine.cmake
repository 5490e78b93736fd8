# Tests of the conversion engine; its workers make it one of the threaded parts (TSan runs).
kl_add_gtest(dsp_engine_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cnv2dsd_test.cpp LIBS dsp
             LABELS threads)
