# The fully static build (LUMENO_STATIC): Debian's static archives for everything it packages as
# .a, plus the libcurl and simdjson that scripts/build-static-deps builds from Debian's sources.
#
# Debian's CMake packages of gRPC, protobuf and abseil name their .so files; the targets linked
# into a static executable are switched to the .a beside each one, in CMake's own link order.

set(_lumeno_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

function(_lumeno_static_archive var name)
  find_library(${var} NAMES lib${name}.a PATHS ${_lumeno_libdir} NO_DEFAULT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "static build: lib${name}.a not found in ${_lumeno_libdir}")
  endif()
endfunction()

foreach(dep curl/lib/libcurl.a curl/include/curl/curl.h simdjson/simdjson.cpp)
  if(NOT EXISTS ${LUMENO_THIRD_PARTY}/${dep})
    message(FATAL_ERROR "static build: ${LUMENO_THIRD_PARTY}/${dep} is missing; "
                        "run scripts/build-static-deps first")
  endif()
endforeach()

_lumeno_static_archive(LUMENO_CARES_A cares)
_lumeno_static_archive(LUMENO_SSL_A ssl)
_lumeno_static_archive(LUMENO_CRYPTO_A crypto)
_lumeno_static_archive(LUMENO_Z_A z)
_lumeno_static_archive(LUMENO_ICUUC_A icuuc)

# libcurl: HTTP and HTTPS over OpenSSL, names resolved by c-ares (never glibc's NSS, which a
# static executable cannot load).
add_library(lumeno_static_curl STATIC IMPORTED)
set_target_properties(lumeno_static_curl PROPERTIES
  IMPORTED_LOCATION ${LUMENO_THIRD_PARTY}/curl/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${LUMENO_THIRD_PARTY}/curl/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${LUMENO_CARES_A};${LUMENO_SSL_A};${LUMENO_CRYPTO_A};${LUMENO_Z_A};dl;Threads::Threads")
add_library(lumeno::curl ALIAS lumeno_static_curl)
# c-ares for the client's own look-ups (src/host/resolver.h): the archive libcurl uses too.
add_library(lumeno_static_cares STATIC IMPORTED)
set_target_properties(lumeno_static_cares PROPERTIES
  IMPORTED_LOCATION ${LUMENO_CARES_A}
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)
add_library(lumeno::cares ALIAS lumeno_static_cares)

# jemalloc: Debian's static archive; for a cross build, the one scripts/build-static-deps unpacked
# from the target's package, which cannot be installed beside the host's.
if(LUMENO_JEMALLOC)
  if(CMAKE_CROSSCOMPILING)
    set(LUMENO_JEMALLOC_A ${LUMENO_THIRD_PARTY}/jemalloc/lib/libjemalloc.a)
    if(NOT EXISTS ${LUMENO_JEMALLOC_A})
      message(FATAL_ERROR "static build: ${LUMENO_JEMALLOC_A} is missing; "
                          "run scripts/build-static-deps --arm64 first")
    endif()
  else()
    _lumeno_static_archive(LUMENO_JEMALLOC_A jemalloc)
  endif()
  add_library(lumeno_static_jemalloc STATIC IMPORTED)
  set_target_properties(lumeno_static_jemalloc PROPERTIES
    IMPORTED_LOCATION ${LUMENO_JEMALLOC_A}
    INTERFACE_LINK_LIBRARIES "m;dl;Threads::Threads")
  add_library(lumeno::jemalloc ALIAS lumeno_static_jemalloc)
endif()

# ICU: u_tolower and u_charType read tables compiled into libicuuc; no data library is needed.
add_library(lumeno_static_icu STATIC IMPORTED)
set_target_properties(lumeno_static_icu PROPERTIES
  IMPORTED_LOCATION ${LUMENO_ICUUC_A}
  INTERFACE_LINK_LIBRARIES "dl;Threads::Threads")
add_library(lumeno::icu ALIAS lumeno_static_icu)

# simdjson: its single-file amalgamation, against the packaged header of the same version.
add_library(lumeno_static_simdjson STATIC ${LUMENO_THIRD_PARTY}/simdjson/simdjson.cpp)
target_compile_options(lumeno_static_simdjson PRIVATE -w)
add_library(lumeno::simdjson ALIAS lumeno_static_simdjson)

# Walks `target`'s link interface and switches every imported .so to its .a.
function(_lumeno_use_archives target)
  get_property(seen GLOBAL PROPERTY LUMENO_STATIC_SEEN)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMENO_STATIC_SEEN ${target})
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_NOCONFIG
                 IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
      get_target_property(location ${target} ${prop})
      if(location MATCHES "\\.so(\\.[0-9]+)*$")
        string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" archive "${location}")
        if(NOT EXISTS ${archive})
          message(FATAL_ERROR "static build: ${target} has no static archive (${archive})")
        endif()
        set_target_properties(${target} PROPERTIES ${prop} ${archive})
      endif()
    endforeach()
    set(props INTERFACE_LINK_LIBRARIES)
  else()
    set(props LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(prop ${props})
    get_target_property(deps ${target} ${prop})
    if(NOT deps)
      continue()
    endif()
    set(rewritten)
    foreach(dep ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${dep}")
      if(TARGET ${name})
        get_target_property(aliased ${name} ALIASED_TARGET)
        if(aliased)
          _lumeno_use_archives(${aliased})
        else()
          _lumeno_use_archives(${name})
        endif()
      elseif(name MATCHES "\\.so(\\.[0-9]+)*$")
        string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" archive "${name}")
        if(NOT EXISTS ${archive})
          message(FATAL_ERROR "static build: ${name} has no static archive")
        endif()
        string(REPLACE "${name}" "${archive}" dep "${dep}")
      endif()
      list(APPEND rewritten "${dep}")
    endforeach()
    set_target_properties(${target} PROPERTIES ${prop} "${rewritten}")
  endforeach()
endfunction()

# Makes `target` one fully static executable: glibc and libstdc++ included, unused sections
# dropped.
#
# The image starts one page above the usual 4 MiB. Kernels that keep executables in the page
# cache as 2 MiB folios map such a folio whole into every process whose segment addresses are
# congruent with their file offsets modulo 2 MiB, as they are at the usual base; a start-up that
# touches a few functions in each folio then counts nearly the whole executable as resident
# (11.0 MB idle against 6.6 MB, measured). Off by one page, the kernel maps what is touched, with
# its usual fault-around. The page is the target's largest: 64 KiB on aarch64, whose kernels may
# use 64 KiB pages (the linker keeps 4 MiB for anything less aligned), 4 KiB on x86-64.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_lumeno_text_segment 0x410000)
else()
  set(_lumeno_text_segment 0x401000)
endif()

# glibc goes into the executable. A cross compiler links by default the copy of the target's C
# library that Debian's cross toolchain brings (libc6-dev-<arch>-cross, as of the suite's first
# release); -B takes crt*.o and libc.a from the target's own libc6-dev instead, with the suite's
# stable and security updates, as a native build does.
set(_lumeno_libc_options)
if(CMAKE_CROSSCOMPILING)
  _lumeno_static_archive(LUMENO_LIBC_A c)
  set(_lumeno_libc_options -B${_lumeno_libdir}/)
endif()

function(lumeno_link_fully_static target)
  _lumeno_use_archives(${target})
  # The link map names every archive member the executable holds: the notices of the libraries
  # it carries are written from it (scripts/third-party-notices).
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections
                      -Wl,-Ttext-segment=${_lumeno_text_segment} ${_lumeno_libc_options}
                      -Wl,-Map=$<TARGET_FILE:${target}>.map)
endfunction()
