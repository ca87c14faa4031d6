# ThreadSanitizer builds carry scripts/tsan.supp inside every program they link, through the runtime's hook
# __tsan_default_suppressions, rather than naming the file in TSAN_OPTIONS: a program started where the file's
# folder is hidden (a service under a systemd with a private /tmp, while the clone lies below /tmp) would
# otherwise end at its first instruction with "failed to read suppressions file". The file stays the one source;
# editing it configures the build again.
#
# The hook must be a definition in the program itself: in a static library the linker would never take it, since
# the runtime's own weak definition already satisfies every reference.

# Adds the generated source to every executable defined in `dir` and the folders below it.
function(nolvo_add_to_executables dir source)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${source})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    nolvo_add_to_executables(${subdir} ${source})
  endforeach()
endfunction()

# Call once, at the end of the top-level list, when every executable has been defined.
function(nolvo_embed_tsan_suppressions)
  set(supp ${PROJECT_SOURCE_DIR}/scripts/tsan.supp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp})
  file(READ ${supp} text)
  set(delimiter "nolvo_tsan_supp")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${supp} holds \")${delimiter}\"\", which ends the raw string it is embedded as")
  endif()
  set(source ${PROJECT_BINARY_DIR}/tsan_default_suppressions.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"// Generated from scripts/tsan.supp by cmake/tsan_suppressions.cmake; edit that file instead.
extern \"C\" const char* __tsan_default_suppressions() {
  return R\"@delimiter@(@text@)@delimiter@\";
}
")
  nolvo_add_to_executables(${PROJECT_SOURCE_DIR} ${source})
endfunction()
