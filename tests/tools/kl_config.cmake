# kl_config: its commands on the panel's model (both builds), and the program itself on a
# hive file natively / the prefix's registry under Wine.
kl_add_gtest(kl_config_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kl_config_test.cpp
             LIBS kl_config_core vdac)
target_include_directories(kl_config_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/config)
set(kl_config_script ${CMAKE_CURRENT_SOURCE_DIR}/kl_config_cli.sh)
if(CMAKE_CROSSCOMPILING)
  add_test(NAME kl_config_cli COMMAND bash ${kl_config_script} wine $<TARGET_FILE:kl_config>)
  kl_test_environment(kl_config_cli)
  set_tests_properties(kl_config_cli PROPERTIES RESOURCE_LOCK kestrel_link_registry)
  # The automatic configuration's tests write the virtual DAC's settings too.
  set_tests_properties(kl_config_tests PROPERTIES RESOURCE_LOCK "kestrel_link_registry;kestrel_vdac")
elseif(TARGET kl_reg)
  add_test(NAME kl_config_cli
           COMMAND bash ${kl_config_script} native $<TARGET_FILE:kl_config> $<TARGET_FILE:kl_reg>
                   ${CMAKE_CURRENT_BINARY_DIR}/kl_config_cli_work)
endif()
