# Builds the page (ui/dist) when it is missing or older than its sources, then embeds it.
# Run as `cmake -DUI_DIR=... -DOUT=... -DQD_PLATFORM=... -P build_ui.cmake` at build time.

if(NOT EXISTS "${UI_DIR}/package.json")
  message(FATAL_ERROR "The page sources are missing: ${UI_DIR}/package.json not found.")
endif()

find_program(NPM npm)

# Each platform's page has a folder of its own, so builds for both can live side by side.
if(QD_PLATFORM STREQUAL "linux")
  set(dist_name "dist")
else()
  set(dist_name "dist-${QD_PLATFORM}")
endif()
set(dist "${UI_DIR}/${dist_name}")

# node_modules is stale when the lock file changed after the last install.
set(stamp "${UI_DIR}/node_modules/.package-lock.json")
set(need_install FALSE)
if(NOT EXISTS "${stamp}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${stamp}")
  set(need_install TRUE)
endif()

set(index "${dist}/index.html")
set(need_build FALSE)
if(NOT EXISTS "${index}")
  set(need_build TRUE)
else()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false
       "${UI_DIR}/src/*" "${UI_DIR}/public/*" "${UI_DIR}/index.html" "${UI_DIR}/vite.config.*"
       "${UI_DIR}/package.json")
  foreach(s IN LISTS sources)
    if("${s}" IS_NEWER_THAN "${index}")
      set(need_build TRUE)
      break()
    endif()
  endforeach()
  # The path box's placeholder is chosen when the page is built: rebuild for another platform.
  if(EXISTS "${dist}/.qd-platform")
    file(READ "${dist}/.qd-platform" built_for)
    if(NOT built_for STREQUAL QD_PLATFORM)
      set(need_build TRUE)
    endif()
  endif()
endif()

if(need_build OR need_install)
  if(NOT NPM)
    message(FATAL_ERROR "ui/dist is missing or out of date and npm is not installed; "
                        "run scripts/install-deps.sh, then build again.")
  endif()
  if(need_install)
    message(STATUS "Installing the page's npm packages (npm ci)")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
    endif()
  endif()
  if(need_build OR NOT EXISTS "${index}")
    message(STATUS "Building the page (npm run build, QD_PLATFORM=${QD_PLATFORM})")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env QD_PLATFORM=${QD_PLATFORM} "${NPM}" run build -- --outDir ${dist_name} --emptyOutDir
                    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The page build (npm run build) failed in ${UI_DIR}")
    endif()
    file(WRITE "${dist}/.qd-platform" "${QD_PLATFORM}")
  endif()
endif()

if(NOT EXISTS "${index}")
  message(FATAL_ERROR "ui/dist/index.html is missing after the page build; nothing to embed.")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake")
qd_embed_assets("${dist}" "${OUT}")
