# The binding is measured on the tests' stand-in runtime, which only the test build makes.
if(TARGET moonshine_standin)
  add_dependencies(moonshine_bench moonshine_standin)
  target_compile_definitions(moonshine_bench PRIVATE VOXMERE_STANDIN_LIB="$<TARGET_FILE:moonshine_standin>")
else()
  target_compile_definitions(moonshine_bench PRIVATE VOXMERE_STANDIN_LIB="")
endif()
