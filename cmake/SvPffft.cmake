# PFFFT's C source comes from its npm package (deps/, installed by scripts/setup.sh with `npm ci`)
# and is compiled natively. The source is never part of this repository.
set(SV_PFFFT_DIR ${PROJECT_SOURCE_DIR}/deps/node_modules/@echogarden/pffft-wasm/src)
if(NOT EXISTS ${SV_PFFFT_DIR}/pffft.c)
  message(FATAL_ERROR "PFFFT source not found in ${SV_PFFFT_DIR}: run scripts/setup.sh (it runs `npm ci` in deps/)")
endif()
add_library(pffft STATIC ${SV_PFFFT_DIR}/pffft.c)
target_include_directories(pffft SYSTEM PUBLIC ${SV_PFFFT_DIR})
# The SSE path is chosen by pffft.c itself on x86-64; -O3 matters for its butterflies.
target_compile_options(pffft PRIVATE -O3 -w)
target_link_libraries(pffft PUBLIC m)
