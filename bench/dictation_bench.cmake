# The dictation benchmark runs the scaled Parakeet benchmark model behind the real dictation worker.
add_dependencies(dictation_bench parakeet_bench_model)
