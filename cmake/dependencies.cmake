# Every outside library, imported once as a target that the folders link.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(HALVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(PNG REQUIRED)

# Standalone Asio is header-only.
add_library(halvane-asio INTERFACE)
target_link_libraries(halvane-asio INTERFACE Threads::Threads)

# cpp-httplib serves the fake peers in tests. Debian ships it compiled (the
# header only declares), built with OpenSSL, zlib and Brotli: its flags must
# match or the classes' layouts differ, so take them from pkg-config.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(halvane-httplib INTERFACE)
target_link_libraries(halvane-httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)

include(onnxruntime)
