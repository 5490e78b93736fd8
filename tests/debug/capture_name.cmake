# Capture names of two processes: the program starts itself as the second one.
add_executable(capture_name_tests ${CMAKE_CURRENT_SOURCE_DIR}/capture_name_test.cpp
               ${PROJECT_SOURCE_DIR}/tests/platform/process.cpp)
target_link_libraries(capture_name_tests PRIVATE $<TARGET_NAME:debug>
                      $<IF:$<BOOL:${WIN32}>,gtest,GTest::gtest>)
add_test(NAME capture_name_tests COMMAND capture_name_tests --gtest_brief=1)
kl_test_environment(capture_name_tests)
