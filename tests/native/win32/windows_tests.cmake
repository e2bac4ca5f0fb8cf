# The Windows side of the native tests (included from tests/native/CMakeLists.txt).

# Hosts: the test page is compressed at run time; the browser-mode tests speak real HTTP over
# Winsock (cpp-httplib's single header from Debian's source package as the client).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(qd_test_support PUBLIC qd_host_assets PkgConfig::BROTLIENC)
target_link_libraries(http_host_test PRIVATE qd_host_http PkgConfig::HTTPLIB)
target_link_libraries(app_test PRIVATE qd_lib qd_lib_launcher qd_host_http PkgConfig::HTTPLIB)

# Wine's prefix, where the tests that need files made from the Linux side find them.
set(QD_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QD_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)

# A folder link made with `ln -s` inside the prefix's drive, for the listing tests.
add_test(NAME windows_link_fixture COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/link_fixture.sh ${QD_WINE_PREFIX})
set_tests_properties(windows_link_fixture PROPERTIES FIXTURES_SETUP windows_links)
gtest_discover_tests(listing_test DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST TEST_PREFIX "links:"
                     TEST_FILTER "WindowsWalkLinks.*"
                     PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED windows_links
                                ENVIRONMENT "QD_LINK_FIXTURE=C:\\\\qd-link-fixture")

# quendrile.exe --scan against the Linux program on the same folder.
set(QD_LINUX_BINARY "" CACHE FILEPATH "The Linux quendrile to compare the Windows scan with")
add_test(NAME windows_scan_matches_linux
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scan_compare_test.sh ${QD_WINE_RUN} ${QD_WINE_PREFIX}
                 $<TARGET_FILE:quendrile> ${QD_LINUX_BINARY})
set_tests_properties(windows_scan_matches_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)

# The program's command line and browser mode, run as a user would.
add_test(NAME windows_command_line
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_test.sh ${QD_WINE_RUN} ${QD_WINE_PREFIX} $<TARGET_FILE:quendrile>)
set_tests_properties(windows_command_line PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
