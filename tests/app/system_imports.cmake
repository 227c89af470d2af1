# cmake -DOBJDUMP=objdump -DPROGRAM=fernwheel-updater.exe -P system_imports.cmake
# Fails unless the Windows program imports only DLLs that every Windows system has: a player
# gets the .exe alone, so zlib, the C++ runtime or the threads library must be linked in.
cmake_minimum_required(VERSION 3.25)
set(system_dlls advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll secur32.dll shell32.dll user32.dll
    ws2_32.dll)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM} shows no import table")
endif()
foreach(line ${imports})
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    message(FATAL_ERROR "${PROGRAM} imports ${dll}, which is not part of Windows")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
