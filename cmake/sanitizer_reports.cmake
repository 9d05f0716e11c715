# cmake -DREPORTS=<folder> -DACTION=clear|check -P sanitizer_reports.cmake
#
# The sanitizer test presets send every report to files in one folder
# (log_path), so that reports of programs the tests start detached or with
# their output on the null device are not lost. "clear" empties the folder
# before a run (writable by all: some tests run the installer as another
# user); "check" prints every report of the run and fails if there is one.
if(ACTION STREQUAL "clear")
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  file(CHMOD "${REPORTS}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE GROUP_EXECUTE
       WORLD_READ WORLD_WRITE WORLD_EXECUTE)
elseif(ACTION STREQUAL "check")
  file(GLOB reports "${REPORTS}/*")
  foreach(report IN LISTS reports)
    file(READ "${report}" text)
    message("${report}:\n${text}")
  endforeach()
  list(LENGTH reports count)
  if(count GREATER 0)
    message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORTS}")
  endif()
else()
  message(FATAL_ERROR "ACTION must be clear or check")
endif()
