# Writes OUTPUT, a header defining TREVAN_RELEASE_VERSION as "git describe" of SOURCE_DIR
# ("unknown" outside a git checkout); leaves the file untouched when the version is unchanged.
find_package(Git QUIET)
set(version "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --tags --dirty
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND described)
    set(version "${described}")
  endif()
endif()
set(text "#define TREVAN_RELEASE_VERSION \"${version}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
