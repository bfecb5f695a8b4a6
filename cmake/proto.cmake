# Every schema under proto/ is compiled into one library. Generated files keep the path
# of their schema below proto/, so "error.proto" is included as "error.pb.h" and
# "tn/link/id_exchange.proto" as "tn/link/id_exchange.pb.h". One protoc run makes all of
# them, so no generated file is ever compiled before the headers it includes exist.
set(TARND_PROTO_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/proto)
set(TARND_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/proto)
file(GLOB_RECURSE TARND_PROTO_FILES CONFIGURE_DEPENDS ${TARND_PROTO_ROOT}/*.proto)

set(TARND_PROTO_RELATIVE)
set(TARND_PROTO_OUTPUTS)
set(TARND_PROTO_SOURCES)
foreach(proto ${TARND_PROTO_FILES})
  file(RELATIVE_PATH rel ${TARND_PROTO_ROOT} ${proto})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  list(APPEND TARND_PROTO_RELATIVE ${rel})
  list(APPEND TARND_PROTO_SOURCES ${TARND_PROTO_OUT}/${stem}.pb.cc)
  list(APPEND TARND_PROTO_OUTPUTS ${TARND_PROTO_OUT}/${stem}.pb.cc ${TARND_PROTO_OUT}/${stem}.pb.h)
endforeach()

add_custom_command(
  OUTPUT ${TARND_PROTO_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARND_PROTO_OUT}
  COMMAND protobuf::protoc --cpp_out=${TARND_PROTO_OUT} -I ${TARND_PROTO_ROOT} ${TARND_PROTO_RELATIVE}
  WORKING_DIRECTORY ${TARND_PROTO_ROOT}
  DEPENDS ${TARND_PROTO_FILES} protobuf::protoc
  COMMENT "Compiling the protobuf schemas"
  VERBATIM)

add_library(tarnd_proto STATIC ${TARND_PROTO_SOURCES})
target_include_directories(tarnd_proto SYSTEM PUBLIC ${TARND_PROTO_OUT})
target_link_libraries(tarnd_proto PUBLIC protobuf::libprotobuf)
