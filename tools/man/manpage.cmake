cmake_minimum_required(VERSION 3.25)
# Writes a man page from a hand-written template and the program's own help,
# so that the page lists exactly what the program offers.
#
#   cmake -DPROGRAM=path -DMODE=commands|usage -DINPUT=page.1.in -DOUTPUT=page.1
#         -DVERSION=x.y.z -P manpage.cmake
#
# MODE commands: `PROGRAM help` lists groups of commands ("Title:" then
# "  name  summary" lines, up to "Exit codes:"); they replace @COMMANDS@ as
# .SS / .TP entries.  MODE usage: the lines of `PROGRAM --help` replace
# @USAGE@ as a no-fill block.  @VERSION@ is the version.  @CONFIG_KEYS@, when
# the page has it, becomes the output of `PROGRAM keys --roff` (qztd's table of
# config keys, the one its `check` uses).

function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "commands")
  execute_process(COMMAND ${PROGRAM} help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} help failed: ${rc}")
endif()
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

set(body "")
if(MODE STREQUAL "commands")
  set(in_groups FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Exit codes:")
      break()
    endif()
    if(line MATCHES "^([^ ].*):$")
      if(NOT line MATCHES "^Options")
        set(in_groups TRUE)
        roff_escape("${CMAKE_MATCH_1}" title)
        string(APPEND body ".SS ${title}\n")
      else()
        set(in_groups FALSE)
      endif()
    elseif(in_groups AND line MATCHES "^  ([a-z0-9-]+) +(.*)$")
      roff_escape("${CMAKE_MATCH_2}" summary)
      string(APPEND body ".TP\n.B ${CMAKE_MATCH_1}\n${summary}\n")
    endif()
  endforeach()
  set(placeholder "@COMMANDS@")
else()
  string(APPEND body ".nf\n")
  foreach(line IN LISTS lines)
    roff_escape("${line}" escaped)
    string(APPEND body "${escaped}\n")
  endforeach()
  string(APPEND body ".fi\n")
  set(placeholder "@USAGE@")
endif()

file(READ ${INPUT} page)
string(REPLACE "${placeholder}\n" "${body}" page "${page}")
if(page MATCHES "@CONFIG_KEYS@")
  execute_process(COMMAND ${PROGRAM} keys --roff OUTPUT_VARIABLE keys RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR keys STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} keys --roff failed: ${rc}")
  endif()
  string(REPLACE "@CONFIG_KEYS@\n" "${keys}" page "${page}")
endif()
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
