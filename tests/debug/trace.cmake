# Trace log. Its lines are written from many threads, so the program also runs under TSan.
# The library is named like the keyword "debug" of target_link_libraries, hence the
# generator expression that names the target.
kl_add_gtest(trace_log_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trace_log_test.cpp
             LIBS $<TARGET_NAME:debug> LABELS threads)
