pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
vesk_bench(status_bench SOURCES status.cpp LIBS vesk_fill controller planning testdb PkgConfig::HTTPLIB)
