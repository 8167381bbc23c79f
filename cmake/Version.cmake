# The project's one version number, from project(VERSION), as a generated
# header (SorvikVersion.h) for every program that shows it. Link the INTERFACE
# library sorvik_version to get the header on the include path. The programs'
# folders link it before this file defines it, which CMake allows: link names
# are resolved when the build files are generated.
configure_file(${CMAKE_CURRENT_LIST_DIR}/SorvikVersion.h.in ${PROJECT_BINARY_DIR}/generated/SorvikVersion.h @ONLY)
add_library(sorvik_version INTERFACE)
target_include_directories(sorvik_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
