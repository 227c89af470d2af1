# cmake -DSOURCE=IN.cpp -DOUTPUT=OUT.cpp -DKEY=HEX32 -P replace_key_material.cmake
#
# Copies a deployment block source made by fernwheel-make-deployment-block with the first row of
# its array, the 16 bytes of key material, replaced by KEY (32 hexadecimal digits). The payload
# stays as it was scrambled, so the result is a block scrambled under other key material.
file(READ "${SOURCE}" text)
string(REGEX MATCH "= {\n    [^\n]*\n" first_row "${text}")
if(NOT first_row)
  message(FATAL_ERROR "${SOURCE} holds no block array")
endif()
set(row "   ")
foreach(i RANGE 0 30 2)
  string(SUBSTRING "${KEY}" ${i} 2 byte)
  string(APPEND row " 0x${byte},")
endforeach()
string(REPLACE "${first_row}" "= {\n${row}\n" replaced "${text}")
if(replaced STREQUAL text)
  message(FATAL_ERROR "the key material of ${SOURCE} is already ${KEY}")
endif()
file(WRITE "${OUTPUT}" "${replaced}")
