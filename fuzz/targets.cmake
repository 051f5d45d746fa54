# The fuzz harnesses under fuzz/ and the libraries each one reads through. The VESK_FUZZ build
# makes one libFuzzer program of each (fuzz/CMakeLists.txt); the ordinary build links them all
# into the regression test that replays their saved inputs (tests/unit/fuzz).
set(vesk_fuzz_harnesses manifest messages template flags times ip settings overlay jwt http)
set(vesk_fuzz_libs_manifest catalogue)
set(vesk_fuzz_libs_messages link_wire)
set(vesk_fuzz_libs_template catalogue)
set(vesk_fuzz_libs_flags base)
set(vesk_fuzz_libs_times base)
set(vesk_fuzz_libs_ip base)
set(vesk_fuzz_libs_settings catalogue envfile)
set(vesk_fuzz_libs_overlay overlay)
set(vesk_fuzz_libs_jwt auth)
set(vesk_fuzz_libs_http controller)
