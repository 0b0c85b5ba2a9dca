# The ROOT package from PyPI exports its CMake targets with the paths of the tree it was built
# in: <python lib>/mock_site_packages/ROOT/{lib,include} instead of the installed
# <python lib>/site-packages/ROOT/{lib,include}. Every imported target then names a library that
# does not exist and find_package(ROOT) stops with an error.
#
# When the package has that layout, this file presents it under the expected one through a
# symbolic link in the build folder (<build>/root-layout/mock_site_packages -> site-packages; the
# targets name ROOT and cppyy there) and points ROOT_DIR at the configuration seen through the
# link, so the targets resolve to the installed files. Nothing outside the build folder is
# touched. Include it before find_package(ROOT); it reads TREVAN_ROOT_HINT (the package's cmake
# folder).

get_filename_component(_trevan_root_prefix "${TREVAN_ROOT_HINT}/.." REALPATH)
set(_trevan_root_targets "${_trevan_root_prefix}/cmake/ROOTConfig-targets-release.cmake")
if(EXISTS "${_trevan_root_targets}")
  file(STRINGS "${_trevan_root_targets}" _trevan_root_mock REGEX "/mock_site_packages/ROOT/lib/"
       LIMIT_COUNT 1)
  # The targets file takes its prefix four folders above itself: <python lib>.
  get_filename_component(_trevan_root_pylib "${_trevan_root_prefix}/../.." REALPATH)
  if(_trevan_root_mock AND NOT EXISTS "${_trevan_root_pylib}/mock_site_packages/ROOT/lib")
    set(_trevan_root_shim "${CMAKE_BINARY_DIR}/root-layout/mock_site_packages")
    get_filename_component(_trevan_root_site "${_trevan_root_prefix}/.." REALPATH)
    if(NOT IS_SYMLINK "${_trevan_root_shim}")
      file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/root-layout")
      file(CREATE_LINK "${_trevan_root_site}" "${_trevan_root_shim}" SYMBOLIC)
    endif()
    set(ROOT_DIR "${_trevan_root_shim}/ROOT/cmake" CACHE PATH "ROOT's CMake configuration" FORCE)
    message(STATUS "ROOT: package exported for a mock_site_packages layout; using ${ROOT_DIR}")
  endif()
endif()
# The package bundles some libraries of its own (freetype, png, ...) under hashed names in
# site-packages/root.libs; ROOT's libraries find them at run time through their RPATH, but the
# linker, checking the dependencies of the libraries it links, needs to be told where they are.
get_filename_component(_trevan_root_bundled "${_trevan_root_prefix}/../root.libs" REALPATH)
if(IS_DIRECTORY "${_trevan_root_bundled}")
  add_link_options("LINKER:-rpath-link,${_trevan_root_bundled}")
endif()

unset(_trevan_root_prefix)
unset(_trevan_root_bundled)
unset(_trevan_root_targets)
unset(_trevan_root_mock)
unset(_trevan_root_pylib)
unset(_trevan_root_shim)
unset(_trevan_root_site)
