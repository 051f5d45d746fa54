vesk_bench(manifest_bench SOURCES manifest.cpp LIBS catalogue)
