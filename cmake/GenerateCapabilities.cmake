# Writes the source of a capability-map library from a genreflex selection file:
#   cmake -DSELECTION=classes_def.xml -DOUTPUT=map.cc -P GenerateCapabilities.cmake
# The library exports SEAL_CAPABILITIES, which hands out "LCGReflex/<class>" for every <class>
# of the selection, in the selection's order, with the class name spelled without spaces around
# template brackets and commas ("std::vector<zorv::Online::Peak>").

if(NOT SELECTION OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSELECTION=<xml> -DOUTPUT=<source> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

file(READ "${SELECTION}" xml)
# Comments may mention classes that are not selected.
string(REGEX REPLACE "<!--([^-]|-[^-])*-->" "" xml "${xml}")
# Only the <selection> part selects; an <exclusion> part names what is left out.
string(REGEX REPLACE "<exclusion>.*</exclusion>" "" xml "${xml}")

string(REGEX MATCHALL "<class[ \t\r\n]+[^>]*name[ \t\r\n]*=[ \t\r\n]*\"[^\"]+\"" tags "${xml}")
set(names)
foreach(tag IN LISTS tags)
  if(tag MATCHES "pattern[ \t\r\n]*=")
    message(FATAL_ERROR "${SELECTION}: a capability map needs exact class names, not patterns")
  endif()
  string(REGEX REPLACE ".*[ \t\r\n]name[ \t\r\n]*=[ \t\r\n]*\"([^\"]+)\"" "\\1" name "${tag}")
  string(REPLACE "&lt;" "<" name "${name}")
  string(REPLACE "&gt;" ">" name "${name}")
  string(REPLACE "&amp;" "&" name "${name}")
  string(REGEX REPLACE "[ \t]*([<>,])[ \t]*" "\\1" name "${name}")
  string(STRIP "${name}" name)
  if(name MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${SELECTION}: unexpected character in class name '${name}'")
  endif()
  list(APPEND names "${name}")
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${SELECTION}: no class selected")
endif()

set(entries "")
foreach(name IN LISTS names)
  string(APPEND entries "    \"LCGReflex/${name}\",\n")
endforeach()

set(source "// Generated from ${SELECTION} by GenerateCapabilities.cmake; do not edit.
// The capability map: names the classes whose dictionary the matching _dict library provides.

namespace {
  char const* capabilities[] = {
${entries}  };
}

extern \"C\" void SEAL_CAPABILITIES(char const**& names, int& n)
{
  names = capabilities;
  n = ${count};
}
")
# Rewrite only on change, so that an unchanged selection does not relink the map.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
