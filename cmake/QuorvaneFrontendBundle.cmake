# Builds the front end with Vite into the build tree and packs it, Brotli-compressed,
# into the static library quorvane_bundle that the desktop shell and the browser bridge
# serve from memory.
#
# Settings:
#   QUORVANE_FRONTEND_DIST  an already built front end to pack instead of running Vite
#   QUORVANE_IMAGE_CDN      image CDN origin allowed by the pages' content-security policy
#   QUORVANE_DEFAULT_SERVER the default discovery server, handed to the front-end build

set(QUORVANE_FRONTEND_DIST "" CACHE PATH "Prebuilt front-end directory to embed (empty: build frontend/ with Vite)")
set(QUORVANE_IMAGE_CDN "" CACHE STRING "Image CDN origin allowed for images and requests, e.g. https://cdn.example")

# The discovery server's HTTP origin (ws://h:p -> http://h:p), which the pages may fetch.
function(quorvane_health_origin server out_var)
  string(REGEX REPLACE "^ws:" "http:" origin "${server}")
  string(REGEX REPLACE "^wss:" "https:" origin "${origin}")
  string(REGEX MATCH "^https?://[^/]+" origin "${origin}")
  set(${out_var} "${origin}" PARENT_SCOPE)
endfunction()

# quorvane_add_bundle(TARGET_NAME PACK_TOOL_TARGET SOURCES...)
function(quorvane_add_bundle target pack_tool)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/bundle_files.cpp")
  if(QUORVANE_FRONTEND_DIST)
    set(dist "${QUORVANE_FRONTEND_DIST}")
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
    set(dist_deps ${dist_files})
  else()
    # The Node that scripts/setup.sh fetched into .tools/node when the machine's is too
    # old comes first, and its folder leads PATH while Vite runs (its tools start `node`).
    set(node_prefix_bin "${PROJECT_SOURCE_DIR}/.tools/node/bin")
    find_program(NPM_PROGRAM npm HINTS "${node_prefix_bin}" NO_CACHE REQUIRED)
    find_program(NPX_PROGRAM npx HINTS "${node_prefix_bin}" NO_CACHE REQUIRED)
    get_filename_component(node_bin_dir "${NPX_PROGRAM}" DIRECTORY)
    set(frontend "${PROJECT_SOURCE_DIR}/frontend")
    set(dist "${CMAKE_BINARY_DIR}/frontend-dist")
    set(stamp "${CMAKE_BINARY_DIR}/frontend-dist.stamp")
    file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
      "${frontend}/src/*" "${frontend}/public/*")
    list(FILTER frontend_sources EXCLUDE REGEX "\\.test\\.tsx?$")
    # Install the locked dependencies only when they are missing, then build without the
    # type check (the front end's own tests run that) into our build tree.
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -E env --modify "PATH=path_list_prepend:${node_bin_dir}"
        sh -c "test -d node_modules || ${NPM_PROGRAM} ci --no-audit --no-fund"
      COMMAND ${CMAKE_COMMAND} -E env --modify "PATH=path_list_prepend:${node_bin_dir}"
        "VITE_QUORVANE_DEFAULT_SERVER=${QUORVANE_DEFAULT_SERVER}"
        "VITE_QUORVANE_IMAGE_CDN=${QUORVANE_IMAGE_CDN}"
        ${NPX_PROGRAM} --no-install vite build --logLevel warn --outDir "${dist}" --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS ${frontend_sources} "${frontend}/index.html" "${frontend}/package.json"
              "${frontend}/package-lock.json" "${frontend}/vite.config.ts"
      WORKING_DIRECTORY "${frontend}"
      COMMENT "Building the front end with Vite"
      VERBATIM)
    set(dist_deps "${stamp}")
  endif()

  add_custom_command(
    OUTPUT "${generated}"
    COMMAND ${pack_tool} "${dist}" "${generated}"
    DEPENDS ${pack_tool} ${dist_deps}
    COMMENT "Packing the front-end bundle"
    VERBATIM)

  quorvane_health_origin("${QUORVANE_DEFAULT_SERVER}" health_origin)
  add_library(${target} STATIC ${ARGN} "${generated}")
  target_compile_definitions(${target} PRIVATE
    QUORVANE_IMAGE_CDN="${QUORVANE_IMAGE_CDN}"
    QUORVANE_DISCOVERY_HEALTH_ORIGIN="${health_origin}")
endfunction()
