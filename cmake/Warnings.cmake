# One place for the warning and sanitizer flags of every target of ours.
add_library(sorvik_options INTERFACE)
target_compile_options(sorvik_options INTERFACE -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Woverloaded-virtual -Wno-unused-parameter
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # GCC 12 at -O3 reports overlapping copies inside std::string assignments
  # that cannot happen (a known false positive of that release).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-restrict>)
if(SORVIK_WERROR)
  target_compile_options(sorvik_options INTERFACE -Werror)
endif()
target_include_directories(sorvik_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(SORVIK_SANITIZE)
  string(REPLACE "," ";" _san_list "${SORVIK_SANITIZE}")
  foreach(_s IN LISTS _san_list)
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "Unknown sanitizer '${_s}' (address, undefined or thread)")
    endif()
  endforeach()
  set(_san_flags -fsanitize=${SORVIK_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  # The sanitizers' instrumentation makes GCC's flow analysis report
  # uninitialised values inside the standard library (std::regex, std::function)
  # that are not there; the sanitizer itself is the better judge at run time.
  target_compile_options(sorvik_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(${_san_flags})
endif()

# The distribution's hardening, for every program as for the package: C
# library calls checked against their buffers' sizes, a stack protector,
# relocations made read-only and resolved at start (relro, bind-now), and
# position-independent executables. The checked calls need the optimiser:
# builds without it, and the sanitizers' (which check the same calls their
# own way), go without them.
option(SORVIK_HARDEN "Build with hardening flags (fortify, stack protector, relro, bind-now, PIE)" ON)
if(SORVIK_HARDEN)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  # Decided here, not in the expression: a list of sanitizers ("address,undefined")
  # is no single value a generator expression could test.
  if(SORVIK_SANITIZE)
    set(_sorvik_fortify 0)
  else()
    set(_sorvik_fortify $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  endif()
  target_compile_options(sorvik_options INTERFACE -fstack-protector-strong -Wformat -Werror=format-security
    $<${_sorvik_fortify}:-U_FORTIFY_SOURCE> $<${_sorvik_fortify}:-D_FORTIFY_SOURCE=2>)
  target_link_options(sorvik_options INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
