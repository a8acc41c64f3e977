# Run by the install step: writes the desktop entry with the executable's
# installed path (LORVANE_ENTRY_PROGRAM, relative to the prefix unless
# absolute) from LORVANE_ENTRY_TEMPLATE to LORVANE_ENTRY.
cmake_path(ABSOLUTE_PATH LORVANE_ENTRY_PROGRAM BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE program)
# The path is quoted in the entry; a desktop entry's quoting would need these
# characters escaped twice over.
if(program MATCHES "[\"`$\\]")
  message(FATAL_ERROR "The desktop entry cannot name a program whose path holds a quote, \"$\" or a backslash: ${program}")
endif()
set(LORVANE_EXEC "\"${program}\"")
configure_file("${LORVANE_ENTRY_TEMPLATE}" "${LORVANE_ENTRY}" @ONLY)
