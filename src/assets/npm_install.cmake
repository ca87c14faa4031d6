# Installs the web interface's npm packages from the committed lock file when they are missing or were installed
# from another lock. Runs on every build (it only hashes one file when nothing is to do) and rewrites STAMP only
# when the lock changed, so that the interface is rebuilt only then.
#
#   cmake -DNPM=<npm> -DFRONTEND_DIR=<frontend/> [-DSTAMP=<file>] -P npm_install.cmake
cmake_minimum_required(VERSION 3.25)

set(lock_file "${FRONTEND_DIR}/package-lock.json")
if(NOT EXISTS "${lock_file}")
  message(FATAL_ERROR "${lock_file} is missing: the web interface installs its packages only from a lock file")
endif()
file(SHA256 "${lock_file}" lock_hash)

set(marker "${FRONTEND_DIR}/node_modules/.nolvo-lock-sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "Installing the web interface's npm packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR} (${rc})")
  endif()
  file(WRITE "${marker}" "${lock_hash}")
endif()

if(DEFINED STAMP)
  set(previous "")
  if(EXISTS "${STAMP}")
    file(READ "${STAMP}" previous)
  endif()
  if(NOT previous STREQUAL lock_hash)
    file(WRITE "${STAMP}" "${lock_hash}")
  endif()
endif()
