# Builds the manual page from its template and the help texts that the program prints, then compresses it as
# Debian wants it (gzip -9, no name or time stamp, so the same input gives the same bytes).
#   cmake -DPROGRAM=... -DTEMPLATE=... -DOUTPUT=....1.gz -DVERSION=... -P manpage.cmake
# The help is produced with HOME set to "~", so the default configuration directory reads
# "~/.nolvo/file-system-agent" instead of the home folder of whoever built the package.

cmake_minimum_required(VERSION 3.25)

function(help_as_roff out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=~ ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE text)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "\"${PROGRAM} ${ARGN}\" printed no help (exit status ${rc}): ${stdout}${text}")
  endif()
  string(STRIP "${text}" text)
  # Verbatim in the page: backslashes and minus signs escaped, and no line may begin with a request character.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_as_roff(HELP_MAIN --help)
help_as_roff(HELP_SERVICE help service)
file(READ ${TEMPLATE} page)
string(REPLACE "@HELP_MAIN@" "${HELP_MAIN}" page "${page}")
string(REPLACE "@HELP_SERVICE@" "${HELP_SERVICE}" page "${page}")
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
get_filename_component(name ${OUTPUT} NAME_WLE)
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(WRITE ${dir}/${name} "${page}")
execute_process(COMMAND gzip -9 -n -c ${dir}/${name} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${dir}/${name} failed")
endif()
