# Turns the built web interface (DIST_DIR) into an assembler file that pulls every file in with .incbin and a
# header with the constant table of paths, content types and sizes. The assembler file is rewritten on every run
# so that it is assembled again whenever the interface was rebuilt, even when the file names stayed the same.
#
#   cmake -DDIST_DIR=<dist/> -DOUT_ASM=<file.s> -DOUT_HEADER=<file.h> -P embed_files.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "The web interface build left no index.html in ${DIST_DIR}")
endif()

file(GLOB_RECURSE files RELATIVE "${DIST_DIR}" LIST_DIRECTORIES false "${DIST_DIR}/*")
list(SORT files)

set(asm "# Generated from ${DIST_DIR}; do not edit.\n")
set(declarations "")
set(entries "")
set(index 0)
foreach(relative IN LISTS files)
  if(NOT relative MATCHES "^[A-Za-z0-9_./@+-]+$")
    message(FATAL_ERROR "Embedded file name with unexpected characters: ${relative}")
  endif()
  set(absolute "${DIST_DIR}/${relative}")
  file(SIZE "${absolute}" size)
  file(SHA256 "${absolute}" hash)
  string(REPLACE "\\" "\\\\" quoted "${absolute}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(symbol "nolvo_asset_${index}")
  string(APPEND asm
    "# /${relative} sha256 ${hash}\n"
    "  .section .rodata.nolvo_assets,\"a\",@progbits\n"
    "  .balign 16\n"
    "  .globl ${symbol}\n"
    "  .hidden ${symbol}\n"
    "  .type ${symbol}, @object\n"
    "${symbol}:\n"
    "  .incbin \"${quoted}\"\n"
    "  .byte 0\n"
    "  .size ${symbol}, . - ${symbol}\n")
  string(APPEND declarations "extern const char ${symbol}[];\n")
  string(APPEND entries "    {\"/${relative}\", ContentTypeFor(\"/${relative}\"), {${symbol}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")

set(header "// Generated from ${DIST_DIR}; do not edit.
#pragma once

#include <array>

#include \"assets/embedded_files.h\"

extern \"C\" {
${declarations}}

namespace nolvo::assets::detail {

// Sorted by path: FindEmbeddedFile searches it by halves.
inline constexpr std::array<EmbeddedFile, ${index}> kEmbeddedFiles{{
${entries}}};

}  // namespace nolvo::assets::detail
")

file(WRITE "${OUT_ASM}" "${asm}")
# The header changes only with the set of files or their sizes; leaving it alone otherwise spares a recompile.
set(previous "")
if(EXISTS "${OUT_HEADER}")
  file(READ "${OUT_HEADER}" previous)
endif()
if(NOT previous STREQUAL header)
  file(WRITE "${OUT_HEADER}" "${header}")
endif()
