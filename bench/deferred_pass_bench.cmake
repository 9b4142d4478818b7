# The pass runs on the generated Parakeet benchmark model (made by parakeet_bench.cmake).
add_dependencies(deferred_pass_bench parakeet_bench_model)
