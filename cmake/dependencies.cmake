# Every outside library, found once. Targets link the imported names below.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(NOT VELMOR_FUZZ)
  find_package(benchmark REQUIRED)
endif()
# libyuv, the colour conversion's SIMD kernels (no pkg-config file in Debian; its shared library).
find_library(YUV_LIBRARY NAMES yuv REQUIRED)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(velmor_libyuv INTERFACE)
target_link_libraries(velmor_libyuv INTERFACE ${YUV_LIBRARY})
target_include_directories(velmor_libyuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Standalone Asio (header only) with C++20 coroutines.
add_library(velmor_asio INTERFACE)
target_compile_definitions(velmor_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velmor_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 only looks for the pre-standard coroutine macro under clang; clang 14 with libstdc++ has the
  # standard <coroutine>, so say so.
  target_compile_definitions(velmor_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# X11: the host's displays, input, cursor and capture, all over XCB (Xlib only where a library needs it).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-xtest xcb-xfixes xcb-shm xcb-damage xcb-xkb xcb-dpms
  xcb-screensaver)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
# Xlib only for the I/O error handler of Qt's own connection (a lost X server must reach the stop path).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XCVT REQUIRED IMPORTED_TARGET libxcvt)
# GNOME on Wayland: the virtual monitor's picture arrives over PipeWire.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
find_package(PNG REQUIRED)
# Qt 6 Widgets, only in apps/host/ui.
find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)

# Router port mapping: NAT-PMP (libnatpmp ships no pkg-config file) and UPnP IGD (miniupnpc).
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
add_library(velmor_natpmp INTERFACE)
target_link_libraries(velmor_natpmp INTERFACE ${NATPMP_LIBRARY})
target_include_directories(velmor_natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})

# HTTPS client of the reach code (libcurl with OpenSSL).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# HTTPS server of the tests' stand-in rendezvous service.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
