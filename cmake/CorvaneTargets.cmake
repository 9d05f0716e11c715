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

# corvane_embed_dashboard(<object library>)
# Assembles the agent's dashboard into read-only data: every page file under
# resources/dashboard (served as /assets/<path>, index.html also as / and
# /index.html), uPlot's script and style sheet as /assets/vendor/..., and the
# logo as /assets/logo.png and /favicon.ico. Beside the files the object holds
# a table of {URL path, size, begin, end} that src/monitor/web/page_assets.cpp
# searches. The object is rebuilt whenever one of the files changes.
function(corvane_embed_dashboard name)
  set(page_dir "${PROJECT_SOURCE_DIR}/resources/dashboard")
  set(uplot_dir "${page_dir}/vendor/node_modules/uplot/dist")
  foreach(file uPlot.iife.min.js uPlot.min.css)
    if(NOT EXISTS "${uplot_dir}/${file}")
      message(FATAL_ERROR "${uplot_dir}/${file} is missing: run scripts/setup.sh "
                          "(it runs npm ci in resources/dashboard/vendor)")
    endif()
  endforeach()

  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS RELATIVE "${page_dir}"
       "${page_dir}/*.html" "${page_dir}/*.css" "${page_dir}/*.js" "${page_dir}/*.svg" "${page_dir}/*.png")
  list(FILTER page_files EXCLUDE REGEX "^vendor/")
  list(SORT page_files)
  set(urls "")
  set(files "")
  foreach(file IN LISTS page_files)
    if(file STREQUAL "index.html")
      list(APPEND urls "/" "/index.html")
      list(APPEND files "${page_dir}/index.html" "${page_dir}/index.html")
    else()
      list(APPEND urls "/assets/${file}")
      list(APPEND files "${page_dir}/${file}")
    endif()
  endforeach()
  list(APPEND urls /assets/vendor/uPlot.iife.min.js /assets/vendor/uPlot.min.css /assets/logo.png /favicon.ico)
  list(APPEND files "${uplot_dir}/uPlot.iife.min.js" "${uplot_dir}/uPlot.min.css"
                    "${PROJECT_SOURCE_DIR}/resources/logo.png" "${PROJECT_SOURCE_DIR}/resources/logo.png")

  # One blob per distinct file; URLs that share a file share its blob.
  set(blobs "")
  set(table "")
  set(names "")
  set(distinct "")
  list(LENGTH urls count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET urls ${i} url)
    list(GET files ${i} file)
    list(FIND distinct "${file}" blob)
    if(blob EQUAL -1)
      list(LENGTH distinct blob)
      list(APPEND distinct "${file}")
      string(APPEND blobs "    .balign 16\n.Lblob${blob}:\n    .incbin \"${file}\"\n.Lblob${blob}_end:\n\n")
    endif()
    string(APPEND names ".Lurl${i}:\n    .ascii \"${url}\"\n.Lurl${i}_end:\n")
    string(APPEND table "    .quad .Lurl${i}, .Lurl${i}_end - .Lurl${i}, .Lblob${blob}, .Lblob${blob}_end\n")
  endforeach()
  set(CORVANE_PAGE_BLOBS "${blobs}")
  set(CORVANE_PAGE_NAMES "${names}")
  set(CORVANE_PAGE_TABLE "${table}")

  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.S")
  configure_file("${PROJECT_SOURCE_DIR}/src/monitor/web/embed_page.S.in" "${source}" @ONLY)
  add_library(${name} OBJECT "${source}")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${distinct}")
endfunction()
