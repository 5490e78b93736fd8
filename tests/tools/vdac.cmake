# The virtual DAC: its logic driven directly (threaded, so it also runs under TSan), and
# the module loaded through COM from the registry, natively and under Wine.
kl_add_gtest(vdac_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vdac_test.cpp LIBS vdac kl_json
             LABELS threads)

# Through COM: the program knows the module only by its class id.
kl_add_gtest(vdac_com_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vdac_com_test.cpp
             LIBS asio platform $<TARGET_NAME:debug> LABELS threads)
add_dependencies(vdac_com_tests kestrel_vdac_x64)
if(NOT CMAKE_CROSSCOMPILING)
  # Natively the test registers the module itself, into a fresh hive.
  target_compile_definitions(vdac_com_tests PRIVATE
    KL_VDAC_MODULE="$<TARGET_FILE:kestrel_vdac_x64>")
else()
  # Under Wine: regsvr32 first, the program, ffprobe on what it recorded, regsvr32 /u.
  set(vdac_script ${CMAKE_CURRENT_SOURCE_DIR}/vdac_wine.sh)
  add_test(NAME vdac_wine_register
           COMMAND bash ${vdac_script} register $<TARGET_FILE:kestrel_vdac_x64>)
  add_test(NAME vdac_wine_recordings
           COMMAND bash ${vdac_script} probe ${CMAKE_CURRENT_BINARY_DIR}
                   vdac_com_pcm.wav:pcm_s24le:4:96000:5120
                   vdac_com_dsd.dff:dsd_msbf:2:352800:32768
                   vdac_com_dop_valid.dff:dsd_msbf:2:352800:8192)
  add_test(NAME vdac_wine_unregister
           COMMAND bash ${vdac_script} unregister $<TARGET_FILE:kestrel_vdac_x64>)
  foreach(t vdac_wine_register vdac_wine_recordings vdac_wine_unregister)
    kl_test_environment(${t})
  endforeach()
  # The prefix is shared by every test of the build: a test that needs the module
  # registered, or writes its settings key, takes the same lock (the end-to-end run
  # registers and unregisters it under kestrel_link_registry).
  set_tests_properties(vdac_wine_register vdac_com_tests vdac_wine_unregister PROPERTIES
    RESOURCE_LOCK "kestrel_vdac;kestrel_link_registry")
  set_tests_properties(vdac_wine_register PROPERTIES FIXTURES_SETUP vdac_registered)
  set_tests_properties(vdac_com_tests PROPERTIES
    FIXTURES_REQUIRED "wine_prefix;vdac_registered" FIXTURES_SETUP vdac_recorded)
  set_tests_properties(vdac_wine_recordings PROPERTIES
    FIXTURES_REQUIRED "wine_prefix;vdac_recorded")
  set_tests_properties(vdac_wine_unregister PROPERTIES
    FIXTURES_REQUIRED wine_prefix FIXTURES_CLEANUP vdac_registered
    DEPENDS "vdac_com_tests;vdac_wine_recordings")
endif()
