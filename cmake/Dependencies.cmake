# Third-party libraries, all from Debian 12 packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
if(KESTROVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTROVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(CURL 7.85 REQUIRED)
# The image decoders and the PNG encoder of the conversation's attachments.
pkg_check_modules(KESTROVA_IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng libturbojpeg libwebp)
# The setup program's command line.
find_package(CLI11 2.1 REQUIRED CONFIG)
