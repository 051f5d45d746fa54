vesk_bench(accounts_bench SOURCES accounts.cpp LIBS broker fmt::fmt)
target_compile_options(accounts_bench PRIVATE -Wno-missing-field-initializers)
