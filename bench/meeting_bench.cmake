# The meeting pipeline runs on the generated Parakeet benchmark model (made by parakeet_bench.cmake).
add_dependencies(meeting_bench parakeet_bench_model)
