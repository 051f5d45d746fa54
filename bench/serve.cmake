vesk_bench(serve_bench SOURCES serve.cpp LIBS controller link testdb standin_agent)
