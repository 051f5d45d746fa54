vesk_bench(adoption_bench SOURCES adoption.cpp LIBS catalogue)
