# The two test configurations: AddressSanitizer + UndefinedBehaviorSanitizer
# (HALVEX_SANITIZE, any compiler), and ThreadSanitizer with clang's
# thread-safety analysis (HALVEX_TSAN, clang only; the analysis itself is on
# in every clang build, see Warnings.cmake).
if(HALVEX_SANITIZE AND HALVEX_TSAN)
  message(FATAL_ERROR "HALVEX_SANITIZE and HALVEX_TSAN are separate configurations: pick one")
endif()
# HALVEX_SANITIZER_FLAGS: what a program built outside the project (the
# install test's host) needs to load the library of this configuration.
set(HALVEX_SANITIZER_FLAGS "")
if(HALVEX_SANITIZE)
  set(HALVEX_SANITIZER_FLAGS "-fsanitize=address,undefined")
  set(_halvex_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_halvex_san})
  add_link_options(-fsanitize=address,undefined)
endif()
if(HALVEX_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVEX_TSAN needs clang: configure with -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(HALVEX_SANITIZER_FLAGS "-fsanitize=thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz configuration: every library instrumented for libFuzzer and built
# with ASan and UBSan; the fuzz targets add -fsanitize=fuzzer when linking.
if(HALVEX_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HALVEX_BUILD_FUZZ needs clang (scripts/fuzz.sh uses clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
