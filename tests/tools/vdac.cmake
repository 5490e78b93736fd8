# The virtual DAC: its logic driven directly (threaded, so it also runs under TSan), and
# the module loaded through COM from the registry, natively and under Wine.
kl_add_gtest(vdac_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vdac_test.cpp LIBS vdac
             LABELS threads)
