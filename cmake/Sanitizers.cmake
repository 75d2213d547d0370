# AddressSanitizer + UndefinedBehaviorSanitizer for the test configuration.
if(HALVEX_SANITIZE)
  set(_halvex_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_halvex_san})
  add_link_options(-fsanitize=address,undefined)
endif()
