add_library(vesk_fill STATIC fill.cpp)
target_link_libraries(vesk_fill PUBLIC vesk_synthetic inventory secrets controller planning testdb benchmark::benchmark
                      nlohmann_json::nlohmann_json)
vesk_bench(planning_bench SOURCES planning.cpp LIBS vesk_fill controller planning testdb)
