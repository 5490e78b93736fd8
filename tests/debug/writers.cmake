# Capture writers: exact headers, closing arithmetic and an independent reader (ffmpeg).
kl_add_gtest(stream_writer_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_writer_test.cpp
             LIBS $<TARGET_NAME:debug>)
