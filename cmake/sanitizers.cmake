# Instrumented builds, each in a build folder of its own:
#   MABREL_SANITIZE=ON  AddressSanitizer and UndefinedBehaviorSanitizer for
#                       everything; any undefined behaviour ends the program.
#   MABREL_FUZZ=ON      the same, plus libFuzzer's coverage instrumentation and
#                       the fuzz targets of tests/fuzz; clang only.
option(MABREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MABREL_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(MABREL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MABREL_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

if(MABREL_SANITIZE OR MABREL_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MABREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
