# Writes OUT: a header defining VESK_COMMIT as the commit the sources in SRC were built from —
# COMMIT when the build was told it, else what `git rev-parse HEAD` says there ("" when SRC is
# not a git checkout, or git is missing). Rewritten only when the commit changes, so a build
# at the same commit recompiles nothing.
set(commit "${COMMIT}")
if(commit STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(
      COMMAND ${GIT} rev-parse HEAD
      WORKING_DIRECTORY ${SRC}
      OUTPUT_VARIABLE commit
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE failed)
    if(failed OR NOT commit MATCHES "^[0-9a-f]+$")
      set(commit "")
    endif()
  endif()
endif()
file(WRITE ${OUT}.tmp "#pragma once\n#define VESK_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
