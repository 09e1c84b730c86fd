# Third-party libraries as interface targets:
#   dc::rapidjson  dc::spdlog (header-only, with fmt header-only)  dc::tinyxml2
#   dc::openssl_headers (native only: OpenSSL's headers and dlopen; the HTTP client loads
#   libssl itself at its first https request)  dc::gtest (with main)  dc::benchmark (native only)
#   dc::re (static, built by ./dev deps for each target, with OpenSSL: the system's natively,
#   a static one of our own for Windows), dc::portaudio (static, built by ./dev deps)
# Everything comes from Debian packages (binary or source); nothing third-party lives in this tree.

# dc_tinyxml2_source(<var>): the folder of tinyxml2.cpp in the unpacked Debian source of
# tinyxml2, or "" when there is none. DC_TINYXML2_SOURCE_DIR names it when set; otherwise
# it is the tinyxml2-* folder under <build dir>/_src, where ./dev puts it (the Windows
# builds compile it; the fuzz build instruments it).
set(DC_TINYXML2_SOURCE_DIR "" CACHE PATH "Unpacked tinyxml2 source (default: <build dir>/_src/tinyxml2-*)")
function(dc_tinyxml2_source var)
  if(DC_TINYXML2_SOURCE_DIR)
    set(found ${DC_TINYXML2_SOURCE_DIR}/tinyxml2.cpp)
    if(NOT EXISTS ${found})
      message(FATAL_ERROR "DC_TINYXML2_SOURCE_DIR=${DC_TINYXML2_SOURCE_DIR} holds no tinyxml2.cpp")
    endif()
  else()
    file(GLOB found ${CMAKE_BINARY_DIR}/_src/tinyxml2-*/tinyxml2.cpp)
  endif()
  if(found)
    list(GET found 0 found)
    get_filename_component(found ${found} DIRECTORY)
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

add_library(dc_rapidjson INTERFACE)
add_library(dc::rapidjson ALIAS dc_rapidjson)
add_library(dc_spdlog INTERFACE)
add_library(dc::spdlog ALIAS dc_spdlog)
target_compile_definitions(dc_spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)

if(WIN32)
  # Header-only libraries reach the cross build through symlinks, never -I/usr/include.
  set(DC_TP_INCLUDE ${CMAKE_BINARY_DIR}/_thirdparty/include)
  file(MAKE_DIRECTORY ${DC_TP_INCLUDE})
  foreach(h rapidjson spdlog fmt)
    if(NOT EXISTS ${DC_TP_INCLUDE}/${h})
      file(CREATE_LINK /usr/include/${h} ${DC_TP_INCLUDE}/${h} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(dc_rapidjson SYSTEM INTERFACE ${DC_TP_INCLUDE})
  target_include_directories(dc_spdlog SYSTEM INTERFACE ${DC_TP_INCLUDE})
  # spdlog's file names in UTF-16, for the wide file calls (durezoviz/Logger.cpp).
  target_compile_definitions(dc_spdlog INTERFACE SPDLOG_WCHAR_FILENAMES)

  # tinyxml2 from its Debian source package, unpacked by ./dev deps (build/<preset>/_src).
  dc_tinyxml2_source(DC_TINYXML2_DIR)
  if(NOT DC_TINYXML2_DIR)
    message(FATAL_ERROR "tinyxml2 source not found under ${CMAKE_BINARY_DIR}/_src: run ./dev deps")
  endif()
  add_library(dc_tinyxml2 STATIC ${DC_TINYXML2_DIR}/tinyxml2.cpp)
  target_include_directories(dc_tinyxml2 SYSTEM PUBLIC ${DC_TINYXML2_DIR})
  target_compile_options(dc_tinyxml2 PRIVATE -w)
  add_library(dc::tinyxml2 ALIAS dc_tinyxml2)

  if(DC_BUILD_TESTS)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
    add_library(dc_gtest INTERFACE)
    target_link_libraries(dc_gtest INTERFACE gtest gmock gtest_main)
    add_library(dc::gtest ALIAS dc_gtest)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
  add_library(dc::tinyxml2 ALIAS PkgConfig::TINYXML2)
  find_package(OpenSSL 3 REQUIRED)
  add_library(dc_openssl_headers INTERFACE)
  target_include_directories(dc_openssl_headers SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(dc_openssl_headers INTERFACE ${CMAKE_DL_LIBS})
  add_library(dc::openssl_headers ALIAS dc_openssl_headers)
  if(DC_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(dc_gtest INTERFACE)
    target_link_libraries(dc_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
    add_library(dc::gtest ALIAS dc_gtest)
  endif()
  if(DC_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# Libraries ./dev builds static per target from Debian source tarballs (kept in a cache per
# user, see tools/dev/thirdparty.sh) and links into
# build/_tp/<triple>/<name>.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(DC_TP_TRIPLE i686-w64-mingw32)
  else()
    set(DC_TP_TRIPLE x86_64-w64-mingw32)
  endif()
else()
  set(DC_TP_TRIPLE x86_64-linux-gnu)
endif()
set(DC_TP_TARGET_DIR ${CMAKE_SOURCE_DIR}/build/_tp/${DC_TP_TRIPLE} CACHE PATH "Libraries built by ./dev deps for this target")

# libre (SIP, SDP, RTP): libre.a, its headers and the defines it was built with. Only the
# defines that shape its headers' types are passed on (WIN32, HAVE_*), to the code that
# links it privately.
set(DC_RE_DIR ${DC_TP_TARGET_DIR}/libre)
if(NOT EXISTS ${DC_RE_DIR}/libre.a)
  message(FATAL_ERROR "libre for ${DC_TP_TRIPLE} not found in ${DC_RE_DIR}: run ./dev deps")
endif()
add_library(dc_re STATIC IMPORTED GLOBAL)
set_target_properties(dc_re PROPERTIES IMPORTED_LOCATION ${DC_RE_DIR}/libre.a)
target_include_directories(dc_re SYSTEM INTERFACE ${DC_RE_DIR}/include)
file(STRINGS ${DC_RE_DIR}/cflags DC_RE_FLAGS)
foreach(flag ${DC_RE_FLAGS})
  if(flag MATCHES "^-D(WIN32|HAVE_[A-Z0-9_]+)$")
    target_compile_definitions(dc_re INTERFACE ${CMAKE_MATCH_1})
  endif()
endforeach()
# libre is built on OpenSSL (TLS transport, SRTP): the system's shared libraries natively,
# static ones of our own for Windows (with the system libraries they need).
if(WIN32)
  set(DC_OPENSSL_DIR ${DC_TP_TARGET_DIR}/openssl)
  if(NOT EXISTS ${DC_OPENSSL_DIR}/lib/libcrypto.a)
    message(FATAL_ERROR "OpenSSL for ${DC_TP_TRIPLE} not found in ${DC_OPENSSL_DIR}: run ./dev deps")
  endif()
  file(STRINGS ${DC_OPENSSL_DIR}/libs DC_OPENSSL_LIBS)
  separate_arguments(DC_OPENSSL_LIBS)
  target_include_directories(dc_re SYSTEM INTERFACE ${DC_OPENSSL_DIR}/include)
  target_link_libraries(dc_re INTERFACE ${DC_OPENSSL_DIR}/lib/libssl.a ${DC_OPENSSL_DIR}/lib/libcrypto.a
    ${DC_OPENSSL_LIBS} ws2_32 iphlpapi bcrypt)
else()
  target_link_libraries(dc_re INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
add_library(dc::re ALIAS dc_re)

# PortAudio (sound devices): the library, its header and the system libraries it needs.
set(DC_PORTAUDIO_DIR ${DC_TP_TARGET_DIR}/portaudio)
if(NOT EXISTS ${DC_PORTAUDIO_DIR}/libportaudio.a OR NOT EXISTS ${DC_PORTAUDIO_DIR}/libs)
  message(FATAL_ERROR "PortAudio for ${DC_TP_TRIPLE} not found in ${DC_PORTAUDIO_DIR}: run ./dev deps")
endif()
file(READ ${DC_PORTAUDIO_DIR}/libs DC_PORTAUDIO_LIBS)
string(STRIP "${DC_PORTAUDIO_LIBS}" DC_PORTAUDIO_LIBS)
separate_arguments(DC_PORTAUDIO_LIBS)
add_library(dc_portaudio STATIC IMPORTED GLOBAL)
set_target_properties(dc_portaudio PROPERTIES IMPORTED_LOCATION ${DC_PORTAUDIO_DIR}/libportaudio.a)
target_include_directories(dc_portaudio SYSTEM INTERFACE ${DC_PORTAUDIO_DIR}/include)
target_link_libraries(dc_portaudio INTERFACE ${DC_PORTAUDIO_LIBS})
add_library(dc::portaudio ALIAS dc_portaudio)
