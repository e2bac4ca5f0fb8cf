# The Windows side of the native tests (included from tests/native/CMakeLists.txt).

# Hosts: the test page is compressed at run time; the browser-mode tests speak real HTTP over
# Winsock (cpp-httplib's single header from Debian's source package as the client).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(qd_test_support PUBLIC qd_host_assets PkgConfig::BROTLIENC)
# The JSON library's headers come from the cross build's include folder, not the system's.
find_package(nlohmann_json REQUIRED)
target_link_libraries(qd_test_support PUBLIC nlohmann_json::nlohmann_json)
target_link_libraries(words_test PRIVATE nlohmann_json::nlohmann_json)
target_link_libraries(http_host_test PRIVATE qd_host_http PkgConfig::HTTPLIB)

# Wine's prefix, where the tests that need files made from the Linux side find them.
set(QD_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QD_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)

# A folder link made with `ln -s` inside the prefix's drive, for the listing tests.
add_test(NAME windows_link_fixture COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/platform/win32/link_fixture.sh ${QD_WINE_PREFIX})
set_tests_properties(windows_link_fixture PROPERTIES FIXTURES_SETUP windows_links)
gtest_discover_tests(listing_test DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST TEST_PREFIX "links:"
                     TEST_FILTER "WindowsWalkLinks.*"
                     PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED windows_links
                                ENVIRONMENT "QD_LINK_FIXTURE=C:\\\\qd-link-fixture")

# quendrile.exe --scan against the Linux program on the same folder.
set(QD_LINUX_BINARY "" CACHE FILEPATH "The Linux quendrile to compare the Windows scan with")
add_test(NAME windows_scan_matches_linux
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/app/win32/scan_compare_test.sh ${QD_WINE_RUN} ${QD_WINE_PREFIX}
                 $<TARGET_FILE:quendrile> ${QD_LINUX_BINARY})
set_tests_properties(windows_scan_matches_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)

# quendrile.exe --scan of an NTFS volume image against the Linux program on the same image.
add_test(NAME windows_ntfs_image_scan
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/app/win32/ntfs_image_scan_test.sh ${QD_WINE_RUN} ${QD_WINE_PREFIX}
                 $<TARGET_FILE:quendrile> ${QD_LINUX_BINARY})
set_tests_properties(windows_ntfs_image_scan PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)

# The program's command line and browser mode, run as a user would.
add_test(NAME windows_command_line
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/app/win32/cli_test.sh ${QD_WINE_RUN} ${QD_WINE_PREFIX} $<TARGET_FILE:quendrile>
                 $<TARGET_FILE:quendrile_console>)
set_tests_properties(windows_command_line PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# Start-up's hooks, and browser mode with a real scan behind it.
target_link_libraries(app_test PRIVATE qd_app qd_app_launcher qd_host_http PkgConfig::HTTPLIB)

# The desktop window's message protocol, and browser mode standing in for the window.
target_link_libraries(webview2_bridge_test PRIVATE qd_app qd_app_launcher qd_host_webview2_bridge
                      nlohmann_json::nlohmann_json)
target_link_libraries(browser_fallback_test PRIVATE qd_app qd_app_launcher qd_host_http PkgConfig::HTTPLIB)

# Under Wine as a user meets them: the page driven by Chromium against quendrile.exe in the
# browser it falls back to (Wine has no web view runtime), and the installer's round trip on the
# folder `stage` lays out (make test-windows builds it first).
add_test(NAME wine_page_e2e
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/e2e_wine.sh $<TARGET_FILE:quendrile>
                 ${CMAKE_BINARY_DIR}/e2e-screenshots)
set_tests_properties(wine_page_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
add_test(NAME installer_round_trip
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/installer_test.sh ${CMAKE_BINARY_DIR}/stage/Quendrile
                 ${CMAKE_BINARY_DIR}/installer-test)
set_tests_properties(installer_round_trip PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)

# What the loader and Explorer read from both programs: subsystem, manifest, version block.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME windows_program_resources
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/pe_check.py ${PROJECT_VERSION}
                 $<TARGET_FILE:quendrile> $<TARGET_FILE:quendrile_console>)

# The dialog of a start without the web view runtime, pressed as a user would.
add_executable(dialog_click ${CMAKE_CURRENT_LIST_DIR}/platform/win32/dialog_click.cpp)
add_test(NAME windows_runtime_dialog
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/runtime_dialog_test.sh $<TARGET_FILE:quendrile>
                 $<TARGET_FILE:dialog_click>)
set_tests_properties(windows_runtime_dialog PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE
                     ENVIRONMENT "WINEPREFIX=${QD_WINE_PREFIX}")
