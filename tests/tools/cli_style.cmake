# One style of command line for every tool (CLI11): --help, and usage errors that name the
# option and the value with exit code 2; natively and under Wine.
if(TARGET kl_config AND TARGET kl_render AND TARGET kl_companion AND TARGET kl_soak
   AND TARGET dspcheck)
  if(CMAKE_CROSSCOMPILING)
    set(cli_style_mode wine)
  else()
    set(cli_style_mode native)
  endif()
  add_test(NAME cli_style
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_style.sh ${cli_style_mode}
                   $<TARGET_FILE:kl_config> $<TARGET_FILE:kl_render>
                   $<TARGET_FILE:kl_companion> $<TARGET_FILE:kl_soak> $<TARGET_FILE:dspcheck>)
  kl_test_environment(cli_style)
endif()
