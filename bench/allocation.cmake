vesk_bench(allocation_bench SOURCES allocation.cpp LIBS testdb inventory)
