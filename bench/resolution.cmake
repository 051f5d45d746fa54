vesk_bench(resolution SOURCES resolution.cpp LIBS catalogue vesk_synthetic)
