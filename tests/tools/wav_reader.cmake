# kl_render's WAV reader over made and hostile files (run by ASan too, which sees any read
# past the buffer).
kl_add_gtest(wav_reader_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wav_reader_test.cpp
             LIBS render_wav)
