# The demo as a user meets it (scripts/demo.sh, scripts/test.sh's options): named usage
# errors, the stored filter, channel-with-channel levels, a file too short to measure, the
# sweep of both filters, a refused stream said plainly, the report's wording, the progress.
if(NOT CMAKE_CROSSCOMPILING AND TARGET kl_render AND TARGET kl_regsvr32 AND TARGET kl_reg
   AND TARGET kestrel_vdac_x64 AND TARGET kl_analyse AND TARGET kl_config)
  add_test(NAME demo_snags
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/demo_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  kl_test_environment(demo_snags)
  # It shares the build folder's demo/ with render_demo (render.cmake).
  set_tests_properties(demo_snags PROPERTIES TIMEOUT 300 RESOURCE_LOCK demo_folder)
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=[a-z,]*address")
    set_property(TEST demo_snags APPEND PROPERTY ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:use_tls=0")
  endif()
endif()
