# Helpers shared by the installer, the agent and the tests.

# Links a shipped executable the way users get it: fully static unless
# sanitizers are on (their runtimes cannot be linked statically), and
# stripped in release builds.
function(corvane_ship_executable target)
  if(CORVANE_STATIC AND NOT CORVANE_SANITIZE)
    target_link_options(${target} PRIVATE -static)
  endif()
  target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()

# corvane_embed_resources(<object library> PAYLOAD <file> [DEPENDS <targets>...])
# Assembles the installer's resources (logo, page template, payload tree) into
# read-only data of an object library. The object is rebuilt whenever one of
# the files changes.
function(corvane_embed_resources name)
  cmake_parse_arguments(ARG "" "PAYLOAD" "DEPENDS" ${ARGN})
  set(CORVANE_EMBED_LOGO "${PROJECT_SOURCE_DIR}/resources/logo.png")
  set(CORVANE_EMBED_TEMPLATE "${PROJECT_SOURCE_DIR}/resources/installer_page.html")
  set(CORVANE_EMBED_GITKEEP "${PROJECT_SOURCE_DIR}/resources/payload/.gitkeep")
  set(CORVANE_EMBED_PAYLOAD "${ARG_PAYLOAD}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.S")
  configure_file("${PROJECT_SOURCE_DIR}/src/installer/embed_resources.S.in" "${source}" @ONLY)
  add_library(${name} OBJECT "${source}")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS
    "${CORVANE_EMBED_LOGO};${CORVANE_EMBED_TEMPLATE};${CORVANE_EMBED_GITKEEP};${CORVANE_EMBED_PAYLOAD}")
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()

# corvane_add_installer(<target> PAYLOAD <file> [DEPENDS <targets>...] [OUTPUT_DIRECTORY <dir>])
# An installer executable carrying <file> as its monitor payload.
function(corvane_add_installer target)
  cmake_parse_arguments(ARG "" "PAYLOAD;OUTPUT_DIRECTORY" "DEPENDS" ${ARGN})
  corvane_embed_resources(${target}_resources PAYLOAD "${ARG_PAYLOAD}" DEPENDS ${ARG_DEPENDS})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/installer/main.cpp")
  target_link_libraries(${target} PRIVATE ${target}_resources corvane_installer_core)
  corvane_ship_executable(${target})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
endfunction()
