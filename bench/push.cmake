vesk_bench(push_bench SOURCES push.cpp LIBS vesk_fill controller planning link testdb)
