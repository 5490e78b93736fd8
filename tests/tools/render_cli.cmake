# kl_render on files it used to refuse or play without a word, a base device that cannot be
# opened and mistyped command lines, natively through the driver into the virtual DAC.
if(NOT CMAKE_CROSSCOMPILING AND TARGET kl_render AND TARGET kl_regsvr32 AND TARGET kl_reg
   AND TARGET kestrel_vdac_x64 AND TARGET kl_config)
  add_test(NAME render_cli
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/render_cli.sh $<TARGET_FILE:kl_render>
                   $<TARGET_FILE:kl_config> $<TARGET_FILE:kl_regsvr32> $<TARGET_FILE:kl_reg>
                   $<TARGET_FILE:kestrel_link_x64> $<TARGET_FILE:kestrel_vdac_x64>
                   ${CMAKE_CURRENT_BINARY_DIR}/render_cli_work)
  kl_test_environment(render_cli)
  set_tests_properties(render_cli PROPERTIES TIMEOUT 120)
  # The modules' dynamic TLS and GCC 12's LeakSanitizer: see render_demo.
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=[a-z,]*address")
    set_property(TEST render_cli APPEND PROPERTY ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:use_tls=0")
  endif()
endif()
