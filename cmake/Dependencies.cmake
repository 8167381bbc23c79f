find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# libmicrohttpd does TLS with GnuTLS; the HTTPS server asks GnuTLS directly to
# require and verify client certificates.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
if(SORVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(SORVIK_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)
endif()

include(GoogleTest)
# A GoogleTest executable of ours, registered with ctest test by test.
function(sorvik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE sorvik_options GTest::gmock GTest::gtest GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ENVIRONMENT "${T_ENV}")
endfunction()
