# The cache-hit figure runs on the generated benchmark model (made by parakeet_bench.cmake).
add_dependencies(engine_bench parakeet_bench_model)
