# Warnings every target of the project builds clean with. Under clang the
# thread-safety analysis checks every HALVEX_GUARDED_BY and HALVEX_REQUIRES,
# and a breach fails the build.
function(halvex_target_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wno-unused-parameter>
    $<$<CXX_COMPILER_ID:Clang>:$<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety -Werror=thread-safety>>)
endfunction()
