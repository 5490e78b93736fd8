# Header-only libraries of the tools, from Debian's packages and the same headers in both
# builds: CLI11 (command lines) as kl_cli11, nlohmann/json as kl_json. The Windows build
# searches only the mingw root for headers, and all of /usr/include would bring the host's C
# library along; it gets a folder of its own in the build tree holding just these two.
find_path(KL_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(KL_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

function(kl_header_library target folder include_dir)
  if(CMAKE_CROSSCOMPILING)
    set(own ${CMAKE_BINARY_DIR}/header_libraries/${target})
    file(MAKE_DIRECTORY ${own})
    file(CREATE_LINK ${include_dir}/${folder} ${own}/${folder} SYMBOLIC)
    set(include_dir ${own})
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${include_dir})
endfunction()

kl_header_library(kl_cli11 CLI ${KL_CLI11_INCLUDE})
kl_header_library(kl_json nlohmann ${KL_JSON_INCLUDE})
