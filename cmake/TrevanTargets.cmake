# Helpers that keep the per-folder CMakeLists.txt files to one line a target.

# trevan_plugin(<library name> SOURCES ... [LIBS ...] [ROOT])
# Builds a plug-in shared library as the runtime finds it: lib<name>.so in the library folder.
# ROOT links ROOT (see trevan_use_root).
function(trevan_plugin name)
  cmake_parse_arguments(P "ROOT" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE trevan::platform trevan::headers ${P_LIBS})
  if(P_ROOT)
    trevan_use_root(${name})
  endif()
endfunction()

# trevan_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ROOT] [XVFB])
# A GoogleTest executable registered with CTest, run from its build folder, linked with the
# shared test support (test/common: trevan_test_support). ROOT links ROOT
# (see trevan_use_root). XVFB runs the executable as one CTest test under scripts/with-xvfb, a
# private X server on a free display, for tests that open windows.
function(trevan_test name)
  cmake_parse_arguments(T "ROOT;XVFB" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE trevan::platform trevan::headers GTest::gtest
    GTest::gtest_main trevan_test_support ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    TREVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TREVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_ROOT)
    trevan_use_root(${name})
  endif()
  if(T_XVFB)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-xvfb $<TARGET_FILE:${name}>
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "xvfb;${T_LABELS}")
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# ---- ROOT ---------------------------------------------------------------------------------------

# trevan_use_root(<target> [COMPONENTS ...])
# Links ROOT into a target: the usual libraries (core, I/O, trees, histograms, graphics, GUI)
# plus any extra COMPONENTS (e.g. Minuit). ROOT is built as C++17 and we compile C++20, which its
# headers support (they switch to std::span and TString's <=> themselves); RConfigure.h still
# emits a #warning on any standard mismatch, so -Wno-cpp is set for ROOT-using targets only.
function(trevan_use_root target)
  cmake_parse_arguments(R "" "" "COMPONENTS" ${ARGN})
  if(NOT TREVAN_WITH_ROOT)
    message(FATAL_ERROR "${target} needs ROOT, but the build has TREVAN_WITH_ROOT off")
  endif()
  set(libs)
  foreach(c Core RIO Net Tree Hist MathCore Matrix Graf Graf3d Gpad Gui Postscript Physics Thread
            ${R_COMPONENTS})
    list(APPEND libs ROOT::${c})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  target_link_libraries(${target} PRIVATE ${libs})
  target_compile_options(${target} PRIVATE -Wno-cpp)
endfunction()

# ---- plug-in modules ----------------------------------------------------------------------------

# trevan_module(<Type> SOURCES ... [LIBS ...] [ROOT] [ROOT_COMPONENTS ...])
# A module of the package: libtrevan_ArtModules_<Type>_module.so in the library folder, where
# the runtime finds it by module_type <Type>. Links the event records (trevan_ArtModules) and
# the platform; ROOT adds ROOT (see trevan_use_root) and the live-display library
# (platform/display), ROOT_COMPONENTS extra ROOT libraries.
#   trevan_module(OnlineWaveform SOURCES OnlineWaveform_module.cc LIBS quellarcore_Data)
#   trevan_module(MonitorSer SOURCES MonitorSer_module.cc ROOT ROOT_COMPONENTS Minuit)
function(trevan_module type)
  cmake_parse_arguments(M "ROOT" "" "SOURCES;LIBS;ROOT_COMPONENTS" ${ARGN})
  set(name trevan_ArtModules_${type}_module)
  trevan_plugin(${name} SOURCES ${M_SOURCES} LIBS trevan_ArtModules ${M_LIBS})
  if(M_ROOT OR M_ROOT_COMPONENTS)
    trevan_use_root(${name} COMPONENTS ${M_ROOT_COMPONENTS})
    # ROOT monitors draw live: the display library brings the RootDisplay service into the job.
    target_link_libraries(${name} PRIVATE trevan::display)
  endif()
endfunction()

# ---- persistence dictionaries -------------------------------------------------------------------

# trevan_dictionary(<stem> SELECTION <classes_def.xml> HEADERS <header>... [LIBS ...]
#                   [DEPENDS <file>...] [MAP])
# Generates, at build time, ROOT's dictionary for the classes the selection file names:
#   lib<stem>_dict.so, with lib<stem>_dict.rootmap (ROOT's autoload map) and
#   lib<stem>_dict_rdict.pcm beside it in the library folder;
#   with MAP also lib<stem>_map.so, whose only export SEAL_CAPABILITIES lists
#   "LCGReflex/<class>" for every selected class, in the selection's order.
# HEADERS are the headers genreflex reads (paths relative to the current source folder or
# absolute); LIBS the libraries the dictionary links (other dictionaries it builds on, the
# data-class library); DEPENDS further headers whose change regenerates the dictionary.
# The headers must be valid C++17 as well as C++20: ROOT's interpreter reads them in the
# standard ROOT was built with, both here and at run time (when it parses a dictionary's
# headers to answer for a class it does not know), so generation runs in that standard and
# fails on C++20-only syntax at build time rather than in a job.
function(trevan_dictionary stem)
  cmake_parse_arguments(D "MAP" "SELECTION" "HEADERS;LIBS;DEPENDS" ${ARGN})
  get_filename_component(selection ${D_SELECTION} ABSOLUTE)
  set(headers)
  foreach(h ${D_HEADERS})
    get_filename_component(h ${h} ABSOLUTE)
    list(APPEND headers ${h})
  endforeach()
  set(libdir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(dict lib${stem}_dict)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${stem}_dict.cxx)
  add_custom_command(
    OUTPUT ${source} ${libdir}/${dict}.rootmap ${libdir}/${dict}_rdict.pcm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${libdir}
    COMMAND ${ROOT_genreflex_CMD} ${headers} --select=${selection} -o ${source}
            -l ${libdir}/${dict}.so --rootmap=${libdir}/${dict}.rootmap --rootmap-lib=${dict}.so
            --noGlobalUsingStd --fail_on_warnings
            -I${CMAKE_SOURCE_DIR}/platform -I${CMAKE_SOURCE_DIR}
    DEPENDS ${headers} ${selection} ${D_DEPENDS}
    COMMENT "Generating the ROOT dictionary ${dict}"
    VERBATIM)
  add_library(${stem}_dict SHARED ${source})
  # Loading the dictionary must bring in the dictionaries and classes it builds on, even though
  # it calls none of their functions; ROOT itself only as far as the dictionary uses it.
  target_link_libraries(${stem}_dict PRIVATE
    "-Wl,--push-state,--no-as-needed" ${D_LIBS} "-Wl,--pop-state"
    trevan::platform trevan::headers ROOT::Core ROOT::RIO)
  # Generated code: ROOT's warnings (and its C++ standard notice) are not ours to fix.
  target_compile_options(${stem}_dict PRIVATE -w)

  if(D_MAP)
    set(caps ${CMAKE_CURRENT_BINARY_DIR}/${stem}_map.cc)
    add_custom_command(
      OUTPUT ${caps}
      COMMAND ${CMAKE_COMMAND} -DSELECTION=${selection} -DOUTPUT=${caps}
              -P ${CMAKE_SOURCE_DIR}/cmake/GenerateCapabilities.cmake
      DEPENDS ${selection} ${CMAKE_SOURCE_DIR}/cmake/GenerateCapabilities.cmake
      COMMENT "Generating the capability map lib${stem}_map"
      VERBATIM)
    add_library(${stem}_map SHARED ${caps})
    # The same libraries as the dictionary but not the dictionary itself: loading the map must
    # stay cheap (the linker keeps only what it uses, which is nothing).
    target_link_libraries(${stem}_map PRIVATE ${D_LIBS})
  endif()
endfunction()
