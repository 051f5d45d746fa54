vesk_bench(composition_bench SOURCES composition.cpp LIBS catalogue)
target_include_directories(composition_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
