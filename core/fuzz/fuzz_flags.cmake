# Compiler flags of the fuzzing configuration: every object is built with
# libFuzzer's coverage hooks, AddressSanitizer and UndefinedBehaviorSanitizer;
# the fuzz targets link libFuzzer's driver (core/fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "PZ_FUZZ needs clang 16 or later (Debian 12: clang-16 and libclang-rt-16-dev); "
                      "configure with CC=clang-16 CXX=clang++-16")
endif()

# libstdc++ 12 offers std::expected only to a compiler that announces the
# C++20 concepts of P0848 (conditionally trivial special members). Clang 16
# implements them but still announces an older value, so the value is set
# here; clang 14 and 15 lack the feature and are refused above.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
