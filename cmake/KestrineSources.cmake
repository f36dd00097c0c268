# The engine's sources, one list per library, for the native build and the web build (web/)
# alike: a new file in one of these folders reaches both.
get_filename_component(KESTRINE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(GLOB KESTRINE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${KESTRINE_SOURCE_ROOT}/platform/*.cpp)
file(GLOB KESTRINE_GIF_SOURCES CONFIGURE_DEPENDS ${KESTRINE_SOURCE_ROOT}/gif/*.cpp)
file(GLOB KESTRINE_CORE_SOURCES CONFIGURE_DEPENDS ${KESTRINE_SOURCE_ROOT}/app/core/*.cpp
     ${KESTRINE_SOURCE_ROOT}/app/core/faithful/*.cpp)

# What the web build leaves out of them: libpng's reader and writer (no libpng there; a stand-in
# keeps the PNG class's shape), the APNG reader built on libpng and the APNG writer (no libdeflate
# there either), and the batch decisions of the programs' front ends.
set(KESTRINE_WEB_LEAVES_OUT ${KESTRINE_SOURCE_ROOT}/platform/png.cpp
                            ${KESTRINE_SOURCE_ROOT}/platform/apng_reader.cpp
                            ${KESTRINE_SOURCE_ROOT}/app/core/apng_encoder.cpp
                            ${KESTRINE_SOURCE_ROOT}/app/core/batch_run.cpp
                            ${KESTRINE_SOURCE_ROOT}/app/core/file_intake.cpp)
# Animated WebP on libwebp, which only the native build links: the web build leaves it out too.
set(KESTRINE_WEBP_SOURCES ${KESTRINE_SOURCE_ROOT}/platform/webp_reader.cpp
                          ${KESTRINE_SOURCE_ROOT}/app/core/webp_encoder.cpp)
list(APPEND KESTRINE_WEB_LEAVES_OUT ${KESTRINE_WEBP_SOURCES})
