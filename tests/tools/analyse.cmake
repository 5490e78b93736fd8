# kl_analyse, the demo's measurement: known sines in every format it reads, and broken files.
if(NOT CMAKE_CROSSCOMPILING AND TARGET kl_analyse)
  add_test(NAME analyse_files
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/analyse_test.sh $<TARGET_FILE:kl_analyse>
                   ${CMAKE_CURRENT_BINARY_DIR}/analyse_files)
  kl_test_environment(analyse_files)
  set_tests_properties(analyse_files PROPERTIES TIMEOUT 120)
endif()
# The same files through the Windows build's program under Wine: the same figures.
if(CMAKE_CROSSCOMPILING AND TARGET kl_analyse)
  add_test(NAME analyse_files_wine
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/analyse_test.sh wine:$<TARGET_FILE:kl_analyse>
                   ${CMAKE_CURRENT_BINARY_DIR}/analyse_files)
  kl_test_environment(analyse_files_wine)
  set_tests_properties(analyse_files_wine PROPERTIES TIMEOUT 300)
endif()
