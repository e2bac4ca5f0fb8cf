# The Windows programs and their package (included from the top CMakeLists.txt).
#
# quendrile.exe is the windowed program that Explorer, the Start menu and the folder menu start;
# quendrile.com is its console twin, built from the same objects and libraries, for command
# lines: cmd and PowerShell prefer .com to .exe for a bare `quendrile`, wait for it and see its
# output in order and its exit code.
enable_language(RC)

configure_file(${PROJECT_SOURCE_DIR}/src/host/webview2/version.h.in
               ${CMAKE_BINARY_DIR}/generated/quendrile_version.h @ONLY)
set(QD_RC ${PROJECT_SOURCE_DIR}/src/host/webview2/quendrile.rc)
set_property(SOURCE ${QD_RC} APPEND PROPERTY OBJECT_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/host/webview2/quendrile.manifest
             ${PROJECT_SOURCE_DIR}/src/host/webview2/quendrile.ico
             ${CMAKE_BINARY_DIR}/generated/quendrile_version.h)

add_library(qd_main OBJECT src/main.cpp)
target_link_libraries(qd_main PRIVATE qd_app fmt::fmt)
set(QD_PROGRAM_LIBS qd_main qd_app qd_app_launcher qd_commands qd_scan qd_platform fmt::fmt)

add_executable(quendrile WIN32 ${QD_RC})
target_link_libraries(quendrile PRIVATE ${QD_PROGRAM_LIBS})
target_include_directories(quendrile PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(quendrile PRIVATE QD_CONSOLE_TWIN=0)

add_executable(quendrile_console ${QD_RC})
target_link_libraries(quendrile_console PRIVATE ${QD_PROGRAM_LIBS})
target_include_directories(quendrile_console PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(quendrile_console PRIVATE QD_CONSOLE_TWIN=1)
target_link_options(quendrile_console PRIVATE -mconsole)
set_target_properties(quendrile_console PROPERTIES OUTPUT_NAME quendrile SUFFIX .com)

# The web view's loader, loaded at run time from beside the program (tests run from here too).
add_custom_command(TARGET quendrile POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QD_WEBVIEW2_LOADER_DLL} ${CMAKE_BINARY_DIR}/)

# The folder users get: both programs, the loader and the user's README. `stage` lays it out
# from this build for the installer's tests; `dist` is what `make windows` ships, and only an
# optimised build makes one (the sanitized test build stops developers' keys from reaching users
# by refusing).
set(QD_STAGE ${CMAKE_BINARY_DIR}/stage/Quendrile)
add_custom_target(stage
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/stage
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QD_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quendrile> $<TARGET_FILE:quendrile_console> ${QD_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${QD_WEBVIEW2_LOADER_DLL} ${QD_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/installer/README.txt ${QD_STAGE}/README.txt
  DEPENDS quendrile quendrile_console
  COMMENT "The Windows folder of this build in ${QD_STAGE}"
  VERBATIM)

set(QD_DIST ${CMAKE_BINARY_DIR}/dist/Quendrile)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # The symbols go to a file of their own kept in the build folder (for reading a user's crash
  # address later); the shipped programs carry only a link to it.
  set(QD_SPLIT_COMMANDS)
  foreach(program quendrile quendrile_console)
    list(APPEND QD_SPLIT_COMMANDS
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${program}> $<TARGET_FILE:${program}>.debug
      COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${program}>
              ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${program}>.debug
              $<TARGET_FILE:${program}> ${QD_DIST}/$<TARGET_FILE_NAME:${program}>)
  endforeach()
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/dist
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QD_DIST}
    ${QD_SPLIT_COMMANDS}
    COMMAND ${CMAKE_COMMAND} -E copy ${QD_WEBVIEW2_LOADER_DLL} ${QD_DIST}/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/installer/README.txt ${QD_DIST}/README.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/dist zip -q -r Quendrile-${PROJECT_VERSION}-windows-x64.zip Quendrile
    DEPENDS quendrile quendrile_console
    COMMENT "Windows folder and zip in ${CMAKE_BINARY_DIR}/dist (symbols in $<TARGET_FILE_DIR:quendrile>/*.debug)"
    VERBATIM)
  # The per-user installer of that folder, beside the zip.
  add_custom_target(installer
    COMMAND makensis -V2 -DDIST=${QD_DIST} -DVERSION=${PROJECT_VERSION}
            -DOUTFILE=${CMAKE_BINARY_DIR}/dist/Quendrile-${PROJECT_VERSION}-setup.exe
            ${PROJECT_SOURCE_DIR}/installer/quendrile.nsi
    DEPENDS dist
    COMMENT "Installer in ${CMAKE_BINARY_DIR}/dist"
    VERBATIM)
else()
  foreach(refused dist installer)
    add_custom_target(${refused}
      COMMAND ${CMAKE_COMMAND} -E echo "This is the ${CMAKE_BUILD_TYPE} test build; `make windows` packages the windows-release build."
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endforeach()
endif()
